// With pinned keys a run installs the files of one release only. While a
// release is being published (files copied to the origin one by one, an
// edge cache that still holds some of the old answers) the checks can see
// files of two releases, and a new launcher beside the old runtime is no
// install anyone made.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "update/freshness.h"
#include "update/release_statement.h"
#include "update/update_key.h"

struct AnnouncedFile {
    std::string url;
    RemoteCopy remote;
};

// The release numbers the files' statements name, for those whose statement
// would let the loader fetch the file as announced (update/statement_check.h)
// at the time now, older releases aside. Any other is left to the checks of
// the download, which say what is wrong with it.
std::set<std::uint64_t> announcedReleases(const std::vector<UpdateKey>& keys, const std::vector<AnnouncedFile>& files,
                                          StatementTime now);

// The release number of one file's statement, on the same terms; nullopt
// when it names none the loader would accept.
std::optional<std::uint64_t> announcedRelease(const std::vector<UpdateKey>& keys, const AnnouncedFile& file,
                                              StatementTime now);

// "12 and 13", "12, 13 and 14".
std::string releaseListText(const std::set<std::uint64_t>& releases);

// The dialog's message and the log line when the releases never came
// together.
std::string mixedReleasesMessage(const std::set<std::uint64_t>& releases);
std::string mixedReleasesLogLine(const std::set<std::uint64_t>& releases);
