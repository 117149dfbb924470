// Ed25519 keys pinned in the build. With them, a downloaded file is used
// only when the server sends a statement of that file signed by one of the
// keys (update/release_statement.h), and the bytes match it: whoever
// controls the server, its CDN or its storage cannot make the loader run
// other code. More than one key lets a release of the loader trust the next
// key before the operator signs with it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using UpdateKey = std::array<unsigned char, 32>;

// The build's keys; empty when signatures are not asked for.
std::vector<UpdateKey> pinnedUpdateKeys();

// A key written as 64 hexadecimal digits; nothing when malformed.
std::optional<UpdateKey> parseUpdateKey(const std::string& hex);

// One key a line, as the build embeds them; nothing when a line is malformed.
std::optional<std::vector<UpdateKey>> parseUpdateKeys(std::string_view text);

// Whether signatureBase64 (base64 of the 64-byte signature) signs message
// with the key. An empty message, or a missing or malformed signature: false.
bool signatureMatches(const UpdateKey& key, std::string_view message, std::string_view signatureBase64);

// The same, with any of the keys.
bool signedByAny(const std::vector<UpdateKey>& keys, std::string_view message, std::string_view signatureBase64);

// Standard base64 (with padding); nothing when malformed or longer than
// mostBytes once decoded.
std::optional<std::string> decodeBase64(std::string_view text, std::size_t mostBytes);
