// The loader through the edge cache of larger deployments (scripts/edge-cache
// in front of the deployment's nginx): what the edge keeps answers players
// without the origin, with the origin's checksums and signatures, and a
// rollout while loaders run never shows an error and never installs a file
// of neither release.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <thread>

#include "distribution.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kScripts = std::string(MIREVAULT_SOURCE_DIR) + "/scripts/";
const std::string kArchive = "java8-windows-x86-64.zip";
constexpr std::size_t kSlice = 1024 * 1024;
// The archive spans ten slices: more than a held loader's socket buffers
// take, so a rollout in the middle of its download always meets slices the
// edge has yet to fetch.
constexpr std::size_t kRuntimeBytes = 10 * kSlice;

void runScript(const std::vector<std::string>& argv)
{
    ProcessResult result = runProcess(argv, {}, 120s);
    ASSERT_EQ(result.status, 0) << argv[0] << "\n" << result.out << result.err;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits for the condition, polling; false when the time ran out.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string randomBytes(std::size_t size)
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(size, '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
}

// Every regular file under root by its relative path, with its bytes.
std::map<std::string, std::string> treeOf(const fs::path& root)
{
    std::map<std::string, std::string> files;
    std::error_code err;
    for (auto it = fs::recursive_directory_iterator(root, err); !err && it != fs::recursive_directory_iterator();
         it.increment(err))
        if (it->is_regular_file())
            files[fs::relative(it->path(), root).string()] = readFile(it->path());
    return files;
}

// One release as the operator publishes it: its own folder, signed.
struct Release {
    std::string name;
    fs::path dir;
    std::string jar;
    std::string archive;
    std::map<std::string, std::string> runtime; // the archive's entries
};

// A player's machine: a work directory of its own.
struct Player {
    TempDir data;
    fs::path workDir() const { return data.path() / "Mirevault"; }
    fs::path jar() const { return workDir() / "loader/Launcher.jar"; }
    fs::path archive() const { return workDir() / "loader" / kArchive; }
    fs::path runtime() const { return workDir() / "loader/java8-windows-x86-64"; }
    fs::path record() const { return data.path() / "launch"; }
    std::string log() const { return readFile(workDir() / "loader-log.txt"); }
};

// One run of the loader, started beside the test.
struct LoaderRun {
    Player& player;
    std::size_t logBefore;
    std::unique_ptr<RunningProcess> process;
    std::string log() const { return player.log().substr(std::min(logBefore, player.log().size())); }
};

struct Fetched {
    long status = 0;
    std::string body;
    std::string headers;
};

// A request of the test's own to the edge, with the test authority.
Fetched fetch(const std::string& url, const std::string& range, bool head)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    Fetched result;
    auto collect = +[](char* data, size_t size, size_t n, void* sink) {
        static_cast<std::string*>(sink)->append(data, size * n);
        return size * n;
    };
    const std::string ca = (testCertificates() / "ca.pem").string();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, head ? 1L : 0L);
    if (!range.empty())
        curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &result.headers);
    if (curl_easy_perform(curl.get()) == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

// The deployment: the origin serving the release that a link names, the
// edge in front of it, two signed releases of the game.
class EdgeDeployment : public testing::Test {
protected:
    TempDir site;
    TempDir keys;
    Release releaseA;
    Release releaseB;
    std::unique_ptr<DistributionServer> origin;
    std::unique_ptr<EdgeCache> edge;

    // Slices the edge keeps for a few seconds, so that a release left to
    // expire (not purged) reaches the players within the test.
    static constexpr const char* kValidity = "5s";

    void SetUp() override
    {
        runScript({kScripts + "make-signing-key", keys.path().string()});
        releaseA.name = "old";
        releaseB.name = "new";
        releaseA.dir = site.path() / "releases" / releaseA.name;
        makeGameContent(releaseA.dir, kRuntimeBytes);
        // The new release: another runtime and a launcher that differs too.
        releaseB.dir = site.path() / "releases" / releaseB.name;
        fs::copy(releaseA.dir, releaseB.dir);
        writeFile(site.path() / "new/lib/modules", randomBytes(kRuntimeBytes));
        writeFile(site.path() / "new/release.txt", "the new release\n");
        runScript({"sh", "-c", "cd \"$1\" && zip -q \"$2\" lib/modules && zip -q \"$3\" release.txt", "sh",
                   (site.path() / "new").string(), (releaseB.dir / kArchive).string(),
                   (releaseB.dir / "Launcher.jar").string()});
        describe(releaseA);
        describe(releaseB);
        sign(releaseA);
        sign(releaseB);
        ASSERT_NE(releaseA.jar, releaseB.jar);
        ASSERT_NE(releaseA.archive, releaseB.archive);

        fs::create_directory_symlink(releaseA.dir, current());
        origin = std::make_unique<DistributionServer>(current());
        edge = std::make_unique<EdgeCache>(*origin, std::map<std::string, std::string>{{"EDGE_CACHE_VALID", kValidity}});
    }

    void TearDown() override
    {
        edge.reset();
        origin.reset();
    }

    fs::path current() const { return site.path() / "current"; }

    void describe(Release& release)
    {
        release.jar = readFile(release.dir / "Launcher.jar");
        release.archive = readFile(release.dir / kArchive);
        fs::path unpacked = site.path() / "unpacked" / release.name;
        fs::create_directories(unpacked);
        runScript({"unzip", "-q", (release.dir / kArchive).string(), "-d", unpacked.string()});
        release.runtime = treeOf(unpacked);
    }

    void sign(const Release& release)
    {
        runScript({kScripts + "sign-release", (keys.path() / "update-key.pem").string(), release.dir.string()});
    }

    // The operator's rollout on the origin: the link is pointed at the
    // release's folder (a new link renamed over the old one) and the origin
    // reloaded, which switches files and checksums together.
    void publish(const Release& release)
    {
        fs::path next = site.path() / "current.next";
        fs::remove(next);
        fs::create_directory_symlink(release.dir, next);
        fs::rename(next, current());
        origin->reload();
    }

    // Which release the bytes are; empty when neither.
    std::string releaseOf(const std::string& bytes, std::string Release::*file) const
    {
        for (const Release* release : {&releaseA, &releaseB})
            if (release->*file == bytes)
                return release->name;
        return {};
    }
};

// The deployment with a loader built for the edge and the update key: every
// file it takes must carry the key's signature, through the edge.
class EdgeLoader : public EdgeDeployment {
protected:
    TempDir install;
    fs::path loader;

    void SetUp() override
    {
        EdgeDeployment::SetUp();
        if (HasFatalFailure())
            return;
        fs::path built = buildLoaderVariant(configFor(*edge), install.path() / "variant",
                                            (keys.path() / "update-key.pub.pem").string());
        loader = install.path() / "MirevaultLoader";
        fs::copy_file(built, loader);
        // The loader is current in both releases.
        for (const Release* release : {&releaseA, &releaseB}) {
            fs::copy_file(built, release->dir / "Loader.exe");
            sign(*release);
        }
        origin->reload();
    }

    std::unique_ptr<LoaderRun> start(Player& player, const std::map<std::string, std::string>& pause = {})
    {
        std::map<std::string, std::string> env = {{"XDG_DATA_HOME", player.data.path().string()},
                                                  {"QT_QPA_PLATFORM", "offscreen"},
                                                  {"MIREVAULT_LAUNCH_RECORD", player.record().string()},
                                                  {"MIREVAULT_LAUNCHER_NO_WINDOW", "1"}};
        if (!pause.empty()) {
            env.insert(pause.begin(), pause.end());
            env["LD_PRELOAD"] = MIREVAULT_PAUSE_SHIM;
        }
        auto run = std::make_unique<LoaderRun>(LoaderRun{player, player.log().size(), nullptr});
        run->process =
            std::make_unique<RunningProcess>(std::vector<std::string>{loader.string()}, env, player.data.path() / "output");
        return run;
    }

    // Waits for the run's end: it must launch the game and show no error
    // (a dialog would wait for the player: the run is ended there).
    void finish(LoaderRun& run)
    {
        auto errorShown = [&run] { return run.log().find("  -> Error") != std::string::npos; };
        int status = run.process->wait(180s, errorShown);
        EXPECT_FALSE(errorShown()) << run.log();
        EXPECT_EQ(status, 0) << run.log();
        EXPECT_NE(run.log().find("Java app launched successfully.\n"), std::string::npos) << run.log();
        // The launcher itself has run.
        if (status == 0) {
            EXPECT_TRUE(waitUntil([&run] { return fs::exists(run.player.record()); }, 60s)) << run.log();
        }
        fs::remove(run.player.record());
    }

    void runToEnd(Player& player)
    {
        std::unique_ptr<LoaderRun> run = start(player);
        finish(*run);
    }

    // Each installed file is wholly one release's, and the unpacked runtime
    // is wholly the installed archive's; returns which releases they are.
    std::pair<std::string, std::string> expectWholeFiles(const Player& player)
    {
        std::string jar = releaseOf(readFile(player.jar()), &Release::jar);
        std::string archive = releaseOf(readFile(player.archive()), &Release::archive);
        EXPECT_NE(jar, "") << "the installed launcher is missing or neither release's\n" << player.log();
        EXPECT_NE(archive, "") << "the installed archive is missing or neither release's\n" << player.log();
        const Release& unpacked = archive == releaseA.name ? releaseA : releaseB;
        EXPECT_TRUE(treeOf(player.runtime()) == unpacked.runtime)
            << "the unpacked runtime is not wholly the " << unpacked.name << " archive's\n" << player.log();
        return {jar, archive};
    }

    // Lines of the origin's access log after the first `before` bytes in
    // which it sent a file's bytes (not a 304).
    static std::size_t bytesSent(const std::string& log, std::size_t before)
    {
        return count(log.substr(before), "\" 200 ") + count(log.substr(before), "\" 206 ");
    }
};

TEST_F(EdgeDeployment, HeadsAndRangesAreAnsweredFromTheCacheWithTheOriginsHeaders)
{
    const std::string checksum = sha256Hex(releaseA.archive);
    const std::string size = std::to_string(releaseA.archive.size());
    ASSERT_EQ(fetch(edge->url(kArchive), "", false).body, releaseA.archive);
    const std::size_t originBefore = origin->accessLog().size();

    struct Case {
        const char* what;
        std::string range;
        long status;
        std::size_t from;
        std::size_t length;
    } cases[] = {
        {"the whole file", "", 200, 0, releaseA.archive.size()},
        {"across a slice boundary", "1048000-1049999", 206, 1048000, 2000},
        {"from a byte to the end", "5000000-", 206, 5000000, releaseA.archive.size() - 5000000},
        {"the last bytes", "-1000", 206, releaseA.archive.size() - 1000, 1000},
        {"the first byte", "0-0", 206, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fetched got = fetch(edge->url(kArchive), c.range, false);
        EXPECT_EQ(got.status, c.status) << got.headers;
        EXPECT_TRUE(got.body == releaseA.archive.substr(c.from, c.length));
        EXPECT_NE(got.headers.find("X-Checksum-SHA256: " + checksum + "\r\n"), std::string::npos) << got.headers;
        EXPECT_NE(got.headers.find("X-Signature-Ed25519: "), std::string::npos) << got.headers;
        if (c.status == 206) {
            EXPECT_NE(got.headers.find("Content-Range: bytes " + std::to_string(c.from) + "-" +
                                       std::to_string(c.from + c.length - 1) + "/" + size + "\r\n"),
                      std::string::npos)
                << got.headers;
        }
    }
    // A HEAD gives the whole length and the same headers, without a body.
    Fetched head = fetch(edge->url(kArchive), "", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.headers.find("Content-Length: " + size + "\r\n"), std::string::npos) << head.headers;
    EXPECT_NE(head.headers.find("X-Checksum-SHA256: " + checksum + "\r\n"), std::string::npos) << head.headers;
    EXPECT_NE(head.headers.find("X-Signature-Ed25519: "), std::string::npos) << head.headers;
    EXPECT_EQ(head.body, "");
    // None of it cost the origin a byte (a slice whose validity ran out is
    // asked for again with If-None-Match and answered 304).
    EXPECT_EQ(count(origin->accessLog().substr(originBefore), "\" 20"), 0u) << origin->accessLog();
}

TEST_F(EdgeDeployment, TheArchiveIsFetchedFromTheOriginInSlices)
{
    ASSERT_EQ(fetch(edge->url(kArchive), "", false).body, releaseA.archive);
    const std::string log = origin->accessLog();
    const std::size_t slices = (releaseA.archive.size() + kSlice - 1) / kSlice;
    EXPECT_EQ(count(log, "\"GET /" + kArchive + " HTTP/1.1\" 206 " + std::to_string(kSlice) + " "), slices - 1) << log;
    EXPECT_EQ(count(log, "\"GET /" + kArchive + " HTTP/1.1\" 206 "), slices) << log;
}

TEST_F(EdgeLoader, ColdRunFillsTheEdgeAndLaterRunsAreAnsweredByIt)
{
    Player first;
    runToEnd(first);
    std::string log = first.log();
    EXPECT_EQ(count(log, "successfully downloaded!"), 2u) << log;
    EXPECT_EQ(expectWholeFiles(first), std::make_pair(releaseA.name, releaseA.name));
    EXPECT_GT(bytesSent(origin->accessLog(), 0), 0u);

    // Warm: nothing is downloaded and the origin sends nothing.
    std::size_t originBefore = origin->accessLog().size();
    runToEnd(first);
    std::string warm = first.log().substr(log.size());
    EXPECT_EQ(count(warm, "Downloading file '"), 0u) << warm;
    EXPECT_NE(warm.find("  -> Total size: 0.00 MB.\n"), std::string::npos) << warm;
    EXPECT_EQ(bytesSent(origin->accessLog(), originBefore), 0u) << origin->accessLog();

    // Another player is served wholly by the edge: the bytes and, with them,
    // the checksums and signatures the loader insists on.
    originBefore = origin->accessLog().size();
    const std::size_t edgeBefore = edge->accessLog().size();
    Player second;
    runToEnd(second);
    EXPECT_EQ(count(second.log(), "successfully downloaded!"), 2u) << second.log();
    EXPECT_EQ(expectWholeFiles(second), std::make_pair(releaseA.name, releaseA.name));
    EXPECT_EQ(bytesSent(origin->accessLog(), originBefore), 0u) << origin->accessLog();
    const std::string edgeLog = edge->accessLog().substr(edgeBefore);
    EXPECT_EQ(count(edgeLog, "\"GET /" + kArchive + " HTTP/1.1\" 200 " + std::to_string(releaseA.archive.size())), 1u)
        << edgeLog;
}

// Players start while the operator rolls the new release out: the origin is
// switched and reloaded, and the edge purged or left to expire. The moment
// is exact: the first loader stops itself there (a preloaded shim) until the
// rollout is done. Each file is checked on its own by this protocol, so a
// run that straddles the rollout may keep the old launcher beside the new
// runtime; what it must never do is show an error, install a file of
// neither release, or unpack a runtime other than its archive's. Once the
// edge serves the new release, the next run installs it wholly.
TEST_F(EdgeLoader, LoadersRunningThroughARolloutInstallWholeFilesOfEitherRelease)
{
    struct Moment {
        const char* what;
        std::map<std::string, std::string> pause;
        bool purge;     // the operator purges the edge, else it lets it expire
        int alongside;  // loaders started with the first, running through the rollout
        bool cut;       // the first loader's download is cut where the releases meet
    } moments[] = {
        {"after the checks, before any download", {{"MIREVAULT_PAUSE_AT_LINE", "  -> Total size: "}}, true, 1, false},
        // A loader already fetching the archive alongside would fill the edge
        // with the old slices that the stopped one has yet to receive.
        {"during the archive's download", {{"MIREVAULT_PAUSE_AT_FILE", kArchive + ".part"}}, true, 0, true},
        {"during the archive's download, the edge left to expire", {{"MIREVAULT_PAUSE_AT_FILE", kArchive + ".part"}},
         false, 0, true},
    };
    const std::string changed = "  -> The file at '" + edge->url(kArchive) + "' changed on the server; checking it again.";
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        publish(releaseA);
        edge->purge();

        std::vector<std::unique_ptr<Player>> players;
        std::vector<std::unique_ptr<LoaderRun>> runs;
        auto startPlayer = [&](const std::map<std::string, std::string>& pause = {}) {
            players.push_back(std::make_unique<Player>());
            runs.push_back(start(*players.back(), pause));
        };
        startPlayer(moment.pause);
        for (int i = 0; i < moment.alongside; ++i)
            startPlayer();
        ASSERT_TRUE(runs.front()->process->waitUntilStopped(120s)) << players.front()->log();

        publish(releaseB);
        if (moment.purge)
            edge->purge();
        runs.front()->process->resume();
        startPlayer(); // a player who starts right after the rollout
        for (auto& run : runs)
            finish(*run);
        for (auto& player : players)
            expectWholeFiles(*player);
        // The stopped loader had the old release's checksum and met the new
        // release's bytes: it noticed, asked again and took the new archive.
        const std::string held = players.front()->log();
        EXPECT_NE(held.find(changed), std::string::npos) << held;
        EXPECT_EQ(expectWholeFiles(*players.front()).second, releaseB.name);
        if (moment.cut) {
            // nginx ended the old copy where the new slices began; the
            // loader came back for the rest.
            EXPECT_NE(held.find("  -> Connection trouble with '" + edge->url(kArchive) + "'"), std::string::npos)
                << held;
            EXPECT_NE(held.find("  -> Resuming '" + players.front()->archive().string() + "' at byte "),
                      std::string::npos)
                << held;
        }

        // Once the edge has the new release, every install becomes it.
        edge->purge();
        for (auto& player : players) {
            runToEnd(*player);
            EXPECT_EQ(expectWholeFiles(*player), std::make_pair(releaseB.name, releaseB.name));
        }
    }
    std::cout << "nginx cut " << count(edge->errorLog(), "etag mismatch in slice response")
              << " responses that would have joined slices of two releases\n";
}

} // namespace
