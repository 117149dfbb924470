// What a 206 answer's Content-Range says, read as strictly as a byte count
// from outside deserves: digits only, nothing past a signed 64-bit count.
#pragma once

#include <cstdint>
#include <string_view>

// Whether "bytes FIRST-LAST/SIZE" (SIZE may be "*") starts where a part of
// `from` bytes ends and stays within a file of fileSize bytes.
bool continuesPart(std::string_view contentRange, std::int64_t from, std::int64_t fileSize);
