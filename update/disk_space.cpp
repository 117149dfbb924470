#include "update/disk_space.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "app/log.h"
#include "app/status_panel.h"
#include "files/own_path.h"
#include "files/partial_name.h"
#include "files/player_failure.h"
#include "platform/holder.h"
#include "platform/platform.h"
#include "update/download.h"

namespace {

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

std::int64_t add(std::int64_t a, std::int64_t b)
{
    return a > kMost - b ? kMost : a + b;
}

// What an earlier run already fetched of the file: its part, as long as it
// is no longer than the file (a longer one goes, freeing its space).
std::int64_t keptBytes(const std::string& path, std::int64_t size)
{
    std::error_code err;
    platform::PathInfo part = platform::queryOwnPath(partialName(path), err);
    if (err || part.type != platform::PathType::File || part.size > size)
        return 0;
    return part.size;
}

} // namespace

std::int64_t spaceMargin(std::int64_t bytes)
{
    return add(std::max<std::int64_t>(bytes, 0) / kSpaceMarginShare, kSpaceMarginFloor);
}

std::int64_t SpaceNeed::total() const
{
    return add(add(downloads, unpacked), margin);
}

SpaceNeed spaceNeeded(const std::vector<PlannedFetch>& fetches)
{
    SpaceNeed need;
    for (const PlannedFetch& fetch : fetches) {
        const std::int64_t size = std::max<std::int64_t>(fetch.size, 0);
        need.downloads = add(need.downloads, size - keptBytes(fetch.path, size));
    }
    need.margin = spaceMargin(need.downloads);
    return need;
}

SpaceNeed unpackingNeed(const std::vector<FileJob>& writes, const AheadEntries& ahead)
{
    SpaceNeed need;
    for (const FileJob& job : writes)
        need.unpacked = add(need.unpacked, std::max<std::int64_t>(job.size, 0));
    std::int64_t there = 0;
    for (const auto& [place, entry] : ahead)
        there = add(there, std::max<std::int64_t>(entry.size, 0));
    need.unpacked = std::max<std::int64_t>(need.unpacked - there, 0);
    need.margin = spaceMargin(need.unpacked);
    return need;
}

std::string lowSpaceMessage(const std::string& folder, const SpaceNeed& need, std::int64_t free)
{
    return fmt::format("Ошибка, недостаточно места на диске для '{}': для обновления нужно {} МБ "
                       "(загрузка {} МБ, распаковка {} МБ, запас {} МБ), свободно {} МБ. Освободите место "
                       "на диске и запустите загрузчик снова.",
                       folder, megabytesText(need.total()), megabytesText(need.downloads),
                       megabytesText(need.unpacked), megabytesText(need.margin), megabytesText(free));
}

std::string lowSpaceLogLine(const std::string& folder, const SpaceNeed& need, std::int64_t free)
{
    return fmt::format("  -> Error, not enough disk space for '{}': the update needs {} MB (download {} MB, "
                       "unpacking {} MB, margin {} MB), {} MB free.",
                       folder, megabytesText(need.total()), megabytesText(need.downloads),
                       megabytesText(need.unpacked), megabytesText(need.margin), megabytesText(free));
}

namespace {

// What the volume has free when that is less than the need; nullopt when
// the need is met, when nothing is to be written, or when the volume
// cannot tell (taken as having room).
std::optional<std::int64_t> shortOfRoom(const std::string& folder, const SpaceNeed& need)
{
    if (need.downloads == 0 && need.unpacked == 0)
        return std::nullopt;
    // A folder still to be made is asked about through the nearest one
    // above it that is there: its volume is the one it will be made on.
    std::string there = folder;
    std::error_code err;
    while (!platform::queryOwnPath(there, err).exists && !folderOf(there).empty() && folderOf(there) != there)
        there = folderOf(there);
    std::optional<std::int64_t> free = platform::freeSpace(there);
    if (!free) {
        logf("  -> Free space of '{}' unknown; going on.", folder);
        return std::nullopt;
    }
    if (*free >= need.total())
        return std::nullopt;
    return free;
}

} // namespace

bool checkFreeSpace(StatusPanel& panel, const std::string& folder, const SpaceNeed& need)
{
    std::optional<std::int64_t> free = shortOfRoom(folder, need);
    if (!free)
        return true;
    panel.showErrorDialog(lowSpaceMessage(folder, need, *free));
    logLine(lowSpaceLogLine(folder, need, *free));
    return false;
}

void requireFreeSpace(const std::string& folder, const SpaceNeed& need)
{
    if (std::optional<std::int64_t> free = shortOfRoom(folder, need)) {
        logLine(lowSpaceLogLine(folder, need, *free));
        throw PlayerFailure(lowSpaceMessage(folder, need, *free));
    }
}
