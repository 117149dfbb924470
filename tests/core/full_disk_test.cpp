#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "files/self_update.h"
#include "recording_panel.h"
#include "test_server.h"
#include "update/download.h"

namespace {

namespace fs = std::filesystem;
using testing::ExitedWithCode;

// A file system of its own, too small for what is written to it.
class FullDisk : public testing::Test {
protected:
    TempDir outside;
    TempDir disk;
    bool mounted = false;

    void SetUp() override
    {
        if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "mounting a small tmpfs was refused (" << std::strerror(errno)
                         << "); the full-disk cases need one";
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            ::umount2(disk.path().c_str(), MNT_DETACH);
    }

    static std::string big() { return std::string(1024 * 1024, 'b'); }
};

TEST_F(FullDisk, DownloadKeepsTheWorkingFile)
{
    TestServer server;
    server.serve("Launcher.jar", big());
    const std::string target = (disk.path() / "Launcher.jar").string();
    writeFile(target, "working launcher");

    EXPECT_EXIT(
        {
            HttpClient client(testCaPem());
            RecordingPanel panel;
            downloadFile(panel, client, server.url("/Launcher.jar"), target, 0, "1.00", sha256Hex(big()));
        },
        ExitedWithCode(1), "No space left on device");
    EXPECT_EQ(readFile(target), "working launcher");
    EXPECT_FALSE(fs::exists(partialName(target))); // its space is given back
}

TEST_F(FullDisk, HandOverCopyKeepsTheRunnableLoader)
{
    const std::string source = (outside.path() / "MirevaultLoader-tmp").string();
    const std::string home = (disk.path() / "MirevaultLoader").string();
    writeFile(source, big());
    writeFile(home, "#!/bin/sh\n");
    ::chmod(home.c_str(), 0755);

    EXPECT_EXIT(copyFile(source, home), ExitedWithCode(1), "  -> Failed to copy file: No space left on device");
    EXPECT_EQ(readFile(home), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(home).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

} // namespace
