// The highest release number the loader has installed for each address,
// kept in the work directory. A statement of a lower release is refused: an
// old file with its old, valid signature cannot take a newer one's place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

using AcceptedReleases = std::map<std::string, std::uint64_t>; // by URL

std::string acceptedReleasesPath(const std::string& workDir);

// nullopt when the text is not a record this loader wrote.
std::optional<AcceptedReleases> parseAcceptedReleases(const std::string& text);
std::string formatAcceptedReleases(const AcceptedReleases& releases);

// Empty when there is none. A damaged record is logged and taken as empty:
// it costs the rollback check its memory, never the run.
AcceptedReleases readAcceptedReleases(const std::string& path);

// Raises the URL's number to release (never lowers it) and replaces the
// record in one step, flushed. False when it could not be written; err
// says why. The file it vouches for must not take its place then: the
// record would never learn of it, and the older release would be
// acceptable again.
bool recordAcceptedRelease(const std::string& path, const std::string& url, std::uint64_t release,
                           std::error_code& err);

// The same for several addresses at once, in one replacement; nothing is
// written when every number is already that high.
bool recordAcceptedReleases(const std::string& path, const AcceptedReleases& raised, std::error_code& err);

// The release numbers the record names for these addresses; an address it
// does not know names none.
std::set<std::uint64_t> recordedReleases(const AcceptedReleases& releases, const std::vector<std::string>& urls);
