// Writes the entries an extraction decided to write, on both cores.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

// An entry to write: where, and what the archive records of it.
struct EntryJob {
    zip_uint64_t index = 0;
    std::string target;
    std::int64_t size = 0;
    std::int64_t compressedSize = 0;
    std::uint32_t crc = 0;
    bool deflated = false;
    unsigned mode = 0;
    std::int64_t modified = 0; // the written file's, once written
};

// Writes each entry beside its target and moves it there once complete and
// its size and CRC-32 checked, so no run ever finds a cut or corrupt file
// under the target's name. Two threads share the work and the open archive,
// from which they take the entries' stored bytes; small deflated entries are
// inflated whole by libdeflate, the others streamed through zlib. Parent
// folders exist already. Failures are fatal.
void writeEntries(zip_t* archive, std::vector<EntryJob>& jobs);
