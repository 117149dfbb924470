// The Win32 side of platform.h. Texts are UTF-8 everywhere else in the
// program; every call here converts to UTF-16 and uses the wide API.
#include "platform/platform.h"
#include "platform/fault_seam.h"
#include "platform/win32_internal.h"
#include "platform/windows_command_line.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform {
namespace {

std::wstring widen(std::string_view text)
{
    if (text.empty())
        return {};
    int size = static_cast<int>(text.size());
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view text)
{
    if (text.empty())
        return {};
    int size = static_cast<int>(text.size());
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

struct FindCloser {
    void operator()(HANDLE search) const { FindClose(search); }
};

// The system's own text for a Win32 error, in the user's language and in
// UTF-8: std::system_category() gives it in the ANSI code page, which would
// garble a Russian message in the log.
class Win32Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override
    {
        wchar_t* buffer = nullptr;
        DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::unique_ptr<wchar_t, LocalFreer> owner(buffer);
        if (length == 0)
            return "Windows error " + std::to_string(code);
        std::wstring_view text(buffer, length);
        while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
            text.remove_suffix(1);
        return narrow(text);
    }
};

std::error_code errorCode(DWORD code)
{
    static const Win32Category category;
    return {static_cast<int>(code), category};
}

std::error_code lastError()
{
    return errorCode(GetLastError());
}

// Absence of the file or of a directory on its way; anything else, such as
// a malformed name or a drive that is not ready, is a real failure.
bool isNotFound(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool isDirectory(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// How much of the path names something that already exists and cannot be
// created: "C:\", "C:", "\\server\share\" or a leading separator.
std::size_t rootLength(const std::string& path)
{
    if (path.size() >= 2 && path[1] == ':')
        return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        std::size_t server = path.find_first_of("\\/", 2);
        std::size_t share = server == std::string::npos ? server : path.find_first_of("\\/", server + 1);
        return share == std::string::npos ? path.size() : share + 1;
    }
    return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

bool makeDirectory(const std::string& path, std::error_code& err)
{
    // Only what is missing is made: an existing folder costs no write.
    std::wstring wide = widen(path);
    if (isDirectory(wide))
        return true;
    MIREVAULT_FAULT_POINT(Create, path, err, false);
    if (CreateDirectoryW(wide.c_str(), nullptr))
        return true;
    DWORD code = GetLastError();
    if (isDirectory(wide))
        return true;
    err = errorCode(code);
    return false;
}

// Attributes that SetFileAttributesW accepts back, read-only removed when asked.
DWORD settableAttributes(DWORD attributes, bool keepReadOnly)
{
    DWORD settable = attributes & ~FILE_ATTRIBUTE_DIRECTORY;
    if (!keepReadOnly)
        settable &= ~FILE_ATTRIBUTE_READONLY;
    return settable == 0 ? FILE_ATTRIBUTE_NORMAL : settable;
}

struct OpenRequest {
    DWORD access;
    DWORD disposition;
};

OpenRequest requestFor(OpenMode mode)
{
    switch (mode) {
    case OpenMode::Read: return {GENERIC_READ, OPEN_EXISTING};
    case OpenMode::WriteTruncate: return {GENERIC_WRITE, CREATE_ALWAYS};
    case OpenMode::ReadWriteTruncate: return {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS};
    case OpenMode::Append: return {FILE_APPEND_DATA, OPEN_ALWAYS};
    case OpenMode::CreateNew: return {GENERIC_WRITE, CREATE_NEW};
    // Without FILE_WRITE_DATA every write lands at the end.
    case OpenMode::ReadAppend: return {GENERIC_READ | FILE_APPEND_DATA, OPEN_EXISTING};
    }
    return {GENERIC_READ, OPEN_EXISTING};
}

// Enough for most installations; a longer path doubles the buffer.
constexpr std::size_t kFirstPathBuffer = 128;

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kMaxTransfer = 1u << 30;

} // namespace

namespace {

PathInfo infoOf(const WIN32_FILE_ATTRIBUTE_DATA& data, bool reportLinks)
{
    PathInfo info;
    info.exists = true;
    info.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.modified = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
    if (reportLinks && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        info.type = PathType::Link;
    else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
        info.type = PathType::Other;
    else
        info.type = info.isDirectory ? PathType::Directory : PathType::File;
    info.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return info;
}

PathInfo queryAttributes(const std::string& path, bool reportLinks, std::error_code& err)
{
    err.clear();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
        DWORD code = GetLastError();
        if (!isNotFound(code))
            err = errorCode(code);
        return {};
    }
    return infoOf(data, reportLinks);
}

class PlatformCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "platform"; }
    std::string message(int) const override { return "Not a regular file"; }
};

} // namespace

