/*
 * Tests the lock that keeps two loaders out of one work folder, and the file-name rule that
 * recognises a self-update hand-over. The lock tests take a first lock in a temporary folder, try
 * a second while it is held, then release the first and try again. Others disturb or pre-occupy
 * the name loader.lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "files/work_dir_lock.h"
#include "planted.h"
#include "temp_dir.h"

namespace {

TEST(WorkDirLock, OnlyTheSelfUpdateHandOverWaits)
{
    struct Case {
        const char* running;
        const char* beside; // another file in the folder, or nothing
        bool handOver;
    };
    // The last two rows are near misses: a neighbour with another suffix does not count, nor does
    // "-tmp" in the middle of the running file's name.
    const Case cases[] = {
        {"MirevaultLoader-tmp", nullptr, true},          // the copy the old loader started
        {"MirevaultLoader", "MirevaultLoader-tmp", true}, // the home loader the copy started
        {"MirevaultLoader", nullptr, false},              // a start by the player
        {"MirevaultLoader", "MirevaultLoader.part", false},
        {"Game-tmp-backup", nullptr, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.path() / c.running, "loader");
        if (c.beside)
            writeFile(dir.path() / c.beside, "loader");
        EXPECT_EQ(isHandOver((dir.path() / c.running).string()), c.handOver) << c.running;
    }
}

TEST(WorkDirLock, ASecondLoaderOutsideTheHandOverIsRefusedAtOnce)
{
    TempDir dir;
    std::optional<WorkDirLock> first = lockWorkDir(dir.dir(), false);
    ASSERT_TRUE(first);
    EXPECT_FALSE(lockWorkDir(dir.dir(), false));
    // Destroying the held object is what releases the lock; the same call that was refused above
    // must now succeed.
    first.reset();
    EXPECT_TRUE(lockWorkDir(dir.dir(), false));
}

TEST(WorkDirLock, ALockFileUnlinkedOrReplacedKeepsASecondLoaderOut)
{
    // A lock tied only to the open file would not be enough here: once the name is gone or points
    // to another file, a second loader could lock a different file while the first still runs.
    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
        {"unlinked", [](const std::filesystem::path& at) { std::filesystem::remove(at); }},
        {"replaced by another file",
         [](const std::filesystem::path& at) {
             writeFile(at.string() + ".new", "");
             std::filesystem::rename(at.string() + ".new", at);
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        std::optional<WorkDirLock> first = lockWorkDir(dir.dir(), false);
        ASSERT_TRUE(first);
        change(dir.path() / "loader.lock");
        EXPECT_FALSE(lockWorkDir(dir.dir(), false));
        first.reset();
        EXPECT_TRUE(lockWorkDir(dir.dir(), false));
    }
}

TEST(WorkDirLock, WhateverStandsAtTheLockNameIsClearedAndNeverFollowed)
{
    for (const Planted& p : plantedAtOwnNames()) {
        SCOPED_TRACE(p.kind);
        TempDir work;
        TempDir elsewhere;
        const std::filesystem::path outside = elsewhere.path() / "precious";
        writeFile(outside, "keep");
        const std::filesystem::path at = work.path() / "loader.lock";
        p.make(at, outside);

        std::optional<WorkDirLock> lock = lockWorkDir(work.dir(), false);
        ASSERT_TRUE(lock);
        // symlink_status looks at the name itself, so a link left in place would fail here even if
        // it led to a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
        EXPECT_EQ(readFile(outside), "keep");
        EXPECT_FALSE(std::filesystem::exists(outside.string() + ".none"));
        EXPECT_FALSE(lockWorkDir(work.dir(), false)); // the lock is on that file
    }
}

TEST(WorkDirLockDeathTest, ALockThatCannotBeMadeNamesItsPath)
{
    TempDir dir;
    // A regular file stands where the folder should be, so nothing can be created below it. The
    // exit happens in a child process, and its error output must contain the full lock path.
    writeFile(dir.path() / "file", "not a folder");
    const std::string workDir = (dir.path() / "file").string() + "/";
    EXPECT_EXIT(lockWorkDir(workDir, false), testing::ExitedWithCode(1), "'" + workDir + "loader.lock'");
}

} // namespace
