// A loader built with an update key against the deployment's nginx and the
// operator's own signing scripts: what is signed runs, nothing else is used.
#include <gtest/gtest.h>

#include <thread>

#include "distribution.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

const std::string kScripts = std::string(MIREVAULT_SOURCE_DIR) + "/scripts/";

void runScript(const std::vector<std::string>& argv)
{
    ProcessResult result = runProcess(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << "\n" << result.out << result.err;
}

class SignedRelease : public testing::Test {
protected:
    DistributionServer server;
    TempDir keys;      // the operator's, never in a repository
    TempDir strangers; // someone else's key
    TempDir install;
    TempDir data;
    std::filesystem::path loader;

    void SetUp() override
    {
        runScript({kScripts + "make-signing-key", keys.path().string()});
        runScript({kScripts + "make-signing-key", strangers.path().string()});
        makeGameContent(server.root());
        std::filesystem::path built =
            buildLoaderVariant(configFor(server), install.path() / "variant", keys.path() / "update-key.pub.pem");
        loader = install.path() / "MirevaultLoader";
        std::filesystem::copy_file(built, loader);
        std::filesystem::copy_file(built, server.root() / "Loader.exe");
        sign();
    }

    void sign(const std::filesystem::path& key = {})
    {
        runScript({kScripts + "sign-release", (key.empty() ? keys.path() / "update-key.pem" : key).string(),
                   server.root().string()});
        server.reload();
    }

    std::filesystem::path workDir() const { return data.path() / "Mirevault"; }
    std::filesystem::path jar() const { return workDir() / "loader/Launcher.jar"; }
    std::string log() const { return readFile(workDir() / "loader-log.txt"); }

    // Runs the loader to its end, or until the log holds the line.
    int runLoader(const std::string& stopAtLine = {})
    {
        std::function<bool()> stop;
        if (!stopAtLine.empty())
            stop = [this, stopAtLine] { return log().find(stopAtLine) != std::string::npos; };
        ProcessResult result = runProcess({loader.string()},
                                          {{"XDG_DATA_HOME", data.path().string()},
                                           {"QT_QPA_PLATFORM", "offscreen"},
                                           {"MIREVAULT_LAUNCHER_NO_WINDOW", "1"}},
                                          60s, stop);
        std::this_thread::sleep_for(300ms); // the launcher's JVM, if any, lets go of the files
        return result.status;
    }

    std::string refusal(const std::string& local, const std::string& name) const
    {
        return "  -> Error, the signature of '" + local + "' file from '" + server.url(name) +
               "' url is missing or does not match the update key.\n";
    }

    // Replaces the signature line of one file.
    void setSignature(const std::string& name, const std::string& signature)
    {
        std::string text = readFile(server.root() / ".signatures");
        std::size_t at = text.find("\"/" + name + "\"");
        ASSERT_NE(at, std::string::npos);
        std::size_t end = text.find('\n', at);
        text.replace(at, end - at, signature.empty() ? "" : "\"/" + name + "\" \"" + signature + "\";");
        writeFile(server.root() / ".signatures", text);
        server.reload();
    }
    std::string signatureOf(const std::string& name) const
    {
        std::string text = readFile(server.root() / ".signatures");
        std::size_t at = text.find("\"/" + name + "\" \"") + name.size() + 5;
        return text.substr(at, text.find('"', at) - at);
    }
};

TEST_F(SignedRelease, RunsColdAndWarm)
{
    EXPECT_EQ(runLoader(), 0) << log();
    EXPECT_NE(log().find("Java app launched successfully.\n"), std::string::npos) << log();
    EXPECT_EQ(readFile(jar()), readFile(server.root() / "Launcher.jar"));
    const std::size_t before = log().size();
    EXPECT_EQ(runLoader(), 0);
    EXPECT_EQ(log().find("Downloading file '", before), std::string::npos) << log().substr(before);
}

TEST_F(SignedRelease, AnythingNotSignedByTheKeyIsRefusedAndTheWorkingFileStays)
{
    ASSERT_EQ(runLoader(), 0) << log();
    const std::string working = readFile(jar());

    struct Case {
        const char* what;
        std::function<void()> publish;
    } cases[] = {
        {"no signature", [&] { setSignature("Launcher.jar", ""); }},
        {"another key's", [&] { sign(strangers.path() / "update-key.pem"); }},
        {"another checksum's", [&] { setSignature("Launcher.jar", signatureOf("Loader.exe")); }},
        {"changed after signing", [&] {
             writeFile(server.root() / "Launcher.jar", readFile(server.root() / "Launcher.jar") + "tampered");
             server.reload();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(server.root() / "Launcher.jar", working + c.what); // a new launcher to offer
        sign();
        c.publish();
        const std::string line = refusal(jar().string(), "Launcher.jar");
        runLoader(line); // the dialog waits for the player; the test stops here
        EXPECT_NE(log().find(line), std::string::npos) << log();
        EXPECT_EQ(readFile(jar()), working);
        EXPECT_FALSE(std::filesystem::exists(jar().string() + ".part"));
    }
}

TEST_F(SignedRelease, TheLoadersOwnUpdateIsRefusedWhenUnsigned)
{
    writeFile(server.root() / "Loader.exe", readFile(loader) + "another loader");
    setSignature("Loader.exe", "");
    const std::string line = refusal(loader.string() + "-tmp", "Loader.exe");
    runLoader(line);
    EXPECT_NE(log().find(line), std::string::npos) << log();
    EXPECT_FALSE(std::filesystem::exists(loader.string() + "-tmp"));
    EXPECT_EQ(log().find("Restarting application:"), std::string::npos);
}

} // namespace
