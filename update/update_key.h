// An optional Ed25519 key pinned in the build. With it, a downloaded file is
// used only when the server's announced SHA-256 carries a valid signature
// by that key (and the bytes match that checksum): whoever controls the
// server, its CDN or its storage cannot make the loader run other code.
#pragma once

#include <array>
#include <optional>
#include <string>

using UpdateKey = std::array<unsigned char, 32>;

// The build's key, or nothing when signatures are not asked for.
std::optional<UpdateKey> pinnedUpdateKey();

// A key written as 64 hexadecimal digits; nothing when malformed.
std::optional<UpdateKey> parseUpdateKey(const std::string& hex);

// Whether signatureBase64 (the X-Signature-Ed25519 header: base64 of the
// 64-byte signature) signs checksumHex (the 64 lower-case hexadecimal
// digits of X-Checksum-SHA256) with the key. Missing or malformed: false.
bool signatureMatches(const UpdateKey& key, const std::string& checksumHex, const std::string& signatureBase64);
