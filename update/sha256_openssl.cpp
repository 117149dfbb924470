/*
 * Computes SHA-256 through OpenSSL's EVP interface, with one context that is set up in the
 * constructor, fed by update() and read out by finish().
 */
#include <openssl/evp.h>

#include "update/sha256_digest.h"

namespace {
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
} // namespace

struct Sha256Digest::State {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>())
{
    state_->context.reset(EVP_MD_CTX_new());
    // A context that cannot be initialised is dropped, so ready() needs only the null test.
    if (state_->context && EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1)
        state_->context.reset();
}

// Defaulted here because destroying state_ needs the complete State.
Sha256Digest::~Sha256Digest() = default;

bool Sha256Digest::ready() const
{
    return state_->context != nullptr;
}

bool Sha256Digest::update(std::span<const unsigned char> bytes)
{
    return EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) == 1;
}

bool Sha256Digest::finish(Value& value)
{
    unsigned int length = 0;
    return EVP_DigestFinal_ex(state_->context.get(), value.data(), &length) == 1 && length == value.size();
}