PathInfo queryPath(const std::string& path, std::error_code& err)
{
    return queryAttributes(path, false, err);
}

PathInfo queryOwnPath(const std::string& path, std::error_code& err)
{
    return queryAttributes(path, true, err);
}

std::error_code notRegularFileError()
{
    static const PlatformCategory category;
    return {1, category};
}

bool createDirectories(const std::string& path, unsigned /*mode: no permission bits here*/, std::error_code& err)
{
    err.clear();
    for (std::size_t end = rootLength(path); end <= path.size(); ++end) {
        bool componentEnds = end == path.size() || isSeparator(path[end]);
        if (!componentEnds || end == 0 || isSeparator(path[end - 1]))
            continue;
        if (!makeDirectory(path.substr(0, end), err))
            return false;
    }
    if (!isDirectory(widen(path))) {
        err = errorCode(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

namespace {

HoldObserver holdObserver = nullptr;

bool isPassingHold(const std::error_code& err)
{
    static const std::error_code probe = errorCode(ERROR_SUCCESS);
    if (err.category() != probe.category())
        return false;
    const auto code = static_cast<DWORD>(err.value());
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Runs the operation until it goes through, fails otherwise than by a
// passing hold, or kHoldPatience has gone by; short waits first, since a
// scanner usually lets go within a few hundred milliseconds.
template <typename Operation>
auto patiently(const std::string& path, std::error_code& err, Operation operation)
{
    const auto started = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause{10};
    bool held = false;
    for (;;) {
        auto result = operation();
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const bool failed = static_cast<bool>(err);
        if (!failed || !isPassingHold(err) || waited >= kHoldPatience) {
            if (held && holdObserver != nullptr)
                holdObserver(path, waited, !failed);
            return result;
        }
        held = true;
        Sleep(static_cast<DWORD>(std::min(pause, kHoldPatience - waited).count()));
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
}

bool removePathOnce(const std::string& path, std::error_code& err)
{
    err.clear();
    std::wstring wide = widen(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        err = lastError();
        return false;
    }
    // A link's own read-only bit is left alone: setting attributes by name
    // could reach what it names.
    bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (readOnly && !SetFileAttributesW(wide.c_str(), settableAttributes(attributes, false))) {
        err = lastError();
        return false;
    }
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str()))
        return true;
    err = lastError();
    // A failed removal leaves the file as it was found.
    if (readOnly)
        SetFileAttributesW(wide.c_str(), settableAttributes(attributes, true));
    return false;
}

} // namespace

void setHoldObserver(HoldObserver observer)
{
    holdObserver = observer;
}

bool removePath(const std::string& path, std::error_code& err)
{
    MIREVAULT_FAULT_POINT(Delete, path, err, false);
    return patiently(path, err, [&] { return removePathOnce(path, err); });
}

bool removeTree(const std::string& path, std::error_code& err)
{
    err.clear();
    DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        err = lastError();
        return false;
    }
    // A junction or directory link goes as it is; what it points at stays.
    bool walk = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    UniqueHandle folder;
    if (walk) {
        // Held open as the entry itself, without delete sharing, while its
        // contents go: nobody can put a junction in its place meanwhile,
        // so the names below keep leading into this very folder.
        folder.reset(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
        BY_HANDLE_FILE_INFORMATION held{};
        if (folder.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(folder.get(), &held)) {
            err = lastError();
            if (folder.get() == INVALID_HANDLE_VALUE)
                folder.release();
            return false;
        }
        walk = (held.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               (held.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    }
    if (walk) {
        WIN32_FIND_DATAW found{};
        HANDLE raw = FindFirstFileW(widen(path + "\\*").c_str(), &found);
        if (raw == INVALID_HANDLE_VALUE) {
            err = lastError();
            return false;
        }
        std::unique_ptr<void, FindCloser> search(raw);
        do {
            std::wstring_view name = found.cFileName;
            if (name != L"." && name != L".." && !removeTree(path + "\\" + narrow(name), err))
                return false;
        } while (FindNextFileW(raw, &found));
        if (GetLastError() != ERROR_NO_MORE_FILES) {
            err = lastError();
            return false;
        }
    }
    folder.reset(); // its removal needs it let go
    return removePath(path, err);
}

bool exchangePaths(const std::string&, const std::string&, std::error_code& err)
{
    err = std::make_error_code(std::errc::operation_not_supported);
    return false;
}

namespace {

bool replaceFileOnce(const std::string& from, const std::string& to, std::error_code& err)
{
    err.clear();
    std::wstring source = widen(from);
    std::wstring target = widen(to);
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(source.c_str(), target.c_str(), kFlags))
        return true;
    DWORD code = GetLastError();
    // A read-only target refuses to be replaced; it loses the attribute for
    // the move and gets it back when the move fails all the same.
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
        SetFileAttributesW(target.c_str(), settableAttributes(attributes, false))) {
        if (MoveFileExW(source.c_str(), target.c_str(), kFlags))
            return true;
        code = GetLastError();
        SetFileAttributesW(target.c_str(), settableAttributes(attributes, true));
    }
    err = errorCode(code);
    return false;
}

} // namespace

bool replaceFile(const std::string& from, const std::string& to, std::error_code& err)
{
    MIREVAULT_FAULT_POINT(Rename, to, err, false);
    return patiently(to, err, [&] { return replaceFileOnce(from, to, err); });
}

bool win32ReplaceThroughHandle(void* handle, const std::string& to, std::error_code& err)
{
    MIREVAULT_FAULT_POINT(Rename, to, err, false);
    return patiently(to, err, [&] {
        err.clear();
        const std::wstring target = widen(to);
        if (win32RenameHandle(handle, target, true))
            return true;
        DWORD code = GetLastError();
        // As replaceFile: a read-only target loses the attribute for the
        // move, and gets it back when the move fails all the same.
        DWORD attributes = GetFileAttributesW(target.c_str());
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
            SetFileAttributesW(target.c_str(), settableAttributes(attributes, false))) {
            if (win32RenameHandle(handle, target, true))
                return true;
            code = GetLastError();
            SetFileAttributesW(target.c_str(), settableAttributes(attributes, true));
        }
        err = errorCode(code);
        return false;
    });
}

bool syncDirectory(const std::string& /*path: renames are written through*/, std::error_code& err)
{
    err.clear();
    return true;
}

bool syncDirectories(const std::vector<std::string>& /*paths: renames are written through*/, std::error_code& err)
{
    err.clear();
    return true;
}

bool setPermissions(const std::string& path, unsigned mode, std::error_code& err)
{
    err.clear();
    std::wstring wide = widen(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !SetFileAttributesW(wide.c_str(), settableAttributes(attributes | FILE_ATTRIBUTE_READONLY, (mode & 0200) == 0))) {
        err = lastError();
        return false;
    }
    return true;
}

unsigned creationMask()
{
    return 0;
}

bool makeExecutable(const std::string& /*path*/, std::error_code& err)
{
    err.clear();
    return true;
}

std::string executablePath(std::error_code& err)
{
    err.clear();
    // Starts small and doubles until the path fits, however long it is.
    std::wstring buffer(kFirstPathBuffer, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            err = lastError();
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environmentVariable(const std::string& name)
{
    std::wstring wideName = widen(name);
    std::wstring value;
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // Zero with no error: the variable is set and empty.
        if (length == 0)
            return GetLastError() == ERROR_SUCCESS ? std::optional<std::string>("") : std::nullopt;
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        // Too small: length is the size needed, terminator included.
        value.resize(length);
    }
}

std::optional<std::string> accountName()
{
    std::vector<unsigned char> user = win32TokenUser();
    if (user.empty())
        return std::nullopt;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    DWORD nameLength = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use{};
    LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use);
    std::wstring name(nameLength, L'\0');
    std::wstring domain(domainLength, L'\0');
    if (nameLength == 0 || !LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use))
        return std::nullopt;
    name.resize(nameLength);
    domain.resize(domainLength);
    return narrow(domain) + "\\" + narrow(name);
}

std::optional<std::string> homeDirectory()
{
    return environmentVariable("USERPROFILE");
}

void prepareProcess()
{
    // A second layer under the work folder's own checks: the process does
    // not follow a junction that someone without administrator rights
    // made, wherever it reaches one (Redirection Guard). Windows before
    // its 2022 updates, and Wine, lack the call or the policy and start all
    // the same.
    using SetPolicy = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto set = kernel == nullptr ? nullptr
                                 : reinterpret_cast<SetPolicy>(
                                       reinterpret_cast<void*>(GetProcAddress(kernel, "SetProcessMitigationPolicy")));
    if (set == nullptr)
        return;
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
    policy.EnforceRedirectionTrust = 1;
    set(ProcessRedirectionTrustPolicy, &policy, sizeof policy);
}

void writeStandardOutput(const char* data, std::size_t size)
{
    // A windowed loader normally has no standard output at all.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(out, data, static_cast<DWORD>(std::min(size, kMaxTransfer)), &written, nullptr);
}

void raiseWindow(const std::string& title)
{
    HWND window = FindWindowW(nullptr, widen(title).c_str());
    if (window == nullptr)
        return;
    if (IsIconic(window))
        ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (handle_ != nullptr)
            CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

File::~File()
{
    if (handle_ != nullptr)
        CloseHandle(handle_);
}

File File::open(const std::string& path, OpenMode mode, unsigned permissions, std::error_code& err)
{
    if (mode != OpenMode::Read) MIREVAULT_FAULT_POINT(Create, path, err, {});
    // Reading is never refused for a scanner's sake; writing can be.
    if (mode == OpenMode::Read)
        return openOnce(path, mode, permissions, err);
    return patiently(path, err, [&] { return openOnce(path, mode, permissions, err); });
}

File File::openOnce(const std::string& path, OpenMode mode, unsigned permissions, std::error_code& err)
{
    err.clear();
    OpenRequest request = requestFor(mode);
    // Only the owner-write bit has a meaning here: without it a new file is
    // read-only, and is still written in full through this handle.
    DWORD attributes = (permissions & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // Others may read and write meanwhile (the log can be watched while the
    // loader runs); deleting stays refused while the file is open.
    // What the loader writes is opened as the entry itself: a link or
    // junction planted there is refused below, not followed.
    DWORD flags = mode == OpenMode::Read ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = CreateFileW(widen(path).c_str(), request.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                request.disposition, attributes | flags, nullptr);
    File file;
    if (handle == INVALID_HANDLE_VALUE) {
        err = lastError();
        return file;
    }
    file.handle_ = handle;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        err = lastError();
        return {};
    }
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        err = notRegularFileError();
        return {};
    }
    return file;
}

File File::openLocked(const std::string& path, std::error_code& err)
{
    err.clear();
    // LockFileEx wants read or write access, which an append handle lacks.
    HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        err = lastError();
        return {};
    }
    File file;
    file.handle_ = handle;
    OVERLAPPED whole{};
    if (!LockFileEx(file.handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        DWORD code = GetLastError();
        err = code == ERROR_LOCK_VIOLATION ? std::make_error_code(std::errc::device_or_resource_busy) : errorCode(code);
        return {};
    }
    return file;
}

bool File::isOpen() const
{
    return handle_ != nullptr;
}

File File::duplicate(std::error_code& err) const
{
    err.clear();
    File copy;
    HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, handle_, process, &copy.handle_, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        copy.handle_ = nullptr;
        err = lastError();
    }
    return copy;
}

