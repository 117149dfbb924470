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

std::optional<platform::File> lockWorkDir(const std::string& workDir, bool handOver)
{
    const std::string path = workDir + "loader.lock";
    const int attempts = handOver ? kHandOverAttempts : 1;
    for (int attempt = 1;; ++attempt) {
        std::error_code err;
        // A regular file stays, whoever holds it; anything else is not ours
        // to lock through.
        if (!clearForFile(path, err))
            fatalf("  -> Error clearing '{}' for the lock: {}", path, err.message());
        platform::File lock = platform::File::openLocked(path, err);
        if (lock.isOpen())
            return lock;
        if (err != std::errc::device_or_resource_busy)
            fatalf("  -> Error opening lock file '{}': {}", path, err.message());
        if (attempt == attempts)
            return std::nullopt;
        std::this_thread::sleep_for(kRetryDelay);
    }
}
