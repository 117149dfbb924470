// Whether the volume has room for what a run is about to write, asked
// before it writes: before the download for what will be fetched, before
// the extraction for what the archive's own directory says it unpacks to.
// A full disk is told up front, not met half-way; only what cannot fit is
// refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/extraction_plan.h"
#include "files/unpack_ahead.h"

class StatusPanel;

// Room left over for what else the run writes (the log, the records, the
// file system's own blocks), in proportion to what it writes: a share of
// it, and a floor for the small writes every run makes.
inline constexpr std::int64_t kSpaceMarginShare = 16; // one sixteenth
inline constexpr std::int64_t kSpaceMarginFloor = 64 * 1024;

std::int64_t spaceMargin(std::int64_t bytes);

// One file the run will fetch.
struct PlannedFetch {
    std::string path;  // where it goes; a kept part beside it counts as fetched
    std::int64_t size; // as announced
};

struct SpaceNeed {
    std::int64_t downloads = 0; // still to fetch, kept parts subtracted
    std::int64_t unpacked = 0;  // new files an extraction writes
    std::int64_t margin = 0;    // spaceMargin of the two

    std::int64_t total() const;
};

// Sums held at the largest count: the sizes come from the server.
SpaceNeed spaceNeeded(const std::vector<PlannedFetch>& fetches);

// What an extraction writes: the files its plan writes, each at the size
// the archive's directory gives (files in place and current are not in the
// plan), less what was unpacked ahead, which is on the disk already and is
// moved, not copied.
SpaceNeed unpackingNeed(const std::vector<FileJob>& writes, const AheadEntries& ahead);

// Compares the need with what the volume holding folder has free. Too
// little: the error dialog with both figures and a log line, and false.
// Nothing to write needs no room; a volume that cannot tell is taken as
// having room.
bool checkFreeSpace(StatusPanel& panel, const std::string& folder, const SpaceNeed& need);

// The same deep in the extraction, before its first file is written: too
// little raises the failure for the player (files/player_failure.h). The
// folder need not be there yet.
void requireFreeSpace(const std::string& folder, const SpaceNeed& need);

// The dialog's words and the log's line for a need above what is free.
std::string lowSpaceMessage(const std::string& folder, const SpaceNeed& need, std::int64_t free);
std::string lowSpaceLogLine(const std::string& folder, const SpaceNeed& need, std::int64_t free);
