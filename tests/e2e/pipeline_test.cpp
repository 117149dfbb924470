/*
 * Runs a freshly built loader against a local server and follows it from the first download to the
 * start of the game's runtime. Each test prepares the served or installed files, runs the loader,
 * and then judges it by its log, the files in the work directory and the record the launched
 * program leaves. The log and the server's access log grow across runs, so a second run is judged
 * by the part added since the first or by totals that must not rise. A launch record has to be
 * consumed before the next run, or it would be taken for that run's.
 */
#include <gtest/gtest.h>

#include <thread>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

std::string fileSha(const std::filesystem::path& path)
{
    return sha256Hex(readFile(path));
}

// A loader built for the server, installed in a folder of its own, with a
// work directory of its own.
class Pipeline : public testing::Test, protected InstalledLoader {
protected:
    DistributionServer server;

    void SetUp() override
    {
        makeGameContent(server.root());
        std::filesystem::path built = installLoader(configFor(server));
        std::filesystem::copy_file(built, server.root() / "Loader.exe"); // the loader is current
        // Signatures the server sends mean nothing to a build without a key.
        writeFile(server.root() / ".signatures", "\"/Launcher.jar\" \"bm90IGEgc2lnbmF0dXJl\";\n");
        server.reload();
    }

    // What the started runtime was given, once the launcher has run.
    std::string launchedArguments()
    {
        // Waits up to 20 seconds, 400 times 50 ms, because the loader can end before the launcher
        // has written its record.
        for (int i = 0; i < 400 && !std::filesystem::exists(record()); ++i)
            std::this_thread::sleep_for(50ms);
        std::string arguments = readFile(record().string() + ".args");
        std::string descriptors = readFile(record().string() + ".fds");
        std::string recorded = readFile(record());
        // Clearing the three files makes the next call wait for a new launch; otherwise it would
        // return at once with the old arguments.
        for (const char* suffix : {"", ".args", ".fds"})
            std::filesystem::remove(record().string() + suffix);
        // An empty list would pass the searches below without proving anything.
        EXPECT_NE(descriptors, "");
        // Only its standard streams: no connection to the server, no pipe,
        // no log or lock of the loader.
        for (const char* held : {"socket:", "pipe:", "loader-log.txt", "loader.lock"})
            EXPECT_EQ(descriptors.find(held), std::string::npos) << descriptors;
        EXPECT_NE(recorded.find("launcher.debug=true\nlauncher.stacktrace=true\n"), std::string::npos) << recorded;
        return arguments;
    }

    // Advances by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    std::size_t count(const std::string& text, const std::string& what) const
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(Pipeline, FirstRunFetchesEverythingAndTheSecondOnlyLaunches)
{
    const std::string jar = workDir().string() + "/loader/Launcher.jar";
    const std::string expectedArguments = "-Dlauncher.debug=true\n-Dlauncher.stacktrace=true\n-jar\n" + jar + "\n";

    ProcessResult first = runLoader();
    EXPECT_EQ(first.status, 0) << log();
    EXPECT_EQ(launchedArguments(), expectedArguments);
    // What the launcher printed is kept for when the game does not come up.
    const std::filesystem::path output = workDir() / "launcher-output.txt";
    const std::string said = "The game launcher has started.\n";
    // The launcher's output can arrive after its record, so it is polled separately.
    for (int i = 0; i < 400 && readFile(output).find(said) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(readFile(output).find(said), std::string::npos) << readFile(output);
    EXPECT_EQ(fileSha(workDir() / "loader/Launcher.jar"), fileSha(server.root() / "Launcher.jar"));
    EXPECT_TRUE(std::filesystem::exists(workDir() / "loader/java8-windows-x86-64/bin/java"));
    // Taken after the first run has ended; its length marks where the second run's lines begin.
    std::string firstLog = log();
    for (const char* line : {"  -> The loader is latest version!\n", "  -> My architecture: 64\n",
                             "  -> Size differed, need download the file!\n", "successfully downloaded!\n",
                             "Unpacking ", "Running " , "Java app launched successfully.\n"})
        EXPECT_NE(firstLog.find(line), std::string::npos) << line;
    EXPECT_EQ(count(firstLog, "successfully downloaded!"), 2u);
    // Two GET requests match the two downloads, the launcher and the runtime archive; the loader
    // is current and is not fetched.
    EXPECT_EQ(count(server.accessLog(), "\"GET /"), 2u);

    ProcessResult second = runLoader();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(launchedArguments(), expectedArguments);
    std::string secondLog = log().substr(firstLog.size());
    EXPECT_NE(secondLog.find("  -> Total size: 0.00 MB.\n"), std::string::npos);
    EXPECT_EQ(count(secondLog, "Downloading file '"), 0u);
    EXPECT_EQ(count(secondLog, "already exists and has the same size. Skipping...\n"), 3u); // every file entry
    EXPECT_EQ(count(secondLog, "Copying..."), 0u);
    // The access log covers both runs, so a total still at two shows that the second run sent no
    // GET at all.
    EXPECT_EQ(count(server.accessLog(), "\"GET /"), 2u);
}

TEST_F(Pipeline, CorruptedLauncherOfTheSameSizeIsFetchedAgain)
{
    ASSERT_EQ(runLoader().status, 0);
    // Called for its side effect: it waits for the first launch and removes its record before the
    // jar is damaged.
    launchedArguments();
    std::filesystem::path jar = workDir() / "loader/Launcher.jar";
    std::string content = readFile(jar);
    // XOR with a nonzero value always changes the byte, 0x00 to 0x5a for example, and leaves the
    // size alone, so a size comparison cannot notice it.
    content[content.size() / 2] ^= 0x5a;
    writeFile(jar, content);

    std::size_t before = log().size();
    EXPECT_EQ(runLoader().status, 0);
    launchedArguments();
    std::string second = log().substr(before);
    EXPECT_NE(second.find("  -> Checksums differed, need download the file!\n"), std::string::npos);
    // One download, not two: the intact runtime archive is left as it is.
    EXPECT_EQ(count(second, "successfully downloaded!"), 1u);
    EXPECT_EQ(fileSha(jar), fileSha(server.root() / "Launcher.jar"));
}

TEST_F(Pipeline, MissingFileOnTheServerStopsBeforeAnythingIsUnpacked)
{
    std::filesystem::remove(server.root() / "java8-windows-x86-64.zip");
    server.reload();
    const std::string line = "  -> Error, server returned status code 404 Not Found for '" +
                             server.url("java8-windows-x86-64.zip") + "' url.\n";
    runLoader(line); // the dialog waits for the player; the test stops here
    EXPECT_NE(log().find(line), std::string::npos) << log();
    EXPECT_EQ(log().find("Unpacking "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(workDir() / "loader/java8-windows-x86-64"));
    // Checked directly and not through launchedArguments, which would spend its full wait on a
    // record that must not appear.
    EXPECT_FALSE(std::filesystem::exists(record()));
}

} // namespace
