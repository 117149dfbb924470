/*
 * Computes a file's SHA-256 as 64 lower-case hexadecimal digits, reading block by block so that
 * memory use does not grow with the file. Failures to open, read or close go to fatal or fatalf,
 * and the code after those calls relies on their not returning.
 */
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "app/log.h"
#include "platform/platform.h"
#include "update/freshness.h"

namespace {
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
constexpr std::size_t kBlockSize = 1024 * 1024;
} // namespace

std::string calculateSHA256(const std::string& path)
{
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
    if (err)
        fatalf("  -> Failed to open file: {}", err.message());

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        fatal("  -> Failed to calculate checksum: cannot initialise SHA-256");
    std::vector<unsigned char> block(kBlockSize);
    for (;;) {
        std::int64_t n = file.read(block.data(), block.size(), err);
        if (n < 0)
            fatalf("  -> Failed to calculate checksum: {}", err.message());
        // Zero bytes read is the end of the file; an empty file gets here at once and yields the
        // digest of no bytes.
        if (n == 0)
            break;
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(n));
    }
    // Sized for the largest digest OpenSSL has; length comes back as 32 for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    if (!file.close(err))
        fatal(err.message());

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 becomes "a7".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}
