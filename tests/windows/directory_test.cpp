// A folder of the loader's own held open on Windows: reached one name at a
// time, files made, checked and moved out through handles.
#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/platform.h"
#include "support.h"

namespace {

bool underWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

TEST(Directory, FilesAreMadeCheckedAndMovedOutThroughHandles)
{
    TempDir dir;
    ASSERT_TRUE(CreateDirectoryW(widen(dir.file("a")).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(widen(dir.file("a\\b")).c_str(), nullptr));
    std::error_code err;
    platform::Directory folder = platform::Directory::open(dir.path(), "a/b", err);
    ASSERT_TRUE(folder.isOpen()) << err.message();
    EXPECT_EQ(folder.path(), dir.file("a\\b"));

    platform::File made = folder.createFile("0", 0666, err);
    ASSERT_TRUE(made.isOpen()) << err.message();
    ASSERT_TRUE(made.write("entry", 5, err));
    std::optional<platform::FileIdentity> written = made.identity(err);
    ASSERT_TRUE(written);
    ASSERT_TRUE(made.close(err));
    EXPECT_FALSE(folder.createFile("0", 0666, err).isOpen()); // never over what stands there

    platform::File held = folder.openFile("0", err);
    ASSERT_TRUE(held.isOpen()) << err.message();
    std::optional<platform::FileIdentity> seen = held.identity(err);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->sameFile(*written));
    EXPECT_EQ(seen->links, 1u);
    EXPECT_EQ(seen->size, 5);
    // While it is held nobody else may change, rename or remove it.
    EXPECT_FALSE(DeleteFileW(widen(dir.file("a\\b\\0")).c_str()));
    EXPECT_FALSE(MoveFileW(widen(dir.file("a\\b\\0")).c_str(), widen(dir.file("moved-by-another")).c_str()));
    // Nor a folder on the way: the path keeps naming these folders. Wine
    // renames a folder whatever handles are open inside it, so this holds
    // on Windows alone (docs/windows-checks.md has the check by hand).
    if (!underWine()) {
        EXPECT_FALSE(MoveFileW(widen(dir.file("a")).c_str(), widen(dir.file("a2")).c_str()));
    }

    ASSERT_TRUE(folder.moveOut(held, "0", dir.file("staged"), err)) << err.message();
    held.close(err);
    EXPECT_EQ(readFile(dir.file("staged")), "entry");
    EXPECT_EQ(GetFileAttributesW(widen(dir.file("a\\b\\0")).c_str()), INVALID_FILE_ATTRIBUTES);

    // A file with a second name is not taken; removed through the folder, it goes.
    made = folder.createFile("1", 0666, err);
    ASSERT_TRUE(made.isOpen());
    made.close(err);
    ASSERT_TRUE(CreateHardLinkW(widen(dir.file("second")).c_str(), widen(dir.file("a\\b\\1")).c_str(), nullptr));
    EXPECT_FALSE(folder.openFile("1", err).isOpen());
    EXPECT_TRUE(folder.remove("1", err)) << err.message();
    EXPECT_FALSE(folder.openFile("..\\staged", err).isOpen()); // a name, never a path
}

TEST(Directory, AnythingButAFolderOnTheWayFailsTheOpen)
{
    TempDir dir;
    writeFile(dir.file("file"), "x");
    std::error_code err;
    for (const char* below : {"file", "missing", "file/deeper", ".."}) {
        EXPECT_FALSE(platform::Directory::open(dir.path(), below, err).isOpen()) << below;
        EXPECT_TRUE(err) << below;
    }
}
