#include "update/hash_ahead.h"

#include "platform/platform.h"
#include "update/freshness.h"

namespace {

bool readable(const std::string& path, platform::PathInfo& info)
{
    std::error_code err;
    info = platform::queryPath(path, err);
    if (err || !info.exists || info.isDirectory)
        return false;
    platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
    return file.isOpen();
}

} // namespace

KnownDigests hashAhead(const std::vector<std::string>& paths, std::chrono::steady_clock::time_point deadline)
{
    KnownDigests known;
    for (const std::string& path : paths) {
        platform::PathInfo before;
        if (std::chrono::steady_clock::now() >= deadline || !readable(path, before))
            continue;
        std::string sha256 = calculateSHA256(path);
        std::error_code err;
        platform::PathInfo after = platform::queryPath(path, err);
        // Changed while it was read: the check reads it again.
        if (!err && after.size == before.size && after.modified == before.modified)
            known[path] = {after.size, after.modified, std::move(sha256)};
    }
    return known;
}

std::string currentSHA256(const std::string& path, const KnownDigests& known)
{
    if (auto found = known.find(path); found != known.end()) {
        std::error_code err;
        platform::PathInfo info = platform::queryPath(path, err);
        if (!err && info.exists && info.size == found->second.size && info.modified == found->second.modified)
            return found->second.sha256;
    }
    return calculateSHA256(path);
}
