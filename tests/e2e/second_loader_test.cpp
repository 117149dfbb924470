// Two loaders started together (a double click): the second one leaves at
// once, and the game starts once, even when another program unlinked the
// first one's lock file meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "distribution.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits for the child's end; -1 when it was still running at the limit
// (then it is killed).
int waitForExit(int pid, std::chrono::seconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(SecondLoader, StartedWhileAnotherUpdatesItExitsAtOnceAndTheGameStartsOnce)
{
    TestServer server;
    makeGameContent(server.root());
    const std::string archive = "java8-windows-x86-64.zip";
    auto entry = [&](const std::string& name) {
        return R"({"arch": "64", "path": "loader/)" + name + R"(", "url": ")" + server.url("/" + name) + R"("})";
    };
    TempDir build;
    const std::filesystem::path loader =
        buildLoaderVariant(R"({"loader_url": ")" + server.url("/Loader.exe") + R"(", "files": [)" + entry(archive) +
                               ", " + entry("Launcher.jar") + "]}",
                           build.path() / "variant");
    std::filesystem::copy_file(loader, server.root() / "Loader.exe"); // the loader is current
    // The first loader spends about three seconds in the archive's download,
    // holding the lock: far longer than a second start takes to give up,
    // and shorter than the five seconds a hand-over may wait.
    const auto archiveSize = std::filesystem::file_size(server.root() / archive);
    server.setFaults(R"({"/)" + archive + R"(": {"rate": )" + std::to_string(archiveSize / 3) + "}}");

    struct Case {
        const char* name;
        // What another program does to the first loader's lock file before
        // the second start.
        std::function<void(const std::filesystem::path& lock)> meddle;
    };
    const Case cases[] = {
        {"the lock file left alone", [](const std::filesystem::path&) {}},
        {"the lock file unlinked", [](const std::filesystem::path& lock) { std::filesystem::remove(lock); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path log = dir.path() / "Mirevault" / "loader-log.txt";
        const std::filesystem::path record = dir.path() / "launch";
        const std::vector<std::string> environment = {
            "XDG_DATA_HOME=" + dir.path().string(), "QT_QPA_PLATFORM=offscreen",
            "MIREVAULT_LAUNCH_RECORD=" + record.string(), "MIREVAULT_LAUNCHER_NO_WINDOW=1"};
        std::vector<std::string> first = {"env"};
        first.insert(first.end(), environment.begin(), environment.end());
        first.push_back(loader.string());
        Child updating = startChild(first);
        const std::string downloading =
            "Downloading file '" + (dir.path() / "Mirevault" / "loader" / archive).string();
        for (auto end = std::chrono::steady_clock::now() + 60s;
             readFile(log).find(downloading) == std::string::npos && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(readFile(log).find(downloading), std::string::npos) << readFile(log);
        c.meddle(dir.path() / "Mirevault" / "loader.lock");

        ProcessResult second = runProcess({loader.string()}, {{"XDG_DATA_HOME", dir.path().string()},
                                                              {"QT_QPA_PLATFORM", "offscreen"},
                                                              {"MIREVAULT_LAUNCH_RECORD", record.string()},
                                                              {"MIREVAULT_LAUNCHER_NO_WINDOW", "1"}});
        const bool firstStillRunning = ::waitpid(updating.pid, nullptr, WNOHANG) == 0;
        EXPECT_EQ(second.status, 0) << readFile(log);
        EXPECT_NE(second.out.find("  -> Another loader is already running, exiting.\n"), std::string::npos)
            << second.out;
        EXPECT_TRUE(firstStillRunning) << "the second loader waited for the first one's lock\n" << readFile(log);

        EXPECT_EQ(waitForExit(updating.pid, 60s), 0) << readFile(log);
        ::close(updating.stdinFd);
        ::close(updating.stdoutFd);
        for (auto end = std::chrono::steady_clock::now() + 30s;
             !std::filesystem::exists(record) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        const std::string whole = readFile(log);
        EXPECT_EQ(count(whole, "Java app launched successfully.\n"), 1u) << whole;
        EXPECT_EQ(count(whole, "  -> Another loader is already running, exiting.\n"), 1u) << whole;
        EXPECT_EQ(count(whole, "Prepare to start:\n"), 2u) << whole;
    }
}

} // namespace
