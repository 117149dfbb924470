/*
 * Runs openLog, one logLine and closeLog in a death-test child for each case, then checks from the
 * parent what the child left on disk. The exit code carries the outcome: 0 when closeLog returned
 * true, 2 when it returned false, and 1 expected where the log cannot be made. The cases cover
 * things planted at the log's name, a work directory that is a link, and one that is a plain file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "app/log.h"
#include "app/log_file.h"
#include "planted.h"
#include "temp_dir.h"

namespace {

// openLog redirects this process's log for good: each run is a child's.
void logOneLineThere(const std::string& workDir)
{
    openLog(workDir);
    logLine("one line");
    std::exit(closeLog() ? 0 : 2);
}

TEST(LogFileDeathTest, WhateverStandsAtTheLogNameIsClearedAndNeverFollowed)
{
    for (const Planted& p : plantedAtOwnNames()) {
        SCOPED_TRACE(p.kind);
        TempDir work;
        TempDir elsewhere;
        const std::filesystem::path outside = elsewhere.path() / "precious";
        writeFile(outside, "keep");
        const std::filesystem::path at = work.path() / "loader-log.txt";
        p.make(at, outside);

        EXPECT_EXIT(logOneLineThere(work.dir()), testing::ExitedWithCode(0), "");
        // symlink_status does not follow links, so a link still standing at the name fails here
        // even if it leads to a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
        std::string log = readFile(at);
        EXPECT_EQ(log.substr(log.size() < 9 ? 0 : log.size() - 9), "one line\n") << log;
        EXPECT_EQ(readFile(outside), "keep");
        EXPECT_FALSE(std::filesystem::exists(outside.string() + ".none"));
    }
}

TEST(LogFileDeathTest, AWorkDirectoryThatIsALinkIsFollowed)
{
    TempDir base;
    TempDir real;
    std::filesystem::create_directory_symlink(real.path(), base.path() / "Mirevault");
    EXPECT_EXIT(logOneLineThere((base.path() / "Mirevault").string() + "/"), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::is_symlink(base.path() / "Mirevault"));
    EXPECT_NE(readFile(real.path() / "loader-log.txt").find("one line\n"), std::string::npos);
}

TEST(LogFileDeathTest, ALogThatCannotBeMadeNamesItsPathOnStandardError)
{
    TempDir dir;
    writeFile(dir.path() / "file", "not a folder");
    const std::string workDir = (dir.path() / "file").string() + "/";
    EXPECT_EXIT(logOneLineThere(workDir), testing::ExitedWithCode(1), "'" + (dir.path() / "file").string() + "'");
}

} // namespace
