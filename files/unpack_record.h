// What an extraction left in its folder: each file's entry checksum and
// size, and the file's size and modification time as it was written or
// checked. A later extraction trusts an unchanged file without reading it.
// The record lives beside the folder; a missing or damaged one only costs a
// full check of the files' contents.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct UnpackedFile {
    std::uint32_t crc = 0;      // the archive entry's CRC-32
    std::int64_t size = 0;      // the entry's and the file's size
    std::int64_t modified = 0;  // the file's modification time, as queried

    bool operator==(const UnpackedFile&) const = default;
};

// Keyed by the file's path under the extraction folder.
using UnpackRecord = std::map<std::string, UnpackedFile>;

std::string unpackRecordPath(const std::string& destination);

// Empty when the text is not a record this loader wrote.
UnpackRecord parseUnpackRecord(const std::string& text);

// Empty when there is none or it cannot be read or understood.
UnpackRecord readUnpackRecord(const std::string& path);

// Replaces the record in one step. A record that cannot be written only
// costs the next run a full check: the failure is logged and the run goes on.
void writeUnpackRecord(const std::string& path, const UnpackRecord& record);
