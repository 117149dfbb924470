#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "files/work_dir_lock.h"
#include "temp_dir.h"

namespace {

TEST(WorkDirLock, OnlyTheSelfUpdateHandOverWaits)
{
    struct Case {
        const char* running;
        const char* beside; // another file in the folder, or nothing
        bool handOver;
    };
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
    std::optional<platform::File> first = lockWorkDir(dir.dir(), false);
    ASSERT_TRUE(first);
    EXPECT_FALSE(lockWorkDir(dir.dir(), false));
    first.reset();
    EXPECT_TRUE(lockWorkDir(dir.dir(), false));
}

TEST(WorkDirLock, WhateverStandsAtTheLockNameIsClearedAndNeverFollowed)
{
    struct Planted {
        const char* kind;
        std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside)> make;
    };
    const Planted planted[] = {
        {"link to a file", [](auto& at, auto& outside) { std::filesystem::create_symlink(outside, at); }},
        {"dangling link", [](auto& at, auto& outside) { std::filesystem::create_symlink(outside.string() + ".none", at); }},
        {"folder",
         [](auto& at, auto&) {
             std::filesystem::create_directory(at);
             writeFile(at / "inside", "x");
         }},
        {"FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.kind);
        TempDir work;
        TempDir elsewhere;
        const std::filesystem::path outside = elsewhere.path() / "precious";
        writeFile(outside, "keep");
        const std::filesystem::path at = work.path() / "loader.lock";
        p.make(at, outside);

        std::optional<platform::File> lock = lockWorkDir(work.dir(), false);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
        EXPECT_EQ(readFile(outside), "keep");
        EXPECT_FALSE(std::filesystem::exists(outside.string() + ".none"));
        EXPECT_FALSE(lockWorkDir(work.dir(), false)); // the lock is on that file
    }
}

TEST(WorkDirLockDeathTest, ALockThatCannotBeMadeNamesItsPath)
{
    TempDir dir;
    writeFile(dir.path() / "file", "not a folder");
    const std::string workDir = (dir.path() / "file").string() + "/";
    EXPECT_EXIT(lockWorkDir(workDir, false), testing::ExitedWithCode(1), "'" + workDir + "loader.lock'");
}

} // namespace