File File::reopenForReading(std::error_code& err) const
{
    err.clear();
    File copy;
    HANDLE handle = ReOpenFile(handle_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (handle == INVALID_HANDLE_VALUE)
        err = lastError();
    else
        copy.handle_ = handle;
    return copy;
}

std::optional<FileIdentity> File::identity(std::error_code& err) const
{
    err.clear();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_, &info)) {
        err = lastError();
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                        info.nNumberOfLinks,
                        (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

std::int64_t File::read(void* buffer, std::size_t size, std::error_code& err)
{
    err.clear();
    DWORD count = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)), &count, nullptr)) {
        err = lastError();
        return -1;
    }
    return count;
}

std::int64_t File::readAt(std::int64_t offset, void* buffer, std::size_t size, std::error_code& err)
{
    err.clear();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD count = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)), &count, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        err = lastError();
        return -1;
    }
    return count;
}

bool File::write(const void* data, std::size_t size, std::error_code& err)
{
    MIREVAULT_FAULT_POINT(Write, handle_, err, false);
    err.clear();
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD count = 0;
        if (!WriteFile(handle_, p, static_cast<DWORD>(std::min(size, kMaxTransfer)), &count, nullptr)) {
            err = lastError();
            return false;
        }
        p += count;
        size -= count;
    }
    return true;
}

