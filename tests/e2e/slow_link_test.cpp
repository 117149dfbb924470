#include <gtest/gtest.h>

#include <thread>

#include "distribution.h"
#include "process.h"
#include "slow_link.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;
const std::string kArchive = "java8-windows-x86-64.zip";

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The number after each occurrence of the text.
std::vector<std::int64_t> numbersAfter(const std::string& text, const std::string& before)
{
    std::vector<std::int64_t> numbers;
    for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1))
        numbers.push_back(std::stoll(text.substr(at + before.size(), 20)));
    return numbers;
}

// The real loader and the fault server in a network of their own whose
// loopback runs at 40 Mbit/s, both directions sharing it, as a player's
// line would.
TEST(SlowLink, DroppedConnectionsAreResumedAndTheUpdateCompletesWithoutADialog)
{
    SlowLink link("40mbit");
    if (!link.available())
        GTEST_SKIP() << "no network namespace can be made here, so no slow link: " << link.whyUnavailable();
    TestServer server(link.inside({}));
    makeGameContent(server.root());
    // A runtime of a few MiB, so the transfer lasts on the link.
    ProcessResult padded = runProcess(
        {"python3", "-c",
         "import os, sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
         "    z.writestr('lib/padding.bin', os.urandom(4 << 20), zipfile.ZIP_STORED)\n",
         (server.root() / kArchive).string()});
    ASSERT_EQ(padded.status, 0) << padded.err;

    TempDir install;
    TempDir data;
    auto entry = [&](const char* arch, const std::string& name) {
        return R"({"arch": ")" + std::string(arch) + R"(", "path": "loader/)" + name + R"(", "url": ")" +
               server.url("/" + name) + R"("})";
    };
    std::string config = R"({"loader_url": ")" + server.url("/Loader.exe") + R"(", "files": [)" +
                         entry("32", "java8-windows-x86.zip") + ", " + entry("64", kArchive) + ", " +
                         entry("32", "Launcher.jar") + ", " + entry("64", "Launcher.jar") + "]}";
    std::filesystem::path loader = buildLoaderVariant(config, install.path() / "variant");
    std::filesystem::copy_file(loader, server.root() / "Loader.exe"); // the loader is current

    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(server.root() / kArchive));
    const std::int64_t jarSize = static_cast<std::int64_t>(std::filesystem::file_size(server.root() / "Launcher.jar"));
    const std::vector<std::int64_t> drops = {size / 5, size / 2, size * 4 / 5};
    server.setFaults(R"({"/)" + kArchive + R"(": {"drop_at": [)" + std::to_string(drops[0]) + ", " +
                     std::to_string(drops[1]) + ", " + std::to_string(drops[2]) + R"(]}, "/Launcher.jar": {"drop_at": [)" +
                     std::to_string(jarSize / 2) + "]}}");

    const std::filesystem::path workDir = data.path() / "Mirevault";
    const std::filesystem::path record = data.path() / "launch";
    auto log = [&] { return readFile(workDir / "loader-log.txt"); };
    // An error dialog waits for the player: stop there rather than at the timeout.
    ProcessResult run = runProcess(link.inside({loader.string()}),
                                   {{"XDG_DATA_HOME", data.path().string()},
                                    {"QT_QPA_PLATFORM", "offscreen"},
                                    {"MIREVAULT_LAUNCH_RECORD", record.string()},
                                    {"MIREVAULT_LAUNCHER_NO_WINDOW", "1"}},
                                   120s, [&] { return log().find("  -> Error") != std::string::npos; });
    const std::string text = log();
    ASSERT_EQ(run.status, 0) << text;
    EXPECT_EQ(text.find("  -> Error"), std::string::npos) << text;
    EXPECT_NE(text.find("Java app launched successfully.\n"), std::string::npos) << text;
    for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(record));

    // Every drop was waited out and resumed where the bytes had stopped,
    // less at most what had not reached the disk (1 MiB); the server saw
    // the same ranges the log tells of.
    EXPECT_EQ(count(text, "  -> Connection trouble with '"), drops.size() + 1) << text;
    EXPECT_EQ(count(text, "  -> Resuming '" + (workDir / "loader/Launcher.jar").string() + "' at byte "), 1u) << text;
    std::vector<std::int64_t> logged =
        numbersAfter(text, "  -> Resuming '" + (workDir / "loader" / kArchive).string() + "' at byte ");
    std::vector<std::int64_t> starts =
        numbersAfter(server.requests(), R"({"method": "GET", "path": "/)" + kArchive + R"(", "range": "bytes=)");
    EXPECT_EQ(logged, starts) << text;
    ASSERT_EQ(starts.size(), drops.size()) << server.requests();
    for (std::size_t i = 0; i < drops.size(); ++i) {
        EXPECT_LE(starts[i], drops[i]);
        EXPECT_GT(starts[i], drops[i] - kMiB);
    }
    EXPECT_LE(server.bytesSent("/" + kArchive), size + static_cast<std::int64_t>(drops.size()) * kMiB);
    EXPECT_EQ(sha256Hex(readFile(workDir / "loader" / kArchive)), sha256Hex(readFile(server.root() / kArchive)));
    EXPECT_TRUE(std::filesystem::exists(workDir / "loader/java8-windows-x86-64/lib/padding.bin"));
}

} // namespace
