/*
 * Wraps Sha256Digest so that callers need no error checks: a failed step, set-up included, ends in
 * fatal().
 */
#include "update/sha256_stream.h"

#include "app/log.h"

namespace {
[[noreturn]] void digestFailed()
{
    fatal("  -> Failed to calculate checksum: the digest failed");
}
} // namespace

Sha256Stream::Sha256Stream()
{
    if (!digest_.ready())
        fatal("  -> Failed to calculate checksum: cannot initialise SHA-256");
}

void Sha256Stream::add(std::span<const unsigned char> bytes)
{
    if (!digest_.update(bytes))
        digestFailed();
}

std::string Sha256Stream::hex()
{
    Sha256Digest::Value value;
    if (!digest_.finish(value))
        digestFailed();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : value) {
        // High half first, and a zero half is written too: 0xa7 gives "a7" and 0x05 gives "05", so
        // 32 bytes make 64 digits.
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}
