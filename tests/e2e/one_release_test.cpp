// A release published while a loader runs, against the deployment's nginx
// and the operator's signing scripts: the run starts one release, the new
// one once it is whole, or says that a release is being published and
// starts nothing; it never installs or starts the files of two. What earlier
// runs left with records of two releases is made one before the game starts.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kScripts = std::string(MIREVAULT_SOURCE_DIR) + "/scripts/";
// Fetched in this order (the selection's), the runtime last.
const std::string kJar = "Launcher.jar";
const std::string kData = "game-data.pak";
const std::string kRuntime = "java8-windows-x86-64.zip";

void runScript(const std::vector<std::string>& argv)
{
    ProcessResult result = runProcess(argv, {}, 120s);
    ASSERT_EQ(result.status, 0) << argv[0] << "\n" << result.out << result.err;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What one release holds: the launcher's and the data file's bytes, and the
// release its runtime names when it starts.
struct Content {
    std::string jar;
    std::string data;
    std::string runtime;
};

// The stand-in runtime: its java notes which runtime started which
// launcher, beside which data file, and ends.
std::string standInJava(const std::string& runtime)
{
    return "#!/bin/sh\n"
           "for jar; do :; done\n"
           "printf '%s, %s, %s\\n' '" +
           runtime + "' \"$(cat \"$jar\")\" \"$(cat \"${jar%/*}/" + kData +
           "\")\" >> \"$MIREVAULT_LAUNCH_RECORD\"\n";
}

class ReleaseDuringRun : public testing::Test, protected InstalledLoader {
protected:
    TempDir site;
    TempDir keys;
    std::unique_ptr<DistributionServer> server;
    fs::path built;

    void SetUp() override
    {
        runScript({kScripts + "make-signing-key", keys.path().string()});
        fs::create_directories(site.path() / "releases/none");
        fs::create_directory_symlink(site.path() / "releases/none", current());
        server = std::make_unique<DistributionServer>(current());
        auto entry = [&](const std::string& name) {
            return R"({"arch": "64", "path": "loader/)" + name + R"(", "url": ")" + server->url(name) + R"("})";
        };
        built = installLoader(R"({"loader_url": ")" + server->url("Loader.exe") + R"(", "files": [)" +
                                  entry(kJar) + ", " + entry(kData) + ", " + entry(kRuntime) + "]}",
                              (keys.path() / "update-key.pub.pem").string());
    }

    void TearDown() override { server.reset(); }

    fs::path current() const { return site.path() / "current"; }
    fs::path installed(const std::string& name) const { return workDir() / "loader" / name; }

    // A release as the operator makes it: a folder of its own, with the
    // loader (current in every release), signed with its number.
    fs::path makeRelease(int number, const Content& content)
    {
        const fs::path dir = site.path() / "releases" / std::to_string(number);
        fs::create_directories(dir);
        writeFile(dir / kJar, content.jar);
        writeFile(dir / kData, content.data);
        const fs::path staging = site.path() / "staging" / std::to_string(number);
        fs::create_directories(staging / "bin");
        writeFile(staging / "bin/java", standInJava(content.runtime));
        fs::permissions(staging / "bin/java", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
        writeFile(staging / "release", "Runtime of release " + content.runtime + ".\n");
        runScript({"sh", "-c", "cd \"$1\" && zip -qrX \"$2\" bin release", "sh", staging.string(),
                   (dir / kRuntime).string()});
        fs::copy_file(built, dir / "Loader.exe");
        runScript({kScripts + "sign-release", (keys.path() / "update-key.pem").string(), dir.string(), "--release",
                   std::to_string(number)});
        return dir;
    }

    // The operator's switch: a new link renamed over the old one, and a
    // reload, which serves files and checksums of the release together.
    void publish(const fs::path& release)
    {
        const fs::path next = site.path() / "current.next";
        fs::remove(next);
        fs::create_directory_symlink(release, next);
        fs::rename(next, current());
        server->reload();
    }

    // A player who has never run the loader.
    void newPlayer()
    {
        fs::remove_all(workDir());
        fs::remove(record());
    }

    // What the stand-in runtime noted, once it has: one line per start.
    std::string launched() const
    {
        waitUntil([this] { return readFile(record()).ends_with("\n"); }, 60s);
        return readFile(record());
    }

    std::map<std::string, std::string> withWaits(const std::string& seconds) const
    {
        std::map<std::string, std::string> env = environment();
        env["MIREVAULT_RETRY_WAIT_SECONDS"] = seconds;
        return env;
    }

    // The record of releases as the loader keeps it, one "URL:N" each.
    std::string recorded() const { return readFile(workDir() / "releases.json"); }
    std::string recordOf(const std::string& name, int release) const
    {
        return "\"" + server->url(name) + "\":" + std::to_string(release);
    }
    void expectRecords(const std::vector<std::string>& names, int release) const
    {
        for (const std::string& name : names)
            EXPECT_NE(recorded().find(recordOf(name, release)), std::string::npos) << name << "\n" << recorded();
    }
    void expectNoRecordOf(int release) const
    {
        const std::string text = recorded();
        const std::string releases = text.substr(std::min(text.find("\"releases\""), text.size()));
        for (const char* after : {",", "}"})
            EXPECT_EQ(releases.find("\":" + std::to_string(release) + after), std::string::npos) << text;
    }

    static std::string gaveUp(const std::string& releases)
    {
        return "  -> Error, the server still announces files of releases " + releases +
               ": a release is being published. Nothing was installed.\n";
    }
};

// The operator publishes release 2 right after the loader has fetched one
// file of release 1, or two. The next file's bytes are release 2's: it is
// not installed, and the run checks every file again and installs all of
// release 2, or, with no waiting allowed, says a release is being
// published. Either way the files it installed and their records are one
// release's, and what starts is one release.
TEST_F(ReleaseDuringRun, APublishBetweenTwoFilesGivesOneReleaseOrTheDialog)
{
    const fs::path first = makeRelease(1, {"launcher 1", "data 1", "runtime 1"});
    const fs::path second = makeRelease(2, {"launcher 2", "data 2", "runtime 2"});
    const std::vector<std::string> names{kJar, kData, kRuntime};

    struct Case {
        std::size_t fetched; // files of release 1 fetched when it is published
        const char* waits;   // MIREVAULT_RETRY_WAIT_SECONDS
    } cases[] = {{1, "60"}, {2, "60"}, {1, "0"}, {2, "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fetched) + " fetched, waits " + c.waits);
        newPlayer();
        publish(first);
        const std::string last = names[c.fetched - 1];
        const std::string next = names[c.fetched];
        std::map<std::string, std::string> env = withWaits(c.waits);
        env["LD_PRELOAD"] = MIREVAULT_PAUSE_SHIM;
        env["MIREVAULT_PAUSE_AT_LINE"] = last + "' from '" + server->url(last) + "' successfully downloaded!";
        RunningProcess run({loader.string()}, env, data.path() / "output");
        ASSERT_TRUE(run.waitUntilStopped(120s)) << log();
        publish(second);
        run.resume();

        const std::string changed = "  -> The file at '" + server->url(next) +
                                    "' is now of another release than release 1: a release is being published; "
                                    "checking again in ";
        if (std::string(c.waits) != "0") {
            EXPECT_EQ(run.wait(120s), 0) << log();
            EXPECT_NE(log().find(changed), std::string::npos) << log();
            EXPECT_EQ(launched(), "runtime 2, launcher 2, data 2\n") << log();
            expectRecords({"Loader.exe", kJar, kData, kRuntime}, 2);
            expectNoRecordOf(1);
            continue;
        }
        // The dialog waits for the player; the test ends the run there.
        run.wait(120s, [&] { return log().find(gaveUp("1 and 2")) != std::string::npos; });
        EXPECT_NE(log().find(gaveUp("1 and 2")), std::string::npos) << log();
        EXPECT_FALSE(fs::exists(record())) << "started: " << readFile(record());
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            if (i < c.fetched)
                EXPECT_EQ(readFile(installed(names[i])), readFile(first / names[i]));
            else
                EXPECT_FALSE(fs::exists(installed(names[i]))) << "a file of release 2 beside release 1's";
            EXPECT_FALSE(fs::exists(installed(names[i]).string() + ".part"));
        }
        expectRecords({"Loader.exe", last}, 1);
        expectNoRecordOf(2);

        // The next run finds release 2 whole and installs all of it.
        EXPECT_EQ(runLoader({}, {{"MIREVAULT_RETRY_WAIT_SECONDS", "60"}}).status, 0) << log();
        EXPECT_EQ(launched(), "runtime 2, launcher 2, data 2\n") << log();
        expectRecords({"Loader.exe", kJar, kData, kRuntime}, 2);
    }
}

// Records of two releases, as a release that left files unchanged or an
// older loader leaves them, are made one before the game starts: a file
// current by checksum against the release's statement is that release's.
// Records that cannot be made one keep the game from starting.
TEST_F(ReleaseDuringRun, RecordsOfTwoReleasesAreMadeOneBeforeTheGameStarts)
{
    publish(makeRelease(1, {"launcher 1", "data 1", "runtime 1"}));
    ASSERT_EQ(runLoader().status, 0) << log();
    ASSERT_EQ(launched(), "runtime 1, launcher 1, data 1\n") << log();
    expectRecords({"Loader.exe", kJar, kData, kRuntime}, 1);

    // Release 2 changes the runtime only; the launcher and the data file
    // are signed anew with its number.
    publish(makeRelease(2, {"launcher 1", "data 1", "runtime 2"}));
    fs::remove(record());
    std::size_t before = log().size();
    ASSERT_EQ(runLoader().status, 0) << log();
    EXPECT_EQ(launched(), "runtime 2, launcher 1, data 1\n") << log();
    EXPECT_EQ(log().find("Downloading file '" + installed(kJar).string() + "'", before), std::string::npos)
        << "the unchanged launcher is not fetched again\n"
        << log().substr(before);
    expectRecords({"Loader.exe", kJar, kData, kRuntime}, 2);
    expectNoRecordOf(1);

    // What a loader that took each file on its own left behind.
    const std::string leftover = R"({"format":1,"releases":{")" + server->url(kJar) + R"(":1,")" +
                                 server->url(kData) + R"(":2,")" + server->url(kRuntime) + R"(":2}})";
    writeFile(workDir() / "releases.json", leftover);
    fs::remove(record());
    before = log().size();
    ASSERT_EQ(runLoader().status, 0) << log();
    EXPECT_EQ(launched(), "runtime 2, launcher 1, data 1\n") << log();
    EXPECT_EQ(log().find("Downloading file '", before), std::string::npos) << log().substr(before);
    expectRecords({"Loader.exe", kJar, kData, kRuntime}, 2);
    expectNoRecordOf(1);

    // A launcher recorded as a later release than the one served (one
    // withdrawn after it was installed): no statement lowers that record,
    // so the records stay two releases' and the game does not start.
    writeFile(workDir() / "releases.json",
              R"({"format":1,"releases":{")" + server->url(kJar) + R"(":3,")" + server->url(kData) + R"(":2,")" +
                  server->url(kRuntime) + R"(":2}})");
    fs::remove(record());
    before = log().size();
    runLoader(gaveUp("2 and 3"), {{"MIREVAULT_RETRY_WAIT_SECONDS", "2"}});
    EXPECT_NE(log().find("  -> The records of the installed files name releases 2 and 3: a release is being "
                         "published; checking again in ",
                         before),
              std::string::npos)
        << log().substr(before);
    EXPECT_NE(log().find(gaveUp("2 and 3"), before), std::string::npos) << log().substr(before);
    EXPECT_FALSE(fs::exists(record())) << "started: " << readFile(record());
}

} // namespace
