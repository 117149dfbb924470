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
    if (hex.size() != 2 * key.size() ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != key.size())
        return std::nullopt;
    return key;
}

std::optional<UpdateKey> pinnedUpdateKey()
{
    std::span<const unsigned char> text = findEmbedded("keys", "update-key.hex");
    if (text.empty())
        return std::nullopt;
    std::optional<UpdateKey> key = parseUpdateKey(std::string(text.begin(), text.end()));
    if (!key)
        fatal("  -> The embedded update key is malformed.");
    return key;
}

bool signatureMatches(const UpdateKey& key, const std::string& checksumHex, const std::string& signatureBase64)
{
    initSodiumOnce();
    unsigned char signature[crypto_sign_BYTES];
    std::size_t length = 0;
    if (checksumHex.empty() ||
        sodium_base642bin(signature, sizeof signature, signatureBase64.data(), signatureBase64.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof signature)
        return false;
    return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(checksumHex.data()),
                                       checksumHex.size(), key.data()) == 0;
}
