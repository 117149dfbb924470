// The unpacking that runs while an archive downloads, on bytes nobody has
// verified yet. The input is two bytes that steer the feeding, then the
// archive's bytes:
//   byte 0  how the bytes are cut into add() calls: the low two bits choose
//           the longest piece (1, 16, 512 bytes or all at once), the rest
//           seed the lengths, so headers are split anywhere;
//   byte 1  the top bit gives the loader's own budget, eight times the
//           archive, instead of 4 MiB (a small archive can use it up);
//           the rest, when not 0, is how far into the archive (in 128ths)
//           the download starts over: restart() and the bytes again from
//           the first.
// Whatever it is fed, what finish() returns must be true of the folder:
// each entry a file of exactly its size and CRC-32, nothing else there (no
// partial entry, nothing of a stream given up), and no more written in all
// than the budget.
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "files/unpack_ahead.h"
#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "platform/platform.h"

namespace {

constexpr std::int64_t kBudget = 4 * 1024 * 1024;
constexpr std::int64_t kLoaderBudgetFactor = 8; // update/pipeline.cpp's
constexpr std::size_t kLongestPiece[] = {1, 16, 512, SIZE_MAX};

std::string folder;

// The download's pieces: lengths from a small generator seeded by the input.
class Pieces {
public:
    explicit Pieces(std::uint8_t control) : longest_(kLongestPiece[control & 3]), state_(control | 0x100u) {}

    std::size_t next(std::size_t left)
    {
        if (longest_ == SIZE_MAX)
            return left;
        state_ = state_ * 1103515245u + 12345u;
        return std::min<std::size_t>(left, 1 + (state_ >> 16) % longest_);
    }

private:
    std::size_t longest_;
    std::uint32_t state_;
};

std::uint32_t fileCrc(const std::string& path, std::int64_t& size)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    mustHold(file != nullptr, "an entry's file cannot be opened", path);
    std::uint32_t crc = 0;
    size = 0;
    unsigned char buffer[64 * 1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) {
        crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buffer, n));
        size += static_cast<std::int64_t>(n);
    }
    mustHold(!std::ferror(file), "an entry's file cannot be read", path);
    std::fclose(file);
    return crc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string scratch = makeScratch("unpack_ahead");
    folder = aheadFolder(scratch + "/java8-runtime");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::span<const unsigned char> archive(data + 2, size - 2);
    const std::int64_t budget =
        (data[1] & 0x80) != 0 ? static_cast<std::int64_t>(archive.size()) * kLoaderBudgetFactor : kBudget;
    const std::size_t restartAt = (data[1] & 0x7f) == 0 ? SIZE_MAX : archive.size() * (data[1] & 0x7f) / 128;

    // Each input starts from an empty folder, as a first download would.
    std::error_code err;
    platform::removeTree(folder, err);
    mustHold(platform::createDirectories(folder, 0755, err), "cannot make the folder", folder);

    AheadEntries entries;
    {
        UnpackAhead ahead(folder, budget);
        Pieces pieces(data[0]);
        bool restarted = false;
        ahead.restart();
        for (std::size_t at = 0; at < archive.size();) {
            const std::size_t n = pieces.next(archive.size() - at);
            ahead.add(archive.subspan(at, n));
            at += n;
            if (!restarted && at >= restartAt) {
                restarted = true;
                ahead.restart();
                at = 0;
            }
        }
        entries = ahead.finish();
    }

    std::set<std::string> expected;
    std::int64_t total = 0;
    for (const auto& [index, entry] : entries) {
        mustHold(std::filesystem::path(entry.path).parent_path() == folder, "an entry outside the folder", entry.path);
        mustHold(expected.insert(entry.path).second, "two entries in one file", entry.path);
        std::int64_t found = 0;
        const std::uint32_t crc = fileCrc(entry.path, found);
        mustHold(found == entry.size, "an entry's file is not its size", entry.path);
        mustHold(crc == entry.crc, "an entry's file is not its CRC-32", entry.path);
        // The extraction finds the entry by where its header starts and what it is called.
        const std::size_t at = static_cast<std::size_t>(entry.offset);
        mustHold(at + 30 + entry.name.size() <= archive.size() && archive[at] == 'P' && archive[at + 1] == 'K' &&
                     archive[at + 2] == 3 && archive[at + 3] == 4 &&
                     (archive[at + 26] | archive[at + 27] << 8) == static_cast<int>(entry.name.size()) &&
                     std::memcmp(entry.name.data(), archive.data() + at + 30, entry.name.size()) == 0,
                 "an entry's header is not where it says", entry.path);
        total += found;
    }
    mustHold(total <= budget, "more written than the budget", folder);

    std::set<std::string> present;
    for (std::filesystem::directory_iterator it(folder, err), end; !err && it != end; it.increment(err))
        present.insert(it->path().string());
    mustHold(!err || err == std::errc::no_such_file_or_directory, "the folder cannot be listed", err.message());
    for (const std::string& path : present)
        mustHold(expected.count(path) == 1, "a file in the folder that is no entry", path);
    mustHold(present.size() == expected.size(), "an entry's file is missing from the folder", folder);
    return 0;
}
