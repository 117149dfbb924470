// What a 206 answer's Content-Range says, read as strictly as a byte count
// from outside deserves: digits only, nothing past a signed 64-bit count.
#pragma once

#include <cstdint>
#include <string_view>

// Whether "bytes FIRST-LAST/SIZE" (SIZE may be "*") is the rest of a file
// of fileSize bytes after a part of `from` bytes: it starts where the part
// ends and runs to the file's last byte. A fileSize below 0 is not known:
// then SIZE must give it.
bool continuesPart(std::string_view contentRange, std::int64_t from, std::int64_t fileSize);
