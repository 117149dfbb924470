#include <vector>

#include "app/log.h"
#include "platform/platform.h"
#include "update/freshness.h"
#include "update/sha256_digest.h"

namespace {
constexpr std::size_t kBlockSize = 1024 * 1024;
} // namespace

std::string calculateSHA256(const std::string& path)
{
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
    if (err)
        fatalf("  -> Failed to open file: {}", err.message());

    Sha256Digest digest;
    if (!digest.ready())
        fatal("  -> Failed to calculate checksum: cannot initialise SHA-256");
    std::vector<unsigned char> block(kBlockSize);
    bool digested = true;
    while (digested) {
        std::int64_t n = file.read(block.data(), block.size(), err);
        if (n < 0)
            fatalf("  -> Failed to calculate checksum: {}", err.message());
        if (n == 0)
            break;
        digested = digest.update({block.data(), static_cast<std::size_t>(n)});
    }
    Sha256Digest::Value value;
    if (!digested || !digest.finish(value))
        fatal("  -> Failed to calculate checksum: the digest failed");
    if (!file.close(err))
        fatal(err.message());

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : value) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}
