// The real loader behind a real forward proxy (tinyproxy), named the way
// Linux users name one: https_proxy. Nothing may go around it, localhost
// included, so no_proxy is cleared.
#include <gtest/gtest.h>

#include "distribution.h"
#include "forward_proxy.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

class BehindAProxy : public testing::Test {
protected:
    DistributionServer server;
    TempDir install;
    TempDir data;
    std::filesystem::path loader;

    void SetUp() override
    {
        makeGameContent(server.root());
        std::filesystem::path built = buildLoaderVariant(configFor(server), install.path() / "variant");
        loader = install.path() / "MirevaultLoader";
        std::filesystem::copy_file(built, loader);
        std::filesystem::copy_file(built, server.root() / "Loader.exe"); // the loader is current
        server.reload();
    }

    std::filesystem::path workDir() const { return data.path() / "Mirevault"; }
    std::filesystem::path record() const { return data.path() / "launch"; }
    std::string log() const { return readFile(workDir() / "loader-log.txt"); }

    // Runs the loader with the proxy until it exits, or until the log
    // holds the line. Empty variables count as unset for libcurl, so
    // nothing from the surroundings adds a proxy or an exception.
    ProcessResult runLoader(const std::string& proxy, const std::string& stopAtLine = {})
    {
        std::map<std::string, std::string> env = {
            {"XDG_DATA_HOME", data.path().string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"MIREVAULT_LAUNCH_RECORD", record().string()},
            {"MIREVAULT_LAUNCHER_NO_WINDOW", "1"},
            {"MIREVAULT_RETRY_WAIT_SECONDS", "0"}, // the first failure is the answer
            {"https_proxy", proxy},
        };
        for (const char* name : {"HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env[name] = "";
        std::function<bool()> stop;
        if (!stopAtLine.empty())
            stop = [this, stopAtLine] { return log().find(stopAtLine) != std::string::npos; };
        return runProcess({loader.string()}, env, 60s, stop);
    }
};

TEST_F(BehindAProxy, TheUpdateGoesThroughTheProxy)
{
    ForwardProxy proxy(server.port());
    ProcessResult run = runLoader(proxy.url());
    EXPECT_EQ(run.status, 0) << log();
    EXPECT_NE(log().find("Java app launched successfully.\n"), std::string::npos) << log();
    EXPECT_EQ(readFile(workDir() / "loader/Launcher.jar"), readFile(server.root() / "Launcher.jar"));
    EXPECT_TRUE(std::filesystem::exists(workDir() / "loader/java8-windows-x86-64/bin/java"));
    const std::string tunnel = "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1";
    EXPECT_NE(proxy.log().find(tunnel), std::string::npos) << proxy.log();
    // The server saw the whole update: the three checks and two downloads.
    std::string served = server.accessLog();
    for (const char* request : {"\"HEAD /Loader.exe ", "\"HEAD /Launcher.jar ", "\"HEAD /java8-windows-x86-64.zip ",
                                "\"GET /Launcher.jar ", "\"GET /java8-windows-x86-64.zip "})
        EXPECT_NE(served.find(request), std::string::npos) << request << "\n" << served;
}

TEST_F(BehindAProxy, AProxyThatIsNotThereStopsWithTheUsualError)
{
    const std::string closed = std::to_string(freePort());
    const std::string line = "file size from '" + server.url("Loader.exe") + "' url: ";
    runLoader("http://127.0.0.1:" + closed, line); // the dialog waits for the player; the test stops here
    const std::string text = log();
    std::size_t at = text.find("  -> Error checking '");
    ASSERT_NE(at, std::string::npos) << text;
    std::string error = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(error.find(line), std::string::npos) << error;
    // The failure is the proxy's, not the server's, which nothing reached.
    EXPECT_NE(error.find("127.0.0.1 port " + closed), std::string::npos) << error;
    EXPECT_EQ(server.accessLog(), "");
    EXPECT_FALSE(std::filesystem::exists(workDir() / "loader"));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

} // namespace
