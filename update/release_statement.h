// What the holder of the update key says of one file of a release: which
// file it is (the path of its address), its size and SHA-256, the number of
// the release, and until when the statement holds. The server sends it
// beside its signature; a statement signed for one file, one release or one
// month says nothing of another, so an old file with its old signature, a
// file served under another name or a frozen server are refused.
//
// The text is canonical, one "key value" line each, in this order, each
// ending with "\n":
//   mirevault-release 1
//   path /runtime/java.zip
//   size 158054400
//   sha256 <64 lower-case hexadecimal digits>
//   release 12
//   expires 2027-01-14T19:00:00Z
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Whole seconds, UTC: any year a statement may name fits (a system_clock
// time point in nanoseconds ends in 2262).
using StatementTime = std::chrono::sys_seconds;

struct ReleaseStatement {
    std::string path;       // the URL's path, as the server names the file
    std::int64_t size = 0;  // bytes
    std::string checksum;   // SHA-256, 64 lower-case hexadecimal digits
    std::uint64_t release = 0;
    StatementTime expires;

    bool operator==(const ReleaseStatement&) const = default;
};

// nullopt unless the text is exactly a statement as formatStatement writes it.
std::optional<ReleaseStatement> parseStatement(std::string_view text);
std::string formatStatement(const ReleaseStatement& statement);

// "2027-01-14T19:00:00Z"; parseUtcTime takes only that form.
std::string formatUtcTime(StatementTime time);
std::optional<StatementTime> parseUtcTime(std::string_view text);

// The path of an https address, its %XX escapes decoded, without query or
// fragment: "/runtime/java.zip". Empty when the address has none.
std::string pathOfUrl(std::string_view url);
