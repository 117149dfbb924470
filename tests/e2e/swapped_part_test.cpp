// Another program of the player's renames a file of its own over the part a
// download fills. What takes the target's place must be what was fetched
// and hashed: the planted file is never installed, unpacked or started.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kArchive = "java8-windows-x86-64.zip";

class SwappedPart : public testing::Test, protected InstalledLoader {};

TEST_F(SwappedPart, IsNotInstalledAndTheServersFileIs)
{
    TestServer server;
    makeGameContent(server.root(), 3000000);
    fs::copy_file(installLoader(configFor(server)), server.root() / "Loader.exe"); // the loader is current
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(server.root() / kArchive));
    // The first GET of the archive stops half-way until the loader gives up
    // on it as stalled: time for the swap, at a point the test can see.
    server.setFaults(R"({"/)" + kArchive + R"(": {"method": "GET", "times": 1, "stall_after": )" +
                     std::to_string(size / 2) + "}}");

    // A valid archive of the other program's, made beside the part so the
    // rename stays within one file system.
    const fs::path folder = workDir() / "loader";
    const fs::path part = folder / (kArchive + ".part");
    const fs::path planted = folder / "planted.zip";
    TempDir scratch;
    writeFile(scratch.path() / "release", "planted\n");
    bool swapped = false;
    const auto swapWhenHalfThere = [&] {
        std::error_code err;
        if (swapped || static_cast<std::int64_t>(fs::file_size(part, err)) != size / 2 || err)
            return false;
        fs::create_directories(folder);
        ProcessResult zip = runProcess({"sh", "-c", "cd \"$1\" && zip -qX \"$2\" release", "sh",
                                        scratch.path().string(), planted.string()});
        fs::rename(planted, part, err);
        swapped = zip.status == 0 && !err;
        return false;
    };
    ProcessResult run = runProcess({loader.string()}, [&] {
        auto env = environment();
        env["MIREVAULT_RETRY_DEADLINE_SECONDS"] = "16"; // a stall is seen after 4 s
        return env;
    }(), 60s, swapWhenHalfThere);

    ASSERT_TRUE(swapped) << log();
    EXPECT_EQ(run.status, 0) << log();
    EXPECT_NE(log().find("  -> '" + part.string() + "' is not the file that was downloaded: another program "
                         "replaced it.\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(readFile(folder / kArchive), readFile(server.root() / kArchive));
    EXPECT_NE(readFile(folder / "java8-windows-x86-64/release"), "planted\n");
    EXPECT_NE(log().find("Java app launched successfully."), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(part));
}

} // namespace
