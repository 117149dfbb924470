#include "update/hash_ahead.h"

#include "platform/platform.h"
#include "update/freshness.h"

namespace {

// Only a regular file is worth reading: a FIFO would wait for a writer
// forever, and whatever is not a regular file gets downloaded anyway. The
// type alone decides; the file is not opened to find out.
bool readable(const std::string& path, platform::PathInfo& info)
{
    std::error_code err;
    info = platform::queryPath(path, err);
    return !err && info.type == platform::PathType::File;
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
        if (!err && info.type == platform::PathType::File && info.size == found->second.size &&
            info.modified == found->second.modified)
            return found->second.sha256;
    }
    return calculateSHA256(path);
}
