// SHA-256 of bytes fed as they come (a file read, a download as it
// arrives), as 64 lower-case hexadecimal digits. A failure of the system's
// implementation is fatal.
#pragma once

#include <span>
#include <string>

#include "update/sha256_digest.h"

class Sha256Stream {
public:
    Sha256Stream();
    void add(std::span<const unsigned char> bytes);
    // The digest of everything added; call it once.
    std::string hex();

private:
    Sha256Digest digest_;
};
