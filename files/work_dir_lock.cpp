#include "files/work_dir_lock.h"

#include <chrono>
#include <thread>

#include "app/log.h"

namespace {

// A loader that starts its successor exits right after; give it that long.
constexpr int kAttempts = 50;
constexpr std::chrono::milliseconds kRetryDelay{100};

} // namespace

std::optional<platform::File> lockWorkDir(const std::string& workDir)
{
    const std::string path = workDir + "loader.lock";
    for (int attempt = 1;; ++attempt) {
        std::error_code err;
        platform::File lock = platform::File::openLocked(path, err);
        if (lock.isOpen())
            return lock;
        if (err != std::errc::device_or_resource_busy)
            fatal(err.message());
        if (attempt == kAttempts)
            return std::nullopt;
        std::this_thread::sleep_for(kRetryDelay);
    }
}
