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

TEST(Directory, AStagingFolderIsMadeHeldAndEmptiedThroughItsHandles)
{
    TempDir dir;
    std::error_code err;
    platform::Directory parent = platform::Directory::open(dir.path(), "", err);
    ASSERT_TRUE(parent.isOpen()) << err.message();
    platform::Directory staging = parent.createFolder("x.staging", err);
    ASSERT_TRUE(staging.isOpen()) << err.message();
    EXPECT_FALSE(parent.createFolder("x.staging", err).isOpen()); // never over what stands there
    std::optional<platform::FileIdentity> folder = staging.identity(err);
    std::optional<platform::FileIdentity> named = parent.identityOf("x.staging", err);
    ASSERT_TRUE(folder && named);
    EXPECT_TRUE(folder->sameFile(*named));
    // Held, the folder can be neither renamed nor removed.
    if (!underWine()) {
        EXPECT_FALSE(MoveFileW(widen(dir.file("x.staging")).c_str(), widen(dir.file("moved")).c_str()));
    }

    // A file made there, read-only as an entry without the owner-write bit
    // gives it, moved over a read-only target: the target is replaced.
    platform::File made = staging.createFile("0", 0444, err);
    ASSERT_TRUE(made.isOpen()) << err.message();
    ASSERT_TRUE(made.write("new", 3, err));
    std::optional<platform::FileIdentity> written = made.identity(err);
    ASSERT_TRUE(written);
    ASSERT_TRUE(made.close(err));
    writeFile(dir.file("target"), "old");
    ASSERT_TRUE(SetFileAttributesW(widen(dir.file("target")).c_str(), FILE_ATTRIBUTE_READONLY));
    // Another file than the one expected is taken back out of the target.
    writeFile(staging.path() + "\\other", "other");
    EXPECT_FALSE(staging.moveOver("other", *written, dir.file("elsewhere"), err));
    EXPECT_EQ(GetFileAttributesW(widen(dir.file("elsewhere")).c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(staging.moveOver("0", *written, dir.file("target"), err)) << err.message();
    EXPECT_EQ(readFile(dir.file("target")), "new");
    EXPECT_EQ(GetFileAttributesW(widen(staging.path() + "\\0").c_str()), INVALID_FILE_ATTRIBUTES);

    // Permissions through a handle of its own, never for a file with a
    // second name.
    writeFile(staging.path() + "\\1", "x");
    ASSERT_TRUE(staging.setPermissionsOf("1", 0444, err)) << err.message();
    EXPECT_NE(GetFileAttributesW(widen(staging.path() + "\\1").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_TRUE(staging.setPermissionsOf("1", 0666, err)) << err.message();
    EXPECT_EQ(GetFileAttributesW(widen(staging.path() + "\\1").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_TRUE(CreateHardLinkW(widen(dir.file("second")).c_str(), widen(staging.path() + "\\1").c_str(), nullptr));
    EXPECT_FALSE(staging.setPermissionsOf("1", 0444, err));
    EXPECT_EQ(GetFileAttributesW(widen(dir.file("second")).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

    // A folder with all it holds goes; a missing name is no failure.
    platform::Directory inner = staging.createFolder("swap-0", err);
    ASSERT_TRUE(inner.isOpen()) << err.message();
    inner = {};
    writeFile(staging.path() + "\\swap-0\\f", "x");
    EXPECT_TRUE(staging.removeTree("swap-0", err)) << err.message();
    EXPECT_TRUE(staging.removeTree("swap-0", err)) << err.message();
    EXPECT_EQ(staging.exchange("1", dir.file("target"), err), false);
    EXPECT_EQ(err, std::errc::operation_not_supported);

    std::string path = staging.path();
    staging = {};
    EXPECT_TRUE(parent.removeTree("x.staging", err)) << err.message();
    EXPECT_EQ(GetFileAttributesW(widen(path).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Directory, ALockedFileHeldOpenCannotBeUnlinked)
{
    TempDir dir;
    std::error_code err;
    platform::File lock = platform::File::openLocked(dir.file("loader.lock"), err);
    ASSERT_TRUE(lock.isOpen()) << err.message();
    platform::Directory folder = platform::Directory::open(dir.path(), "", err);
    ASSERT_TRUE(folder.isOpen() && folder.lockExclusive(err)) << err.message();
    // Opened without delete sharing: no other program unlinks or renames it.
    EXPECT_FALSE(DeleteFileW(widen(dir.file("loader.lock")).c_str()));
    EXPECT_FALSE(MoveFileW(widen(dir.file("loader.lock")).c_str(), widen(dir.file("moved")).c_str()));
    std::optional<platform::FileIdentity> held = lock.identity(err);
    std::optional<platform::FileIdentity> named = folder.identityOf("loader.lock", err);
    ASSERT_TRUE(held && named);
    EXPECT_TRUE(held->sameFile(*named));
}
