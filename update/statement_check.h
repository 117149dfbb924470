// Whether the statement the server sent with a file lets the loader fetch
// it: signed by a pinned key, for the address asked, for the size and
// checksum announced, not expired, and not of an older release than one
// already installed from that address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/release_statement.h"
#include "update/update_key.h"

// How far the player's clock may run ahead of the signer's.
inline constexpr std::chrono::minutes kClockSkew{5};

// What the statement is held to.
struct StatementExpectation {
    std::string url;
    std::string localPath;        // for the messages
    std::int64_t size = -1;       // announced; -1 when not
    std::string checksum;         // announced
    StatementTime now;
    std::uint64_t highestAccepted = 0; // 0: none accepted yet
};

struct StatementVerdict {
    std::optional<ReleaseStatement> accepted;
    std::string refusal; // the dialog's message when not accepted
};

// statementBase64 and signatureBase64 are the X-Release-Statement and
// X-Signature-Ed25519 headers.
StatementVerdict checkStatement(const std::vector<UpdateKey>& keys, std::string_view statementBase64,
                                std::string_view signatureBase64, const StatementExpectation& expected);
