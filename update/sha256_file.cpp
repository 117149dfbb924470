/*
 * Hashes a file block by block, so memory use does not grow with its size; open, read and close
 * errors all end in a fatal message.
 */
#include <vector>

#include "app/log.h"
#include "platform/platform.h"
#include "update/freshness.h"
#include "update/sha256_stream.h"

namespace {
constexpr std::size_t kBlockSize = 1024 * 1024;
} // namespace

std::string calculateSHA256(const std::string& path)
{
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
    if (err)
        fatalf("  -> Failed to open file: {}", err.message());

    Sha256Stream digest;
    std::vector<unsigned char> block(kBlockSize);
    for (;;) {
        std::int64_t n = file.read(block.data(), block.size(), err);
        if (n < 0)
            fatalf("  -> Failed to calculate checksum: {}", err.message());
        if (n == 0)
            break;
        // A read may fill less than the block, so only the n bytes it returned are hashed; the
        // rest may still hold an earlier block.
        digest.add({block.data(), static_cast<std::size_t>(n)});
    }
    if (!file.close(err))
        fatal(err.message());
    return digest.hex();
}
