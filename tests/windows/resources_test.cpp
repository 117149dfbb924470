// The loader's icon, manifest and version record, read back from an
// executable linked with resources/MirevaultLoader.rc.
#include <gtest/gtest.h>

#include <cstring>

#include "support.h"

namespace {

// Lets a unique_ptr own a loaded module. The views that resourceBytes returns point into that
// module, so the UniqueModule must outlive them.
struct ModuleFreer {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

// Looks for the probe beside this test's own executable, so the current directory does not matter:
// C:\\t\\tests.exe gives C:\\t\\resource_probe.exe.
std::string probePath()
{
    std::string self = selfPath();
    return self.substr(0, self.find_last_of('\\')) + "\\resource_probe.exe";
}

// Loaded as data: the probe is never run, so its manifest asks for nothing.
UniqueModule loadProbe()
{
    // A failed load gives a null pointer, which the tests assert on before they ask for a
    // resource.
    return UniqueModule(LoadLibraryExW(widen(probePath()).c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

// Returns a view into the mapped module, not a copy. A resource that is not found gives an empty
// view, in which a search finds nothing and readAt reads zeros, so the tests fail on their
// expectations instead of crashing.
std::string_view resourceBytes(HMODULE module, const wchar_t* name, const wchar_t* type)
{
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr)
        return {};
    HGLOBAL loaded = LoadResource(module, found);
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
}

// Copies the bytes out because an offset in a resource need not be aligned for T. A value that
// would reach past the end is returned as zero: a four-byte read at offset 4 needs at least eight
// bytes.
template <typename T>
T readAt(std::string_view bytes, std::size_t offset)
{
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// An icon image is a PNG (width big-endian in its header) or a bitmap
// (BITMAPINFOHEADER, width little-endian).
std::uint32_t iconImageWidth(std::string_view image)
{
    if (image.starts_with("\x89PNG")) {
        // The step through unsigned char keeps bytes from 0x80 up from being sign-extended and
        // spoiling the other bits. The width follows the 8-byte signature and the length and type
        // of the first chunk, at offset 16: the bytes 0, 0, 1, 0 give 256.
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(image[i])); };
        return byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
    }
    // The header's own size fills the first four bytes, so the width starts at offset 4.
    return static_cast<std::uint32_t>(readAt<std::int32_t>(image, 4));
}

// Called once for each resource name, with the caller's vector passed through the LONG_PTR. A
// resource known by number has no string behind the pointer, so number 7 is stored as "#7".
// Returning TRUE keeps the enumeration going.
BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names)
{
    auto* list = reinterpret_cast<std::vector<std::wstring>*>(names);
    list->push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name);
    return TRUE;
}

} // namespace

TEST(Resources, TheManifestRequestsAdministratorRightsAndNamesTheSystems)
{
    UniqueModule probe = loadProbe();
    ASSERT_TRUE(probe) << probePath();
    // Number 1 is the one under which Windows looks for the manifest of an executable.
    std::string_view manifest = resourceBytes(probe.get(), MAKEINTRESOURCEW(1), RT_MANIFEST);
    // The needles are compared as exact text, so even a change of spacing or attribute order in
    // the manifest fails here.
    for (const char* needle : {
             R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)",
             R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)",
             R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)", // Windows 7
             R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)", // Windows 8
             R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)", // Windows 8.1
             R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)", // Windows 10
         })
        EXPECT_NE(manifest.find(needle), std::string_view::npos) << needle;
}

TEST(Resources, TheVersionRecordGivesOnePointZeroAndTheFileName)
{
    std::wstring path = widen(probePath());
    // A file without a version record gives size 0, hence an empty vector that the next line
    // catches.
    std::vector<char> record(GetFileVersionInfoSizeW(path.c_str(), nullptr));
    ASSERT_FALSE(record.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(record.size()), record.data()));

    // VerQueryValueW hands out pointers into record, so record must stay alive and unchanged while
    // they are used.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The major number sits in the high word and the minor in the low one: MAKELONG(0, 1) is
    // 0x00010000, version 1.0. The LS field holds the last two numbers.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    wchar_t block[64];
    // The strings are filed under language and code page as eight hex digits: 0x0409 and 0x04b0
    // give \\StringFileInfo\\040904b0\\.
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
    struct Entry {
        const wchar_t* name;
        std::string value;
    };
    for (const Entry& entry : {Entry{L"FileVersion", "1.0.0.0"}, Entry{L"ProductVersion", "1.0.0.0"},
                               Entry{L"OriginalFilename", "MirevaultLoader.exe"},
                               Entry{L"InternalName", "MirevaultLoader.exe"},
                               Entry{L"ProductName", "Mirevault Loader"}}) {
        wchar_t* value = nullptr;
        std::wstring query = std::wstring(block) + entry.name;
        ASSERT_TRUE(VerQueryValueW(record.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << narrow(entry.name);
        EXPECT_EQ(narrow(value), entry.value) << narrow(entry.name);
    }
}

TEST(Resources, TheIconHoldsTheFiveSizes)
{
    UniqueModule probe = loadProbe();
    ASSERT_TRUE(probe) << probePath();
    std::vector<std::wstring> groups;
    EnumResourceNamesW(probe.get(), RT_GROUP_ICON, collectName, reinterpret_cast<LONG_PTR>(&groups));
    ASSERT_EQ(groups, std::vector<std::wstring>{L"IDI_ICON1"});

    // The group: a 6-byte header with the count, then 14 bytes per image.
    std::string_view group = resourceBytes(probe.get(), L"IDI_ICON1", RT_GROUP_ICON);
    WORD count = readAt<WORD>(group, 4);
    std::vector<std::uint32_t> widths;
    for (std::size_t i = 0; i < count; ++i) {
        // The third image, i = 2, has its entry at 6 + 28 = 34. Within an entry the width is at 0,
        // the byte size at 8 and the number of the RT_ICON resource at 12.
        std::size_t entry = 6 + 14 * i;
        // One byte cannot hold 256, so the icon format writes that width as 0.
        std::uint32_t width = readAt<BYTE>(group, entry) == 0 ? 256 : readAt<BYTE>(group, entry);
        widths.push_back(width);
        std::string_view image = resourceBytes(probe.get(), MAKEINTRESOURCEW(readAt<WORD>(group, entry + 12)), RT_ICON);
        EXPECT_EQ(image.size(), readAt<DWORD>(group, entry + 8)) << width;
        // The width in the group entry and the one in the image's own header are stored separately
        // and must agree.
        EXPECT_EQ(iconImageWidth(image), width);
    }
    EXPECT_EQ(widths, (std::vector<std::uint32_t>{256, 64, 48, 32, 16}));
}
