/*
 * Computes SHA-256 through CNG: the constructor opens the algorithm provider and creates a hash on
 * it, update() feeds the hash and finish() writes out the digest. Set-up that fails at either step
 * leaves the hash handle null, which is what ready() reports, so callers ask it before feeding
 * anything.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "update/sha256_digest.h"

namespace {
struct AlgorithmCloser {
    void operator()(BCRYPT_ALG_HANDLE handle) const { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct HashDestroyer {
    void operator()(BCRYPT_HASH_HANDLE handle) const { BCryptDestroyHash(handle); }
};
bool succeeded(NTSTATUS status)
{
    // Success and informational codes are zero or positive; warnings and errors have the top bit
    // set, so they are negative.
    return status >= 0;
}
} // namespace

struct Sha256Digest::State {
    std::unique_ptr<void, AlgorithmCloser> algorithm;
    std::unique_ptr<void, HashDestroyer> hash;
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>())
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return;
    state_->algorithm.reset(algorithm);
    // With no object buffer CNG keeps the hash state itself (Windows 7 on).
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)))
        state_->hash.reset(hash);
}

Sha256Digest::~Sha256Digest()
{
    state_->hash.reset(); // the hash before its algorithm
}

bool Sha256Digest::ready() const
{
    return state_->hash != nullptr;
}

bool Sha256Digest::update(std::span<const unsigned char> bytes)
{
    // CNG takes at most a ULONG at a time.
    constexpr std::size_t kMaxPiece = 1u << 30;
    // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB; empty input makes no call and succeeds.
    while (!bytes.empty()) {
        std::span<const unsigned char> piece = bytes.first(std::min(bytes.size(), kMaxPiece));
        if (!succeeded(BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(piece.data()),
                                      static_cast<ULONG>(piece.size()), 0)))
            return false;
        bytes = bytes.subspan(piece.size());
    }
    return true;
}

bool Sha256Digest::finish(Value& value)
{
    // CNG wants the buffer length to equal the digest length, here 32 bytes.
    return succeeded(BCryptFinishHash(state_->hash.get(), value.data(), static_cast<ULONG>(value.size()), 0));
}
