/*
 * Turns the embedded key text into Ed25519 keys and checks detached signatures against them with
 * libsodium. pinnedUpdateKeys() has the text split into lines and each line decoded; signedByAny()
 * tries the keys in turn through signatureMatches(). The parsing and decoding functions initialise
 * libsodium, and verification relies on its decoding step for that.
 */
#include "update/update_key.h"

#include <sodium.h>

#include <mutex>

#include "app/log.h"
#include "assets/embedded.h"

namespace {

void initSodiumOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0)
            fatal("  -> Failed to initialise the signature check.");
    });
}

} // namespace

std::optional<UpdateKey> parseUpdateKey(const std::string& hex)
{
    initSodiumOnce();
    UpdateKey key{};
    std::size_t length = 0;
    // The length must be exactly 64 characters, so a line that ends in a carriage return (65) is
    // refused.
    if (hex.size() != 2 * key.size() ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != key.size())
        return std::nullopt;
    return key;
}

std::optional<std::vector<UpdateKey>> parseUpdateKeys(std::string_view text)
{
    std::vector<UpdateKey> keys;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline; then end is npos and the whole rest is consumed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty())
            continue;
        std::optional<UpdateKey> key = parseUpdateKey(std::string(line));
        if (!key)
            return std::nullopt;
        keys.push_back(*key);
    }
    return keys;
}

std::vector<UpdateKey> pinnedUpdateKeys()
{
    std::span<const unsigned char> text = findEmbedded("keys", "update-key.hex");
    if (text.empty())
        return {};
    std::optional<std::vector<UpdateKey>> keys =
        parseUpdateKeys({reinterpret_cast<const char*>(text.data()), text.size()});
    // Embedded text without a key, such as blank lines alone, is fatal, because an empty list
    // would read as signatures not asked for.
    if (!keys || keys->empty())
        fatal("  -> The embedded update key is malformed.");
    return *keys;
}

std::optional<std::string> decodeBase64(std::string_view text, std::size_t mostBytes)
{
    initSodiumOnce();
    std::string bytes(mostBytes, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Because end is passed, decoding stops at the first character outside the alphabet without
    // failing; comparing end with the end of the text refuses such input. Empty text decodes to an
    // empty string, not to nothing.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

bool signatureMatches(const UpdateKey& key, std::string_view message, std::string_view signatureBase64)
{
    std::optional<std::string> signature = decodeBase64(signatureBase64, crypto_sign_BYTES);
    // Verification reads exactly 64 signature bytes, so a shorter signature must be stopped here;
    // a longer one has already failed to decode.
    if (message.empty() || !signature || signature->size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.data()) == 0;
}

bool signedByAny(const std::vector<UpdateKey>& keys, std::string_view message, std::string_view signatureBase64)
{
    for (const UpdateKey& key : keys) {
        if (signatureMatches(key, message, signatureBase64))
            return true;
    }
    return false;
}