bool File::sync(std::error_code& err)
{
    return syncWritten(err); // a handle's flush takes its data and what describes it
}

bool File::syncWritten(std::error_code& err) const
{
    MIREVAULT_FAULT_POINT(Flush, handle_, err, false);
    err.clear();
    if (!FlushFileBuffers(handle_)) {
        err = lastError();
        return false;
    }
    return true;
}

bool File::close(std::error_code& err)
{
    err.clear();
    void* handle = std::exchange(handle_, nullptr);
    if (handle != nullptr && !CloseHandle(handle)) {
        err = lastError();
        return false;
    }
    return true;
}

namespace {

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const
    {
        DeleteProcThreadAttributeList(list);
        HeapFree(GetProcessHeap(), 0, list);
    }
};
using AttributeList = std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// A list that lets the child inherit this one handle and no other.
AttributeList inheritOnly(HANDLE* handle, std::error_code& err)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (raw == nullptr) {
        err = errorCode(ERROR_NOT_ENOUGH_MEMORY);
        return {};
    }
    if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        err = lastError();
        HeapFree(GetProcessHeap(), 0, raw);
        return {};
    }
    AttributeList list(raw);
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle, sizeof *handle, nullptr,
                                   nullptr)) {
        err = lastError();
        return {};
    }
    return list;
}

} // namespace

