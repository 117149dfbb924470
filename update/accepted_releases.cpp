/*
 * Keeps a map from URL to release number in one small JSON file. An update reads the whole record,
 * raises the entries that are behind and writes the whole back, so addresses not named in the
 * update keep their numbers. Parsing accepts a record entirely or not at all, and a reader gets an
 * empty map in place of a rejected one.
 */
#include "update/accepted_releases.h"

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "files/record_file.h"
#include "platform/platform.h"

namespace {

constexpr int kFormat = 1;
constexpr std::int64_t kMostRecordBytes = 1024 * 1024;

} // namespace

std::string acceptedReleasesPath(const std::string& workDir)
{
    return workDir + "releases.json";
}

std::optional<AcceptedReleases> parseAcceptedReleases(const std::string& text)
{
    // With exceptions off, malformed text yields a discarded value, which is no object and so
    // leaves by the same check.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    auto format = json.find("format");
    auto releases = json.find("releases");
    if (format == json.end() || !format->is_number_integer() || format->get<std::int64_t>() != kFormat ||
        releases == json.end() || !releases->is_object())
        return std::nullopt;
    AcceptedReleases accepted;
    for (const auto& [url, number] : releases->items()) {
        // A negative or fractional number rejects the whole record, not just its entry.
        if (!number.is_number_unsigned())
            return std::nullopt;
        accepted[url] = number.get<std::uint64_t>();
    }
    return accepted;
}

std::string formatAcceptedReleases(const AcceptedReleases& releases)
{
    // A URL with invalid UTF-8 would make dump throw; the replace handler substitutes those bytes
    // instead.
    return nlohmann::json{{"format", kFormat}, {"releases", releases}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AcceptedReleases readAcceptedReleases(const std::string& path)
{
    std::error_code err;
    // Only a query that succeeded proves the file absent; after a failed one the read below
    // decides.
    if (!platform::queryOwnPath(path, err).exists && !err)
        return {};
    std::optional<std::string> text = readRecordFile(path, kMostRecordBytes);
    std::optional<AcceptedReleases> releases = text ? parseAcceptedReleases(*text) : std::nullopt;
    if (!releases) {
        logf("  -> The record of accepted releases '{}' is damaged; no release is taken as accepted.", path);
        return {};
    }
    return *releases;
}

bool recordAcceptedRelease(const std::string& path, const std::string& url, std::uint64_t release,
                           std::error_code& err)
{
    return recordAcceptedReleases(path, {{url, release}}, err);
}

bool recordAcceptedReleases(const std::string& path, const AcceptedReleases& raised, std::error_code& err)
{
    err.clear();
    AcceptedReleases releases = readAcceptedReleases(path);
    bool changed = false;
    for (const auto& [url, release] : raised) {
        // A stored 7 stays for 5 or 7 and becomes 8 for 8; an unknown URL is added even at release
        // 0.
        if (auto found = releases.find(url); found == releases.end() || found->second < release) {
            releases[url] = release;
            changed = true;
        }
    }
    return !changed || replaceRecordFile(path, formatAcceptedReleases(releases), err);
}

std::set<std::uint64_t> recordedReleases(const AcceptedReleases& releases, const std::vector<std::string>& urls)
{
    std::set<std::uint64_t> named;
    for (const std::string& url : urls)
        if (auto found = releases.find(url); found != releases.end())
            named.insert(found->second);
    // Equal numbers merge: addresses at 7, 7 and 8 give {7, 8}.
    return named;
}
