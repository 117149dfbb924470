#include "files/self_update.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/log.h"
#include "files/delete_file.h"
#include "files/held_file.h"
#include "files/own_path.h"
#include "files/partial_name.h"
#include "platform/platform.h"
#include "update/disk_space.h"
#include "update/download.h"
#include "update/freshness.h"

namespace {

// The process that started us may hold its file for a moment longer. A
// bound in time, not in attempts: on Windows each attempt may itself wait
// out a short hold.
constexpr std::chrono::seconds kReleaseWait{5};
constexpr std::chrono::milliseconds kDeleteRetryDelay{100};

std::string runningPath()
{
    std::error_code err;
    std::string path = platform::executablePath(err);
    if (err)
        fatalf("  -> Unable to get running exe path: {}", err.message());
    return path;
}

// deleteFileIfExists, but a file still held by the process that has just
// started us gets a bounded time to be released before the last attempt.
void removeWithRetry(const std::string& path)
{
    const auto giveUp = std::chrono::steady_clock::now() + kReleaseWait;
    while (std::chrono::steady_clock::now() < giveUp) {
        std::error_code err;
        platform::PathInfo info = platform::queryOwnPath(path, err);
        if (err || !info.exists)
            break;
        if (info.type == platform::PathType::Directory ? platform::removeTree(path, err)
                                                       : platform::removePath(path, err)) {
            logf("  -> File '{}' deleted successfully.", path);
            return;
        }
        std::this_thread::sleep_for(kDeleteRetryDelay);
    }
    deleteFileIfExists(path);
}

// Moves the finished copy over the destination, which the process that has
// just started us may still hold for a moment. Held for longer (a loader
// started a second time from the home name), the log names the holder: the
// hand-over runs before there is a window for the dialog, and the loader at
// the home name stays whole.
void replaceWithRetry(const std::string& partial, const std::string& destination)
{
    std::error_code err;
    const auto giveUp = std::chrono::steady_clock::now() + kReleaseWait;
    while (!platform::replaceFile(partial, destination, err)) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            std::error_code ignored;
            platform::removePath(partial, ignored);
            if (std::optional<HeldFile> held = firstHeld({destination}))
                logLine(heldFileLogLine(*held));
            fatalf("  -> Error deleting file '{}': {}", destination, err.message());
        }
        std::this_thread::sleep_for(kDeleteRetryDelay);
    }
}

// A hand-over copy that an earlier run could not finish (a full disk, a
// kill) is of no use to anyone.
void removeLeftoverCopy(const std::string& partial)
{
    std::error_code err;
    if (platform::queryOwnPath(partial, err).exists && platform::removeTree(partial, err))
        logf("  -> File '{}' deleted successfully.", partial);
}

void makeRunnable(const std::string& path)
{
    std::error_code err;
    if (!platform::makeExecutable(path, err))
        fatalf("{}: {}", path, err.message());
}

} // namespace

void doLoaderRestartIfNeeded()
{
    logLine("Checking restart needed:");
    std::string path = runningPath();
    if (isTemporaryCopy(path, platform::kExecutableSuffix)) {
        logLine("  -> Running in temporary binary!");
        std::string home = homeName(path, platform::kExecutableSuffix);
        copyFile(path, home);
        doLoaderLaunch(home);
    }
    removeWithRetry(temporaryName(path, platform::kExecutableSuffix));
    removeLeftoverCopy(partialName(path));
    logLine("  -> Unneeded restarting, go working next!");
}

