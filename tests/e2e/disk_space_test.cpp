// The real loader against a server announcing files larger than the disk
// has room for: the error dialog before anything is fetched. The free space
// is the real file system's, read as the test runs; the server's HEAD
// answer names sizes beyond it.
#include <gtest/gtest.h>

#include <filesystem>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
#include "small_volume.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;

const std::string kArchive = "java8-windows-x86-64.zip";

class DiskSpace : public testing::Test, protected InstalledLoader {};

TEST_F(DiskSpace, TooLittleRoomIsToldBeforeAnythingIsFetched)
{
    TestServer server;
    makeGameContent(server.root());
    fs::copy_file(installLoader(configFor(server)), server.root() / "Loader.exe"); // current at first
    const auto free = static_cast<std::int64_t>(fs::space(data.path()).available);
    const struct {
        const char* name;
        std::string path;
        std::int64_t announced;
        std::string folder; // whose free space is named
    } cases[] = {
        {"the loader's own update, larger than the disk", "/Loader.exe", free + (1LL << 30),
         install.path().string()},
        {"the runtime archive, larger than the disk", "/" + kArchive, free + (1LL << 30), workDir().string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(workDir());
        server.setFaults(R"({")" + c.path + R"(": {"method": "HEAD", "length": )" + std::to_string(c.announced) +
                         "}}");
        const std::string before = server.requests();
        const std::string told = "  -> Error, not enough disk space for '" + c.folder;
        // The dialog waits for the player: the run is ended at its line.
        runLoader(told);
        const std::string text = log();
        ASSERT_NE(text.find(told), std::string::npos) << text;
        EXPECT_NE(text.find(" MB free."), std::string::npos) << text;
        EXPECT_EQ(server.requests().substr(before.size()).find("\"GET\""), std::string::npos)
            << server.requests().substr(before.size());
        EXPECT_EQ(text.find("Java app launched successfully."), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(workDir() / "loader" / kArchive));
    }
}

// What fits is installed, however little room is left beside it: the
// check asks for what will be fetched and a margin in proportion to it.
TEST_F(DiskSpace, WhatFitsANearlyFullVolumeIsInstalled)
{
    TestServer server;
    makeGameContent(server.root());
    fs::copy_file(installLoader(configFor(server)), server.root() / "Loader.exe");
    const std::string launcher = readFile(server.root() / "Launcher.jar");
    std::string update(200 * 1024, '\0');
    for (std::size_t i = 0; i < update.size(); ++i)
        update[i] = static_cast<char>((i * 2654435761u) >> 13);
    const struct {
        const char* name;
        bool installedBefore;
        std::string jar; // what the server offers then
        std::int64_t free;
    } cases[] = {
        {"a cold install of 300 KB, 1.5 MiB free", false, launcher, 1536 * 1024},
        {"a launcher update of 200 KB, 640 KiB free", true, update, 640 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(workDir());
        server.serve("Launcher.jar", launcher);
        SmallVolume volume(workDir() / "loader", "16m");
        if (!volume.mounted())
            GTEST_SKIP() << "mounting a small tmpfs was refused (" << volume.error() << ")";
        if (c.installedBefore) {
            ASSERT_EQ(runLoader().status, 0) << log();
        }
        server.serve("Launcher.jar", c.jar);
        volume.fill(c.free);
        const std::size_t before = log().size();
        // A refusal waits for the player: the run is ended at its line.
        ProcessResult run = runLoader("  -> Error, not enough disk space");
        const std::string text = log().substr(before);
        EXPECT_EQ(run.status, 0) << text;
        EXPECT_NE(text.find("Java app launched successfully."), std::string::npos) << text;
        EXPECT_EQ(readFile(workDir() / "loader" / "Launcher.jar"), c.jar);
        EXPECT_TRUE(fs::exists(workDir() / "loader" / "java8-windows-x86-64" / "release"));
    }
}

} // namespace
