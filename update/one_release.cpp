/*
 * Collects the distinct release numbers that the announced files' accepted statements name, and
 * words such a set for the dialog and the log. Each file is judged alone against the same keys and
 * time. A file whose statement is not accepted adds nothing, so a set of one number does not show
 * that every file has a valid statement.
 */
#include "update/one_release.h"

#include <fmt/format.h>

#include <string_view>

#include "update/statement_check.h"

std::optional<std::uint64_t> announcedRelease(const std::vector<UpdateKey>& keys, const AnnouncedFile& file,
                                              StatementTime now)
{
    // Without keys no file has a release number: announcedReleases then returns an empty set,
    // which callers take as release 0.
    if (keys.empty())
        return std::nullopt;
    const StatementExpectation expected{file.url, file.url, file.remote.size, file.remote.checksum, now, 0};
    StatementVerdict verdict = checkStatement(keys, file.remote.statement, file.remote.signature, expected);
    if (!verdict.accepted)
        return std::nullopt;
    return verdict.accepted->release;
}

std::set<std::uint64_t> announcedReleases(const std::vector<UpdateKey>& keys, const std::vector<AnnouncedFile>& files,
                                          StatementTime now)
{
    std::set<std::uint64_t> releases;
    for (const AnnouncedFile& file : files)
        if (std::optional<std::uint64_t> release = announcedRelease(keys, file, now))
            releases.insert(*release);
    return releases;
}

namespace {

std::string joined(const std::set<std::uint64_t>& releases, std::string_view lastJoint)
{
    std::string text;
    std::size_t left = releases.size();
    for (std::uint64_t release : releases) {
        text += std::to_string(release);
        // Counts the numbers still to come, which picks the joint: for 12, 13, 14 it goes 2, 1, 0,
        // giving "12, 13 and 14"; a single number gets no joint.
        --left;
        if (left > 1)
            text += ", ";
        else if (left == 1)
            text += lastJoint;
    }
    return text;
}

} // namespace

std::string releaseListText(const std::set<std::uint64_t>& releases)
{
    return joined(releases, " and ");
}

std::string mixedReleasesMessage(const std::set<std::uint64_t>& releases)
{
    return fmt::format("Ошибка, на сервере публикуется новая версия игры: сервер раздаёт файлы разных выпусков "
                       "({}). Ничего не установлено. Подождите несколько минут и запустите загрузчик снова.",
                       joined(releases, " и "));
}

std::string mixedReleasesLogLine(const std::set<std::uint64_t>& releases)
{
    return fmt::format("  -> Error, the server still announces files of releases {}: a release is being "
                       "published. Nothing was installed.",
                       releaseListText(releases));
}
