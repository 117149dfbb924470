// Checksums of local files taken while the pipeline waits for the window to
// come up, so that the checks after the pause need not read those files
// again. A checksum counts only while its file keeps the size and the
// modification time it had when it was read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct KnownDigest {
    std::int64_t size = 0;
    std::int64_t modified = 0;
    std::string sha256;
};

using KnownDigests = std::map<std::string, KnownDigest>;

// Hashes those of the files that are regular files, in order, starting
// none after the deadline; anything else is never opened. Logs nothing:
// what it finds is only a shortcut.
KnownDigests hashAhead(const std::vector<std::string>& paths, std::chrono::steady_clock::time_point deadline);

// The file's SHA-256: the known one while the file is unchanged, otherwise
// read anew (failures fatal, as for calculateSHA256).
std::string currentSHA256(const std::string& path, const KnownDigests& known);
