// Where each entry of an archive's central directory says its local header
// starts, and the entry's name as stored: libzip reads both and keeps the
// first to itself. The extraction needs them to tell which bytes libzip
// will take for an entry.
#pragma once

#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

struct CentralEntry {
    std::uint64_t localHeader = 0;
    std::string name; // the bytes the directory stores, no conversion
};

// In the directory's order, which is libzip's order of indices. nullopt
// unless the archive ends in the plainest way, so that libzip cannot have
// read another directory: exactly one end record within its reach, no
// ZIP64 records, the directory right before the end record and ending
// there, and the same names as the open archive gives, one for one.
// The archive is read through the file libzip reads it from.
std::optional<std::vector<CentralEntry>> readCentralDirectory(platform::File& file, zip_t* archive);
