// The real loader behind a real forward proxy (tinyproxy), named the way
// Linux users name one: https_proxy. Nothing may go around it, localhost
// included, so no_proxy is cleared.
#include <gtest/gtest.h>

#include "distribution.h"
#include "forward_proxy.h"
#include "installed_loader.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

class BehindAProxy : public testing::Test, protected InstalledLoader {
protected:
    DistributionServer server;

    void SetUp() override
    {
        makeGameContent(server.root());
        std::filesystem::path built = installLoader(configFor(server));
        std::filesystem::copy_file(built, server.root() / "Loader.exe"); // the loader is current
        server.reload();
    }

    // Runs the loader with the proxy until it exits, or until the log
    // holds the line. Empty variables count as unset for libcurl, so
    // nothing from the surroundings adds a proxy or an exception.
    ProcessResult runThrough(const std::string& proxy, const std::string& stopAtLine = {})
    {
        std::map<std::string, std::string> env = {
            {"MIREVAULT_RETRY_WAIT_SECONDS", "0"}, // the first failure is the answer
            {"https_proxy", proxy},
        };
        for (const char* name : {"HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env[name] = "";
        return runLoader(stopAtLine, env);
    }
};

TEST_F(BehindAProxy, TheUpdateGoesThroughTheProxy)
{
    ForwardProxy proxy(server.port());
    ProcessResult run = runThrough(proxy.url());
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
    runThrough("http://127.0.0.1:" + closed, line); // the dialog waits for the player; the test stops here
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
