#include "platform/holder.h"

#include <sys/statvfs.h>

#include <limits>

namespace platform {

// An open file never stops a rename over it or an unlink of it here.
std::optional<FileHolder> findHolder(const std::string&)
{
    return std::nullopt;
}

std::optional<std::int64_t> freeSpace(const std::string& path)
{
    struct statvfs volume {};
    if (statvfs(path.c_str(), &volume) != 0)
        return std::nullopt;
    // f_bavail: what is left to unprivileged writers, the loader's case.
    const auto blocks = static_cast<unsigned long long>(volume.f_bavail);
    const auto size = static_cast<unsigned long long>(volume.f_frsize);
    constexpr auto kMost = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    if (size != 0 && blocks > kMost / size)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * size);
}

} // namespace platform
