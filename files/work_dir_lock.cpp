#include "files/work_dir_lock.h"

#include <chrono>
#include <thread>

#include "app/log.h"
#include "files/hand_over_names.h"
#include "files/own_path.h"

namespace {

// A loader that starts its successor exits right after; give it that long.
constexpr int kHandOverAttempts = 50;
constexpr std::chrono::milliseconds kRetryDelay{100};

} // namespace

bool isHandOver(const std::string& runningPath)
{
    if (isTemporaryCopy(runningPath, platform::kExecutableSuffix))
        return true;
    std::error_code err;
    return platform::queryOwnPath(temporaryName(runningPath, platform::kExecutableSuffix), err).exists;
}

namespace {

constexpr const char* kLockName = "loader.lock";
// How often a lock file found swapped right after its lock is taken anew.
constexpr int kSwappedAttempts = 3;

// Whether the file locked is the one at the name now, never followed: one
// unlinked or swapped after the open locks nothing another loader sees.
bool stillAtName(const platform::File& lock, const platform::Directory& folder)
{
    std::error_code err;
    std::optional<platform::FileIdentity> held = lock.identity(err);
    std::optional<platform::FileIdentity> named = folder.identityOf(kLockName, err);
    return held && named && held->sameFile(*named);
}

} // namespace

std::optional<WorkDirLock> lockWorkDir(const std::string& workDir, bool handOver)
{
    const std::string path = workDir + kLockName;
    const int attempts = handOver ? kHandOverAttempts : 1;
    int swapped = 0;
    for (int attempt = 1;; ++attempt) {
        std::error_code err;
        // A regular file stays, whoever holds it; anything else is not ours
        // to lock through.
        if (!clearForFile(path, err))
            fatalf("  -> Error clearing '{}' for the lock: {}", path, err.message());
        platform::File lock = platform::File::openLocked(path, err);
        if (lock.isOpen()) {
            platform::Directory folder = platform::Directory::open(workDir, {}, err);
            if (!folder.isOpen())
                fatalf("  -> Error opening lock file '{}': {}", path, err.message());
            if (!stillAtName(lock, folder)) {
                if (++swapped == kSwappedAttempts)
                    fatalf("  -> Error opening lock file '{}': {}", path,
                           "another file keeps taking the place of the one locked");
                --attempt; // not the other loader's doing: no wait
                continue;
            }
            // The folder's own lock: a loader whose lock file was unlinked
            // under it still holds this one.
            if (folder.lockExclusive(err))
                return WorkDirLock{std::move(lock), std::move(folder)};
        }
        if (err != std::errc::device_or_resource_busy)
            fatalf("  -> Error opening lock file '{}': {}", path, err.message());
        if (attempt == attempts)
            return std::nullopt;
        std::this_thread::sleep_for(kRetryDelay);
    }
}
