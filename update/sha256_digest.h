// SHA-256 over bytes fed in pieces, by the system's own implementation:
// Windows' CNG (sha256_cng.cpp) or OpenSSL (sha256_openssl.cpp); the build
// compiles one of them.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

class Sha256Digest {
public:
    using Value = std::array<unsigned char, 32>;

    Sha256Digest();
    ~Sha256Digest();
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    // False when the system could not set the digest up; nothing else works then.
    bool ready() const;
    bool update(std::span<const unsigned char> bytes);
    // The digest of everything fed in; the object is spent afterwards.
    bool finish(Value& value);

private:
    struct State;
    std::unique_ptr<State> state_;
};
