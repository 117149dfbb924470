#include "update/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "app/log.h"
#include "assets/embedded.h"
#include "files/held_file.h"
#include "files/player_failure.h"
#include "files/self_update.h"
#include "files/unpack_ahead.h"
#include "files/unzip.h"
#include "files/work_dir.h"
#include "platform/platform.h"
#include "update/accepted_releases.h"
#include "update/config.h"
#include "update/disk_space.h"
#include "update/download.h"
#include "update/freshness.h"
#include "update/hash_ahead.h"
#include "update/http_client.h"
#include "update/java_launch.h"
#include "update/one_release.h"
#include "update/retry.h"
#include "update/update_key.h"

namespace {

constexpr std::chrono::milliseconds kCheckTimeLimit{5000};
constexpr std::int64_t kAheadBudgetFactor = 8;

// The window shows for this long before the first request. Only the
// benchmark's pause-free build takes it away, to measure the work alone.
#ifdef MIREVAULT_BENCH_NO_PAUSE
constexpr std::chrono::seconds kStartPause{0};
#else
constexpr std::chrono::seconds kStartPause{1};
#endif

std::string extraCertificateAuthority()
{
    std::span<const unsigned char> pem = findEmbedded("tls", "extra-ca.pem");
    return std::string(pem.begin(), pem.end());
}

// The loader itself and the files the checks will look at. A broken
// configuration gives nothing to hash: its failure belongs to the reading
// after the pause, in its place in the log.
std::vector<std::string> filesToCheck()
{
    std::span<const unsigned char> document = findEmbedded("config", "config/config.json");
    std::string error;
    std::optional<Config> config = tryParseConfig(std::string(document.begin(), document.end()), error);
    if (!config)
        return {};
    std::vector<std::string> paths;
    std::error_code err;
    std::string running = platform::executablePath(err);
    if (!err)
        paths.push_back(running);
    for (const auto& [url, path] : filesOfThisArchitecture(config->Files, getWorkDir()))
        paths.push_back(path);
    return paths;
}

// Checks every selected file; false when a check failed and was reported.
bool checkFiles(StatusPanel& panel, HttpClient& client, const std::map<std::string, std::string>& selection,
                const KnownDigests& known, std::vector<DownloadResult>& results, std::int64_t& total)
{
    for (const auto& [url, path] : selection) {
        if (url.empty() || path.empty())
            continue;
        logf("  -> Checking difference size '{}' url, path {}", url, path);
        FreshnessResult check = getFileSize(panel, client, url, path, known);
        if (check.failed())
            return false;
        results.push_back({url, path, check.current, check.checksum, check.remote});
        // Sizes come from the server: their sum is held at the largest count.
        if (!check.current)
            total = check.bytes > std::numeric_limits<std::int64_t>::max() - total
                        ? std::numeric_limits<std::int64_t>::max()
                        : total + check.bytes;
    }
    return true;
}

// Files of two releases met in one pass: the numbers, and what the log
// says of them.
struct MixedReleases {
    std::set<std::uint64_t> releases;
    std::string what;
};

// What the run keeps from one pass to the next. A pass checks every file,
// fetches what differs, unpacks and launches. With pinned keys it installs
// the files of one release only, and it is made again, after the retry
// policy's wait, when it meets another: files of two releases announced at
// once, a file that turned out to be of another release than the checks
// settled on, or installed files whose records name different releases.
// A release being published is soon whole.
struct Run {
    StatusPanel& panel;
    HttpClient& client;
    const Config& config;
    const KnownDigests& known;
    std::vector<UpdateKey> keys; // none: no release numbers, every file on its own
    std::optional<std::map<std::string, std::string>> selection; // made by the first pass
    Backoff waits; // all passes together
    std::optional<MixedReleases> again; // set by a pass that met two releases
};

StatementTime statementNow()
{
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A file found current whose statement names the run's release is that
// release's file, whatever release installed it (a release that leaves a
// file unchanged signs it anew): its record is raised to say so, before
// anything is fetched. Then a run that ends early leaves no record lower
// than its file is, and one that gets through leaves every record at one
// release.
void recordCurrentFiles(const Run& run, const std::vector<AnnouncedFile>& current, std::uint64_t release)
{
    AcceptedReleases raised;
    const StatementTime now = statementNow();
    for (const AnnouncedFile& file : current)
        if (announcedRelease(run.keys, file, now) == release)
            raised[file.url] = release;
    if (raised.empty())
        return;
    const std::string path = acceptedReleasesPath(getWorkDir());
    std::error_code err;
    if (!recordAcceptedReleases(path, raised, err))
        fatalf("  -> Error writing '{}': {}", path, err.message());
}

// Checks the loader and every selected file. False when a check failed,
// which was shown and logged, or when the files whose statements a pinned
// key signed name more than one release (run.again says which). Otherwise
// release is the one they name: the run's, which every download is held
// to; 0 when none does.
bool checkOneRelease(Run& run, std::vector<DownloadResult>& results, std::int64_t& total, std::uint64_t& release)
{
    RemoteCopy loader;
    if (!doLoaderUpdate(run.panel, run.client, run.config.LoaderURL, run.known, &loader))
        return false;
    if (!run.selection)
        run.selection = selectFiles(run.config.Files, getWorkDir());
    results.clear();
    total = 0;
    if (!checkFiles(run.panel, run.client, *run.selection, run.known, results, total))
        return false;
    std::vector<AnnouncedFile> files{{run.config.LoaderURL, loader}};
    for (const DownloadResult& result : results)
        files.push_back({result.URL, result.Remote});
    const std::set<std::uint64_t> releases = announcedReleases(run.keys, files, statementNow());
    if (releases.size() > 1) {
        run.again = MixedReleases{
            releases, fmt::format("The server announces files of releases {} at once", releaseListText(releases))};
        return false;
    }
    release = releases.empty() ? 0 : *releases.begin();
    if (release != 0) {
        std::vector<AnnouncedFile> current{files.front()}; // the loader is, or it would have handed over
        for (const DownloadResult& result : results)
            if (result.Downloaded)
                current.push_back({result.URL, result.Remote});
        recordCurrentFiles(run, current, release);
    }
    return true;
}

// A file fetched as of the run's release turned out to be of another: the
// run's release and the one the server names for the file now, for the
// log and, when the waiting is spent, the dialog. When the server cannot
// be asked, that is shown and logged instead, and the run ends.
void releaseChanged(Run& run, const DownloadResult& result, std::uint64_t release)
{
    run.client.setTimeLimit(kCheckTimeLimit);
    std::optional<RemoteCopy> remote = askServer(run.panel, run.client, result.URL, result.Path);
    if (!remote)
        return;
    std::set<std::uint64_t> releases{release};
    if (std::optional<std::uint64_t> now = announcedRelease(run.keys, {result.URL, *remote}, statementNow()))
        releases.insert(*now);
    run.again = MixedReleases{
        releases, fmt::format("The file at '{}' is now of another release than release {}", result.URL, release)};
}

// With pinned keys the game is started only from files whose records name
// one release. False, with run.again set, when they name several.
bool recordsAgree(Run& run, const std::vector<DownloadResult>& results)
{
    if (run.keys.empty())
        return true;
    std::vector<std::string> urls;
    for (const DownloadResult& result : results)
        urls.push_back(result.URL);
    const std::set<std::uint64_t> named =
        recordedReleases(readAcceptedReleases(acceptedReleasesPath(getWorkDir())), urls);
    if (named.size() <= 1)
        return true;
    run.again = MixedReleases{
        named, fmt::format("The records of the installed files name releases {}", releaseListText(named))};
    return false;
}

// An archive's entries are unpacked while it arrives, from the bytes the
// download verifies; the extraction afterwards uses what was done.
using AheadByPath = std::map<std::string, std::unique_ptr<UnpackAhead>>;
// An archive fetched in this run is unpacked from the handle its download
// verified it through, never looked up by its name again.
using VerifiedByPath = std::map<std::string, platform::File>;

// Fetches every file that differs, each held to the run's release. False
// when a download failed, which was shown and logged, or when a file
// turned out to be of another release (run.again says so).
bool downloadAll(Run& run, const std::vector<DownloadResult>& results, const std::string& totalText,
                 AheadByPath& ahead, VerifiedByPath& verified, std::uint64_t release)
{
    StatusPanel& panel = run.panel;
    HttpClient& client = run.client;
    std::int64_t offset = 0;
    for (const DownloadResult& result : results) {
        if (result.Downloaded)
            continue;
        UnpackAhead* unpacking = nullptr;
        // What it may write: well above what a runtime inflates to (about three
        // times its archive), far below what a deflate bomb would.
        const std::int64_t size = std::max<std::int64_t>(result.Remote.size, 0);
        const std::int64_t budget = size > std::numeric_limits<std::int64_t>::max() / kAheadBudgetFactor
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : size * kAheadBudgetFactor;
        if (std::string target = archiveTarget(result.Path); !target.empty() && budget > 0)
            unpacking = (ahead[result.Path] = std::make_unique<UnpackAhead>(aheadFolder(target), budget)).get();
        platform::File installed;
        std::int64_t written = downloadFile(panel, client, result.URL, result.Path, offset, totalText,
                                            result.Checksum, result.Remote, unpacking, {}, release,
                                            archiveTarget(result.Path).empty() ? nullptr : &installed);
        if (written == kReleaseChanged) {
            releaseChanged(run, result, release);
            return false;
        }
        if (written < 0)
            return false;
        if (installed.isOpen())
            verified[result.Path] = std::move(installed);
        offset += written;
    }
    return true;
}

// Unpacks every archive; the directory of the last one, or nullopt when a
// file held by another program stopped it and was reported.
std::optional<std::string> unpackAll(StatusPanel& panel, const std::vector<DownloadResult>& results,
                                     AheadByPath& ahead, VerifiedByPath& verified)
{
    std::string javaDir;
    for (const DownloadResult& result : results) {
        std::string target = archiveTarget(result.Path);
        if (target.empty())
            continue;
        auto found = ahead.find(result.Path);
        AheadEntries entries = found == ahead.end() ? AheadEntries{} : found->second->finish();
        auto handle = verified.find(result.Path);
        std::optional<HeldFile> held =
            handle == verified.end() ? unpackZip(result.Path, target, std::move(entries))
                                     : unpackZip(handle->second, result.Path, target, std::move(entries));
        if (held) {
            reportHeldFile(panel, *held);
            return std::nullopt;
        }
        javaDir = target;
    }
    return javaDir;
}

// What the files still to fetch take on the work folder's volume.
SpaceNeed spaceForDownloads(const std::vector<DownloadResult>& results)
{
    std::vector<PlannedFetch> fetches;
    for (const DownloadResult& result : results)
        if (!result.Downloaded)
            fetches.push_back({result.Path, result.Remote.size});
    return spaceNeeded(fetches);
}

} // namespace

std::string archiveTarget(const std::string& path)
{
    constexpr std::string_view kSuffix = ".zip";
    if (path.size() < kSuffix.size() || !path.ends_with(kSuffix))
        return {};
    return path.substr(0, path.size() - kSuffix.size());
}

namespace {

// One pass of the run, to the launch. It returns when a failure was shown,
// when there is nothing to launch, or with run.again set.
void runPass(Run& run)
{
    StatusPanel& panel = run.panel;
    HttpClient& client = run.client;
    client.setTimeLimit(kCheckTimeLimit);
    std::vector<DownloadResult> results;
    std::int64_t total = 0;
    std::uint64_t release = 0;
    if (!checkOneRelease(run, results, total, release))
        return;

    // Told before the first byte, not met half-way as a failed write.
    if (total > 0 && !checkFreeSpace(panel, getWorkDir(), spaceForDownloads(results)))
        return;

    std::string totalText = megabytesText(total);
    if (total > 0) {
        enterStage(panel, Stage::Downloading);
        panel.setText(PanelLabel::Status, "0 MB / " + totalText + " MB");
    }
    panel.resetBar(static_cast<double>(total));
    logf("  -> Total size: {} MB.", totalText);

    client.setTimeLimit(std::chrono::milliseconds::zero()); // a large file takes what it takes
    AheadByPath ahead;
    VerifiedByPath verified;
    if (!downloadAll(run, results, totalText, ahead, verified, release))
        return;

    enterStage(panel, Stage::Verifying);
    std::optional<std::string> javaDir = unpackAll(panel, results, ahead, verified);
    if (!javaDir)
        return;
    // Whatever earlier runs left (one stopped between two files, a loader
    // that took files one by one), the game starts from one release.
    if (!recordsAgree(run, results))
        return;
    launchJava(panel, results, *javaDir);
}

// Passes until one launches, fails, or the releases never come together.
void runPasses(StatusPanel& panel)
{
    // The window comes up first. Meanwhile the files the checks will hash
    // are read, so an unchanged install costs no time after the pause.
    const auto resume = std::chrono::steady_clock::now() + kStartPause;
    KnownDigests known = hashAhead(filesToCheck(), resume);
    std::this_thread::sleep_until(resume);

    Config config = readConfig();
    HttpClient client(extraCertificateAuthority());
    const RetryPolicy policy = playerRetryPolicy();
    client.setRetryPolicy(policy);
    client.setStallLimit(policy.stallLimit);
    Run run{panel, client, config, known, pinnedUpdateKeys(), std::nullopt, Backoff(policy), std::nullopt};
    for (;;) {
        runPass(run);
        if (!run.again)
            return;
        const std::set<std::uint64_t> releases = run.again->releases;
        std::optional<std::chrono::milliseconds> wait = run.waits.nextWait(false, std::nullopt);
        if (!wait) {
            panel.showErrorDialog(mixedReleasesMessage(releases));
            logLine(mixedReleasesLogLine(releases));
            return;
        }
        logf("  -> {}: a release is being published; checking again in {:.1f} s.", run.again->what,
             static_cast<double>(wait->count()) / 1000.0);
        run.again.reset();
        std::this_thread::sleep_for(*wait);
    }
}

} // namespace

void runPipeline(StatusPanel& panel)
{
    // A failure the player can put right, raised deep in a step, ends the
    // steps where it was met; its line is logged, the dialog tells it.
    try {
        runPasses(panel);
    } catch (const PlayerFailure& failure) {
        panel.showErrorDialog(failure.what());
    }
}

void downloadFiles(StatusPanel& panel)
{
    logLine("Downloading files:");
    // Never joined: the process ends with the launch, a dialog or the window.
    std::thread([&panel] { runPipeline(panel); }).detach();
}
