// Whether the volume has room for what a run is about to fetch and unpack,
// asked before the first byte is fetched: a full disk is told up front, not
// met half-way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class StatusPanel;

// A Java runtime's archive unpacks to about two and a half times its size
// (a JDK 8 runtime: 40 MiB of ZIP, 100 MiB of files); three covers it.
// Until the moves, the new runtime's files stand beside the old ones, so
// the whole unpacked size counts, not only what it adds.
inline constexpr std::int64_t kUnpackFactor = 3;
// Room left over for the log, the records, and whatever else writes meanwhile.
inline constexpr std::int64_t kSpaceMargin = 64LL * 1024 * 1024;

// One file the run will fetch.
struct PlannedFetch {
    std::string path;  // where it goes; a kept part beside it counts as fetched
    std::int64_t size; // as announced
    bool archive;      // unpacked after it arrives
};

struct SpaceNeed {
    std::int64_t downloads = 0; // still to fetch, kept parts subtracted
    std::int64_t unpacked = 0;  // the archives' files, by kUnpackFactor
    std::int64_t margin = kSpaceMargin;

    std::int64_t total() const;
};

// Sums held at the largest count: the sizes come from the server.
SpaceNeed spaceNeeded(const std::vector<PlannedFetch>& fetches);

// Compares the need with what the volume holding folder has free. Too
// little: the error dialog with both figures and a log line, and false.
// A volume that cannot tell is taken as having room.
bool checkFreeSpace(StatusPanel& panel, const std::string& folder, const SpaceNeed& need);

// The dialog's words and the log's line for a need above what is free.
std::string lowSpaceMessage(const std::string& folder, const SpaceNeed& need, std::int64_t free);
std::string lowSpaceLogLine(const std::string& folder, const SpaceNeed& need, std::int64_t free);
