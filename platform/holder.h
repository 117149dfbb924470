// Whether another program holds a file so that it cannot be replaced or
// removed (on Windows a running game keeps its jar and its runtime's files
// open without delete sharing, and runs its java.exe and DLLs as images,
// which no handle holds), and which program, when the system knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct FileHolder {
    std::string program; // its name as the system gives it; empty when unknown
};

// Asks about the file at path, the entry itself (a link is not followed). A
// hold that lasts no longer than kHoldPatience (a scanner's look) does not
// count. A missing file, and any failure of the question itself, is not
// held: the replacement then meets and reports the failure. POSIX never
// holds a file against its replacement: always nullopt there.
std::optional<FileHolder> findHolder(const std::string& path);

// Bytes the calling user may still write on the volume that holds path;
// nullopt when the system cannot tell.
std::optional<std::int64_t> freeSpace(const std::string& path);

} // namespace platform
