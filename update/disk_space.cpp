#include "update/disk_space.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "app/log.h"
#include "app/status_panel.h"
#include "files/partial_name.h"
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
        if (fetch.archive)
            need.unpacked = add(need.unpacked, size > kMost / kUnpackFactor ? kMost : size * kUnpackFactor);
    }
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

bool checkFreeSpace(StatusPanel& panel, const std::string& folder, const SpaceNeed& need)
{
    std::optional<std::int64_t> free = platform::freeSpace(folder);
    if (!free) {
        logf("  -> Free space of '{}' unknown; going on.", folder);
        return true;
    }
    if (*free >= need.total())
        return true;
    panel.showErrorDialog(lowSpaceMessage(folder, need, *free));
    logLine(lowSpaceLogLine(folder, need, *free));
    return false;
}
