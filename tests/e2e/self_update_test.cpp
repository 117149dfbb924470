/*
 * Runs the real loader against a local server and follows how it replaces its own executable. A
 * run under the installed name downloads or patches a newer build to a temporary name and starts
 * that; the temporary one copies itself over the installed name and starts it; the third run
 * deletes the temporary file and launches the game. The runs of a test share one data folder, so a
 * single log tells the whole story. Since the loader starts the later runs itself, a test waits
 * for the launch record before it looks at the files.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "distribution.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

class SelfUpdate : public testing::Test {
protected:
    // Each test gets fresh folders: `install` holds the loader under its two names, `data` its log
    // and the launch record. Keeping them apart lets a log line be tied to the loader's own files
    // by its path.
    DistributionServer server;
    TempDir install;
    TempDir data;
    std::filesystem::path built;
    std::filesystem::path home;
    std::filesystem::path temporary;

    void SetUp() override
    {
        makeGameContent(server.root());
        built = buildLoaderVariant(configFor(server), install.path() / "variant");
        home = install.path() / "MirevaultLoader";
        temporary = install.path() / "MirevaultLoader-tmp";
    }

    // The server offers a newer loader: the same build with bytes appended.
    std::string offerNewerLoader()
    {
        // The 4096 extra bytes change both the size and the checksum, yet the result still runs,
        // which the later runs depend on.
        std::string newer = readFile(built) + std::string(4096, '\x01');
        writeFile(server.root() / "Loader.exe", newer);
        std::filesystem::permissions(server.root() / "Loader.exe", std::filesystem::perms::owner_all |
                                                                        std::filesystem::perms::group_read |
                                                                        std::filesystem::perms::others_read);
        server.reload();
        return newer;
    }

    std::string log() const { return readFile(data.path() / "Mirevault" / "loader-log.txt"); }
    std::filesystem::path record() const { return data.path() / "launch"; }

    // Covers only the process started here: its exit status says nothing of the runs it starts in
    // turn. Without a line to stop at, `stop` stays empty and the run goes on to its exit or the
    // 60 second limit.
    ProcessResult run(const std::filesystem::path& program, const std::string& stopAtLine = {})
    {
        std::function<bool()> stop;
        if (!stopAtLine.empty())
            stop = [this, stopAtLine] { return log().find(stopAtLine) != std::string::npos; };
        return runProcess({program.string()},
                          {{"XDG_DATA_HOME", data.path().string()},
                           {"QT_QPA_PLATFORM", "offscreen"},
                           {"MIREVAULT_LAUNCH_RECORD", record().string()},
                           {"MIREVAULT_LAUNCHER_NO_WINDOW", "1"}},
                          60s, stop);
    }

    // The later runs are started by the loader itself: wait for the launch.
    bool waitForLaunch()
    {
        // 1200 polls 50 ms apart give the remaining runs about 60 seconds.
        for (int i = 0; i < 1200; ++i) {
            if (std::filesystem::exists(record()))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The messages of the log, in order, that contain any of the marks.
    std::vector<std::string> linesWith(const std::vector<std::string>& marks) const
    {
        std::vector<std::string> found;
        std::istringstream in(log());
        // The first 20 characters of a log line come before the message and are cut off. A line is
        // added once for each mark it contains, so the marks passed in must not overlap.
        for (std::string line; std::getline(in, line);)
            for (const std::string& mark : marks)
                if (line.find(mark) != std::string::npos)
                    found.push_back(line.substr(20));
        return found;
    }
};

TEST_F(SelfUpdate, HandOverAcrossThreeRuns)
{
    std::filesystem::copy_file(built, home);
    std::string newer = offerNewerLoader();

    ProcessResult first = run(home);
    EXPECT_EQ(first.status, 0);
    ASSERT_TRUE(waitForLaunch()) << log();

    EXPECT_EQ(sha256Hex(readFile(home)), sha256Hex(newer)); // digests: a failure prints no executables
    EXPECT_FALSE(std::filesystem::exists(temporary));
    // Both numbers of the update line equal the full size here, because the whole file was
    // downloaded.
    const std::vector<std::string> expected = {
        "Prepare to start:",
        "  -> File '" + temporary.string() + "' does not exist.",
        "  -> Loading file from URL: " + server.url("Loader.exe"),
        "  -> File '" + temporary.string() + "' from '" + server.url("Loader.exe") + "' successfully downloaded!",
        "  -> Loader updated successfully: (" + std::to_string(newer.size()) + ", " + std::to_string(newer.size()) + ")",
        "Restarting application:",
        "Prepare to start:",
        "  -> Running in temporary binary!",
        "  -> File '" + home.string() + "' deleted successfully.",
        "  -> File '" + temporary.string() + "' copied to '" + home.string() + "' successfully.",
        "Restarting application:",
        "Prepare to start:",
        "  -> File '" + temporary.string() + "' deleted successfully.",
        "  -> The loader is latest version!",
        "Java app launched successfully.",
    };
    // The mark with the install folder's path keeps the lines about the loader's own files and
    // drops those about game files, which lie under the data folder.
    EXPECT_EQ(linesWith({"Prepare to start:", "-> File '" + install.path().string(), "Loading file", "Loader updated", "Restarting application",
                         "Running in temporary", "latest version", "Java app launched"}),
              expected);
    // The second run shows no window: it ends before the window is built.
    std::string secondRun = log().substr(log().find("  -> Running in temporary binary!"));
    // Cut at the next start, so that nothing the third run logs is counted against the second.
    secondRun = secondRun.substr(0, secondRun.find("Prepare to start:"));
    EXPECT_EQ(secondRun.find("Initializing window:"), std::string::npos);
}

// The new loader is rebuilt from the running one and the server's patch
// between them (scripts/make-patches), then handed over as always.
TEST_F(SelfUpdate, HandOverOfALoaderRebuiltFromAPatch)
{
    const std::string makePatches = std::string(MIREVAULT_SOURCE_DIR) + "/scripts/make-patches";
    std::filesystem::copy_file(built, home);
    std::filesystem::copy_file(built, server.root() / "Loader.exe");
    // Release 1 is made from the build that is installed, release 2 from the newer one, so the
    // script meets both in turn.
    for (int release : {1, 2}) {
        if (release == 2)
            offerNewerLoader();
        ProcessResult made = runProcess({makePatches, server.root().string(), "--release", std::to_string(release)},
                                        {}, 120s);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
    }
    // The reload inside offerNewerLoader came before the script's second pass, so its output needs
    // another one.
    server.reload();
    const std::string newer = readFile(server.root() / "Loader.exe");

    EXPECT_EQ(run(home).status, 0);
    ASSERT_TRUE(waitForLaunch()) << log();
    EXPECT_EQ(sha256Hex(readFile(home)), sha256Hex(newer));
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_NE(log().find("  -> Patching '" + temporary.string() + "' from its local copy with '" +
                         server.url("Loader.exe.patches/")),
              std::string::npos)
        << log();
    // What was fetched is the patch, far less than the loader.
    const std::string updated = "  -> Loader updated successfully: (";
    const std::size_t at = log().find(updated);
    ASSERT_NE(at, std::string::npos) << log();
    // The first number is what was fetched; stoll stops at the comma, so "(1200, 90000)" would
    // give 1200, under the limit of 9000.
    EXPECT_LT(std::stoll(log().substr(at + updated.size())), static_cast<long long>(newer.size() / 10)) << log();
    EXPECT_NE(log().find("  -> The loader is latest version!"), std::string::npos) << log();
}

TEST_F(SelfUpdate, CopyFailingItsChecksumIsNeverStarted)
{
    std::filesystem::copy_file(built, home);
    std::string newer = offerNewerLoader();
    // Same size, other bytes: the announced checksum no longer matches.
    newer[newer.size() - 1] = '\x02';
    // No reload follows, so the server goes on announcing the checksum of the earlier bytes. With
    // the size unchanged, only the checksum can tell the two apart.
    writeFile(server.root() / "Loader.exe", newer);

    // The run is ended once the line appears, so its exit status means nothing and is not checked.
    run(home, "does not match the checksum");
    EXPECT_NE(log().find("does not match the checksum"), std::string::npos) << log();
    EXPECT_EQ(sha256Hex(readFile(home)), sha256Hex(readFile(built)));
    EXPECT_EQ(log().find("Restarting application:"), std::string::npos);
}

// Enters the hand-over at its second step, with no installed loader to delete: the log says the
// file does not exist, and the copy is made all the same. The server offers the same build, so the
// run that follows finds itself current.
TEST_F(SelfUpdate, StartUnderTheTemporaryNameHandsOverAnyway)
{
    std::filesystem::copy_file(built, temporary);
    std::filesystem::copy_file(built, server.root() / "Loader.exe");
    server.reload();

    EXPECT_EQ(run(temporary).status, 0);
    ASSERT_TRUE(waitForLaunch()) << log();
    EXPECT_EQ(sha256Hex(readFile(home)), sha256Hex(readFile(built)));
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_NE(log().find("  -> File '" + home.string() + "' does not exist.\n"), std::string::npos);
    EXPECT_NE(log().find("  -> The loader is latest version!\n"), std::string::npos);
}

} // namespace
