#include "update/pipeline.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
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

// Checks the loader and every selected file until the files whose
// statements a pinned key signed all name one release, asking again with
// the retry policy's waits while they do not: a release being published
// is soon whole. False when a check failed, or the releases never came
// together; either was shown and logged.
bool checkOneRelease(StatusPanel& panel, HttpClient& client, const Config& config, const KnownDigests& known,
                     std::vector<DownloadResult>& results, std::int64_t& total)
{
    const std::vector<UpdateKey> keys = pinnedUpdateKeys();
    Backoff backoff(client.retryPolicy());
    std::map<std::string, std::string> selection;
    for (bool first = true;; first = false) {
        RemoteCopy loader;
        if (!doLoaderUpdate(panel, client, config.LoaderURL, known, &loader))
            return false;
        if (first)
            selection = selectFiles(config.Files, getWorkDir());
        results.clear();
        total = 0;
        if (!checkFiles(panel, client, selection, known, results, total))
            return false;
        std::vector<AnnouncedFile> files{{config.LoaderURL, loader}};
        for (const DownloadResult& result : results)
            files.push_back({result.URL, result.Remote});
        const std::set<std::uint64_t> releases = announcedReleases(
            keys, files, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        if (releases.size() <= 1)
            return true;
        std::optional<std::chrono::milliseconds> wait = backoff.nextWait(false, std::nullopt);
        if (!wait) {
            panel.showErrorDialog(mixedReleasesMessage(releases));
            logLine(mixedReleasesLogLine(releases));
            return false;
        }
        logf("  -> The server announces files of releases {} at once: a release is being published; checking "
             "again in {:.1f} s.",
             releaseListText(releases), static_cast<double>(wait->count()) / 1000.0);
        std::this_thread::sleep_for(*wait);
    }
}

// An archive's entries are unpacked while it arrives, from the bytes the
// download verifies; the extraction afterwards uses what was done.
using AheadByPath = std::map<std::string, std::unique_ptr<UnpackAhead>>;

bool downloadAll(StatusPanel& panel, HttpClient& client, const std::vector<DownloadResult>& results,
                 const std::string& totalText, AheadByPath& ahead)
{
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
        std::int64_t written = downloadFile(panel, client, result.URL, result.Path, offset, totalText,
                                            result.Checksum, result.Remote, unpacking);
        if (written < 0)
            return false;
        offset += written;
    }
    return true;
}

// Unpacks every archive; the directory of the last one, or nullopt when a
// file held by another program stopped it and was reported.
std::optional<std::string> unpackAll(StatusPanel& panel, const std::vector<DownloadResult>& results,
                                     AheadByPath& ahead)
{
    std::string javaDir;
    for (const DownloadResult& result : results) {
        std::string target = archiveTarget(result.Path);
        if (target.empty())
            continue;
        auto found = ahead.find(result.Path);
        if (std::optional<HeldFile> held =
                unpackZip(result.Path, target, found == ahead.end() ? AheadEntries{} : found->second->finish())) {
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

void runSteps(StatusPanel& panel)
{
    // The window comes up first. Meanwhile the files the checks will hash
    // are read, so an unchanged install costs no time after the pause.
    const auto resume = std::chrono::steady_clock::now() + kStartPause;
    KnownDigests known = hashAhead(filesToCheck(), resume);
    std::this_thread::sleep_until(resume);

    Config config = readConfig();
    HttpClient client(extraCertificateAuthority());
    client.setTimeLimit(kCheckTimeLimit);
    const RetryPolicy policy = playerRetryPolicy();
    client.setRetryPolicy(policy);
    client.setStallLimit(policy.stallLimit);
    std::vector<DownloadResult> results;
    std::int64_t total = 0;
    if (!checkOneRelease(panel, client, config, known, results, total))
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
    if (!downloadAll(panel, client, results, totalText, ahead))
        return;

    enterStage(panel, Stage::Verifying);
    std::optional<std::string> javaDir = unpackAll(panel, results, ahead);
    if (!javaDir)
        return;
    launchJava(panel, results, *javaDir);
}

} // namespace

void runPipeline(StatusPanel& panel)
{
    // A failure the player can put right, raised deep in a step, ends the
    // steps where it was met; its line is logged, the dialog tells it.
    try {
        runSteps(panel);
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
