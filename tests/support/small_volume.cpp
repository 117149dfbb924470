/*
 * Mounts a tmpfs over a folder and then puts it into the states a test needs, nearly full or
 * read-only. Mount failures are kept as text rather than thrown, so check mounted() before using
 * the rest.
 */
#include "small_volume.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

SmallVolume::SmallVolume(const std::filesystem::path& at, const std::string& size) : at_(at)
{
    std::filesystem::create_directories(at);
    const std::string options = "size=" + size;
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0)
        mounted_ = true;
    else
        error_ = std::strerror(errno);
}

SmallVolume::~SmallVolume()
{
    // Without its own mount there is nothing to undo. The detach works even while files on it are
    // still open.
    if (mounted_)
        ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallVolume::fill(std::int64_t leave) const
{
    std::ofstream filler(at_ / "other-program.bin", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    // Writes whole blocks, each flushed so that the next space check counts it. With 20480 bytes
    // available and leave 10000, two blocks fit and 12288 bytes remain.
    while (static_cast<std::int64_t>(std::filesystem::space(at_).available) >= leave + 4096 &&
           filler.write(block.data(), static_cast<std::streamsize>(block.size())))
        filler.flush();
}

std::string SmallVolume::makeReadOnly() const
{
    // Refused while a program still has a file on it open for writing.
    for (int tries = 0; tries < 600; ++tries) {
        // Only EBUSY is retried, for about 30 seconds (600 times 50 ms).
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0)
            return {};
        if (errno != EBUSY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::strerror(errno);
}