bool doLoaderUpdate(StatusPanel& panel, HttpClient& client, const std::string& loaderUrl, const KnownDigests& known,
                    RemoteCopy* announced)
{
    logLine("Checking updates for loader:");
    std::string path = runningPath();
    FreshnessResult check = getFileSize(panel, client, loaderUrl, path, known);
    if (check.failed())
        return false;
    if (check.current) {
        if (announced)
            *announced = check.remote;
        logLine("  -> The loader is latest version!");
        return true;
    }
    logf("  -> Loading file from URL: {}", loaderUrl);
    std::string sizeText = megabytesText(check.bytes);
    panel.setText(PanelLabel::Status, "0 MB / " + sizeText + " MB");
    panel.resetBar(static_cast<double>(check.bytes));
    logf("  -> Loader size: {} MB.", sizeText);
    std::string temporary = temporaryName(path, platform::kExecutableSuffix);
    // Told before the first byte, not met half-way as a failed write.
    if (!checkFreeSpace(panel, folderOrHere(temporary), spaceNeeded({{temporary, check.bytes}})))
        return false;
    client.setTimeLimit(std::chrono::milliseconds::zero());
    std::int64_t written = downloadFile(panel, client, loaderUrl, temporary, 0, sizeText, check.checksum, check.remote,
                                        nullptr, path);
    if (written < 0)
        return false;
    logf("  -> Loader updated successfully: ({}, {})", written, check.bytes);
    enterStage(panel, Stage::RestartingLoader);
    makeRunnable(temporary);
    doLoaderLaunch(temporary);
}

void doLoaderLaunch(const std::string& path)
{
    logLine("Restarting application:");
    std::error_code err;
    // The next loader has a window of its own to show.
    std::int64_t pid = platform::startProcess(path, {}, platform::StartMode::Normal, err);
    if (err)
        fatalf("  -> Failed to start process: {}", err.message());
    logf("  -> Started process: {}", pid);
    platform::exitProcess(0);
}

void copyFile(const std::string& source, const std::string& destination)
{
    std::error_code err;
    platform::PathInfo before = platform::queryPath(destination, err);
    if (err)
        fatalf("  -> Error checking file existence: {}", err.message());

    // Written beside the destination and moved over it only when complete
    // and on the disk: a copy that fails (a full disk, a kill) leaves the
    // previous loader whole and runnable, and takes its space back.
    const std::string partial = partialName(destination);
    platform::File from = platform::File::open(source, platform::OpenMode::Read, 0, err);
    if (err)
        fatalf("  -> Failed to open source file: {}", err.message());
    if (!clearForFile(partial, err) || (platform::queryOwnPath(partial, err).exists && !platform::removePath(partial, err)))
        fatalf("  -> Failed to open destination file: {}: {}", partial, err.message());
    platform::File to = platform::File::open(partial, platform::OpenMode::CreateNew, 0644, err);
    if (err)
        fatalf("  -> Failed to open destination file: {}: {}", partial, err.message());
    auto fail = [&](const std::string& message) {
        std::error_code ignored;
        to.close(ignored);
        platform::removePath(partial, ignored);
        fatal(message);
    };
    std::vector<unsigned char> block(1024 * 1024);
    for (;;) {
        std::int64_t n = from.read(block.data(), block.size(), err);
        if (n < 0)
            fail(fmt::format("  -> Failed to copy file: {}: {}", partial, err.message()));
        if (n == 0)
            break;
        if (!to.write(block.data(), static_cast<std::size_t>(n), err))
            fail(fmt::format("  -> Failed to copy file: {}: {}", partial, err.message()));
    }
    if (!to.sync(err))
        fail(fmt::format("  -> Failed to copy file: {}: {}", partial, err.message()));
    if (!to.close(err))
        fail(fmt::format("{}: {}", partial, err.message()));
    if (!from.close(err))
        fail(fmt::format("{}: {}", source, err.message()));
    makeRunnable(partial);

    replaceWithRetry(partial, destination);
    if (!platform::syncDirectory(folderOrHere(destination), err))
        fatalf("{}: {}", folderOrHere(destination), err.message());
    if (before.exists)
        logf("  -> File '{}' deleted successfully.", destination);
    else
        logf("  -> File '{}' does not exist.", destination);
    logf("  -> File '{}' copied to '{}' successfully.", source, destination);
}