std::int64_t startProcess(const std::string& program, const std::vector<std::string>& arguments, StartMode mode,
                          std::error_code& err, const File* output)
{
    err.clear();
    std::wstring application = widen(program);
    // CreateProcessW may write into the command line, so it gets its own copy.
    std::wstring commandLine = widen(windowsCommandLine(program, arguments));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    DWORD flags = 0;
    if (mode == StartMode::Hidden) {
        // A console child gets a console without a window; a windowed one
        // is told to stay hidden.
        startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }
    // The output file goes to the child as its standard output and error
    // through an inheritable copy of our handle, named in the attribute
    // list as the only handle it may inherit: nothing else of ours leaks,
    // whatever another thread has made inheritable meanwhile. Without an
    // output no handle of ours is inherited, the standard ones included.
    UniqueHandle inheritable;
    AttributeList attributes;
    BOOL inherit = FALSE;
    if (output != nullptr && output->handle_ != nullptr) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), output->handle_, GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            err = lastError();
            return -1;
        }
        inheritable.reset(copy);
        attributes = inheritOnly(&copy, err);
        if (err)
            return -1;
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = attributes.get();
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nullptr;
        startup.StartupInfo.hStdOutput = copy;
        startup.StartupInfo.hStdError = copy;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                        &startup.StartupInfo, &created)) {
        err = lastError();
        return -1;
    }
    UniqueHandle process(created.hProcess);
    UniqueHandle thread(created.hThread);
    return created.dwProcessId;
}

void exitProcess(int status)
{
    // Not ExitProcess: it ends the other threads wherever they are and then
    // runs every library's detach code, which hangs for good when one of
    // those threads held a lock that code takes (a download thread inside
    // the heap, say). Nothing here needs clean-up: what was written went to
    // the system with each WriteFile.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status)); // not reached
}

std::wstring win32Widen(std::string_view text)
{
    return widen(text);
}

std::string win32Narrow(std::wstring_view text)
{
    return narrow(text);
}

std::error_code win32Error(unsigned long code)
{
    return errorCode(code);
}

void HandleCloser::operator()(void* handle) const
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

std::vector<unsigned char> win32TokenUser()
{
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(raw, TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

bool win32RenameHandle(void* handle, std::wstring_view target, bool replace)
{
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(bytes)) != FALSE;
}

} // namespace platform
