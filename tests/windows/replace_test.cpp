// What a failure-safe update needs of the Win32 layer: a finished file put
// over its target in one step, a tree removed whatever it holds, a lock
// that ends with its holder, and a modification time that tells a change.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support.h"

TEST(ReplaceFile, PutsTheNewFileOverTheOldOne)
{
    TempDir dir;
    std::string target = dir.file("Launcher.jar");
    std::string partial = dir.file("Launcher.jar.part");
    writeFile(target, "old");
    writeFile(partial, "new");
    std::error_code err;
    ASSERT_TRUE(platform::replaceFile(partial, target, err)) << err.message();
    EXPECT_EQ(readFile(target), "new");
    // The partial file must be gone: the replacement is a move, not a copy.
    EXPECT_FALSE(pathExists(partial));
}

TEST(ReplaceFile, ARunningProgramStaysAndTheFailureIsTold)
{
    TempDir dir;
    // The target is the image of a live process, which Windows does not let another file replace.
    // The copy must therefore still be running when replaceFile is called below.
    RunningCopy copy = startRunningCopy(dir, "running.exe");
    const std::string& running = copy.path;
    std::string partial = dir.file("running.exe.part");
    writeFile(partial, "new loader");

    std::error_code err;
    EXPECT_FALSE(platform::replaceFile(partial, running, err));
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.message().empty());
    // Exit code 0 shows that the failed replacement did not disturb the running program.
    EXPECT_EQ(endRunningCopy(copy), std::optional<DWORD>(0));
    // startRunningCopy made the target from this test program, so equal bytes mean that the failed
    // call changed nothing.
    EXPECT_EQ(readFile(running), readFile(selfPath()));
    // Once the program has ended the move goes through.
    for (int i = 0; i < 50 && !platform::replaceFile(partial, running, err); ++i)
        Sleep(100);
    // The retries stop at the first success or after 50 tries 100 ms apart, about five seconds;
    // this check tells the two apart.
    EXPECT_EQ(readFile(running), "new loader");
}

TEST(RemoveTree, RemovesFoldersWithReadOnlyFilesInside)
{
    TempDir dir;
    std::string top = dir.file("java");
    makeDirectory(top);
    makeDirectory(top + "\\bin");
    writeFile(top + "\\bin\\java.exe", "x");
    // Windows refuses to delete a read-only file, so removeTree has to deal with the attribute,
    // and here one folder below the top.
    SetFileAttributesW(widen(top + "\\bin\\java.exe").c_str(), FILE_ATTRIBUTE_READONLY);
    writeFile(top + "\\release", "y");
    std::error_code err;
    EXPECT_TRUE(platform::removeTree(top, err)) << err.message();
    EXPECT_FALSE(pathExists(top));
}

TEST(OpenLocked, OneHolderAtATimeUntilItCloses)
{
    TempDir dir;
    std::string path = dir.file("loader.lock");
    std::error_code err;
    platform::File first = platform::File::openLocked(path, err);
    ASSERT_TRUE(first.isOpen()) << err.message();
    // Both attempts come from this one process, so the lock has to hold between two handles and
    // not just between processes.
    platform::File second = platform::File::openLocked(path, err);
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(err, std::errc::device_or_resource_busy);
    // The third attempt succeeds only if this close frees the lock and the refused second attempt
    // left nothing held.
    ASSERT_TRUE(first.close(err));
    platform::File third = platform::File::openLocked(path, err);
    EXPECT_TRUE(third.isOpen()) << err.message();
}

TEST(QueryPath, TheModificationTimeChangesWithTheContent)
{
    TempDir dir;
    std::string path = dir.file("file");
    writeFile(path, "one");
    std::error_code err;
    std::int64_t first = platform::queryPath(path, err).modified;
    // The system clock that stamps files moves in steps of up to about 16 ms, so the pause puts
    // the two writes on different ticks. Both contents are three bytes long, so the size could not
    // tell them apart.
    Sleep(20);
    writeFile(path, "two");
    std::int64_t second = platform::queryPath(path, err).modified;
    EXPECT_NE(first, 0);
    EXPECT_NE(first, second);
}
