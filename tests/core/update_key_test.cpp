/*
 * Tests signature checks on update messages with key pairs made on the spot. Signer holds a fresh
 * libsodium pair and returns a detached signature as base64 text, the form handed to
 * signatureMatches and signedByAny. Accepted signatures are checked before refused ones, so a
 * function that refuses everything cannot pass.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "update/update_key.h"

namespace {

struct Signer {
    UpdateKey publicKey{};
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    Signer() { crypto_sign_keypair(publicKey.data(), secretKey); }

    std::string sign(const std::string& message) const
    {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secretKey);
        // The 64 signature bytes become 88 base64 characters; the macro adds one for the
        // terminator, which the conversion to std::string relies on.
        char text[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(text, sizeof text, signature, sizeof signature, sodium_base64_VARIANT_ORIGINAL);
        return text;
    }
};

TEST(UpdateKey, OnlyTheKeysSignatureOfThatMessageCounts)
{
    ASSERT_GE(sodium_init(), 0);
    const Signer owner;
    const Signer stranger;
    const std::string message = "mirevault-release 1\n";
    const std::string signature = owner.sign(message);
    EXPECT_TRUE(signatureMatches(owner.publicKey, message, signature));

    // The signature of the empty message is genuine, so signatureMatches has to refuse empty input
    // itself. Cut to 40 characters, a signature is still well-formed base64 but decodes to just 30
    // bytes.
    struct Case {
        const char* what;
        std::string message;
        std::string signature;
    } refused[] = {
        {"missing", message, ""},
        {"another key", message, stranger.sign(message)},
        {"another message", message + " ", signature},
        {"empty message", "", owner.sign("")},
        {"not base64", message, "not base64!"},
        {"trailing text", message, signature + "AAAA"},
        {"cut short", message, signature.substr(0, 40)},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(signatureMatches(owner.publicKey, c.message, c.signature)) << c.what;
}

TEST(UpdateKey, AnyPinnedKeyMaySign)
{
    const Signer old, next, stranger;
    const std::string message = "statement";
    const std::vector<UpdateKey> keys{old.publicKey, next.publicKey};
    EXPECT_TRUE(signedByAny(keys, message, old.sign(message)));
    EXPECT_TRUE(signedByAny(keys, message, next.sign(message)));
    EXPECT_FALSE(signedByAny(keys, message, stranger.sign(message)));
    EXPECT_FALSE(signedByAny({}, message, old.sign(message)));
}

TEST(UpdateKey, KeyParsing)
{
    // 64 hex digits make a 32-byte key. 62 and 66 digits are whole bytes too, so they are refused
    // for length, not for an odd digit.
    EXPECT_TRUE(parseUpdateKey(std::string(64, 'f')));
    EXPECT_FALSE(parseUpdateKey(std::string(62, 'f')));
    EXPECT_FALSE(parseUpdateKey(std::string(66, 'f')));
    EXPECT_FALSE(parseUpdateKey(std::string(64, 'g')));
    const std::string a(64, 'a'), b(64, 'b');
    ASSERT_TRUE(parseUpdateKeys(a + "\n" + b + "\n"));
    EXPECT_EQ(parseUpdateKeys(a + "\n" + b + "\n")->size(), 2u);
    // One bad line voids the whole list instead of yielding the good key before it.
    EXPECT_FALSE(parseUpdateKeys(a + "\n" + "bb\n"));
    EXPECT_TRUE(pinnedUpdateKeys().empty()) << "the test programs carry no key";
}

} // namespace
