// The real loader against a server announcing files larger than the disk
// has room for: the error dialog before anything is fetched. The free space
// is the real file system's, read as the test runs; the server's HEAD
// answer names sizes beyond it.
#include <gtest/gtest.h>

#include <filesystem>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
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
        // The download would fit; unpacked beside the old runtime it would not.
        {"the runtime archive, half the free space", "/" + kArchive, free / 2, workDir().string()},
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

} // namespace
