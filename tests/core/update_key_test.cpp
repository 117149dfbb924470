#include <gtest/gtest.h>
#include <sodium.h>

#include "update/update_key.h"

namespace {

struct Signer {
    UpdateKey publicKey{};
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    Signer() { crypto_sign_keypair(publicKey.data(), secretKey); }

    std::string sign(const std::string& checksum) const
    {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(checksum.data()),
                             checksum.size(), secretKey);
        char text[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(text, sizeof text, signature, sizeof signature, sodium_base64_VARIANT_ORIGINAL);
        return text;
    }
};

TEST(UpdateKey, OnlyTheKeysSignatureOfThatChecksumCounts)
{
    ASSERT_GE(sodium_init(), 0);
    const Signer owner;
    const Signer stranger;
    const std::string checksum(64, 'a');
    const std::string signature = owner.sign(checksum);
    EXPECT_TRUE(signatureMatches(owner.publicKey, checksum, signature));

    struct Case {
        const char* what;
        std::string checksum;
        std::string signature;
    } refused[] = {
        {"missing", checksum, ""},
        {"another key", checksum, stranger.sign(checksum)},
        {"another checksum", std::string(64, 'b'), signature},
        {"no checksum announced", "", owner.sign("")},
        {"upper-case checksum", std::string(64, 'A'), signature},
        {"not base64", checksum, "not base64!"},
        {"cut short", checksum, signature.substr(0, 40)},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(signatureMatches(owner.publicKey, c.checksum, c.signature)) << c.what;
}

TEST(UpdateKey, HexKeyParsing)
{
    EXPECT_TRUE(parseUpdateKey(std::string(64, 'f')));
    EXPECT_FALSE(parseUpdateKey(std::string(62, 'f')));
    EXPECT_FALSE(parseUpdateKey(std::string(66, 'f')));
    EXPECT_FALSE(parseUpdateKey(std::string(64, 'g')));
    EXPECT_FALSE(pinnedUpdateKey()) << "the test programs carry no key";
}

} // namespace
