// The first pass of an extraction: it reads the archive's directory and
// what is on disk, logs what it finds, and decides what the second pass
// writes. It changes nothing on disk.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/unpack_record.h"
#include "platform/platform.h"

// A file entry that has to be written.
struct FileJob {
    zip_uint64_t index = 0;
    std::string target;
    std::string key; // the target below the destination, as the record names it
    std::int64_t size = 0;
    std::int64_t compressedSize = 0;
    std::uint32_t crc = 0;
    bool deflated = false;
    unsigned mode = 0;
    std::string staged;        // its name in the staging folder, until it is moved over the target
    platform::FileIdentity written; // the staged file, as made
    std::int64_t modified = 0; // the target's, once in place
};

// A file whose content is current but whose permissions are not.
struct ModeFix {
    std::string target;
    unsigned mode = 0;
};

struct ExtractionPlan {
    std::vector<std::string> directories; // directory entries, in archive order
    std::vector<FileJob> writes;          // one per target: the last entry naming it wins
    std::vector<ModeFix> modeFixes;
    UnpackRecord current;                 // files found current, as the record will keep them
};

// What every target must start with: the destination and one separator.
std::string guardPrefix(const std::string& destination);

// Whether a normalised target lies inside the destination.
bool staysInside(const std::string& target, const std::string& guard);

// Plans the extraction of the archive into the destination, given what the
// last extraction recorded. Every entry is logged as it is examined; a
// refused entry (outside the destination, data that cannot be read) is
// raised as a PlayerFailure before anything is written.
ExtractionPlan planExtraction(zip_t* archive, const std::string& destination, const UnpackRecord& known);
