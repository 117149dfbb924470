/*
 * Checks a statement in a fixed order and stops at the first failure, returning a message for it.
 * The signature is checked before the text is parsed, so the fields compared later, and quoted in
 * the messages, come from signed text. When all comparisons pass, the parsed statement is handed
 * back with an empty refusal.
 */
#include "update/statement_check.h"

#include <fmt/format.h>

namespace {

constexpr std::size_t kMostStatementBytes = 4096;

StatementVerdict refused(std::string message)
{
    return {std::nullopt, std::move(message)};
}

} // namespace

StatementVerdict checkStatement(const std::vector<UpdateKey>& keys, std::string_view statementBase64,
                                std::string_view signatureBase64, const StatementExpectation& expected)
{
    const std::string& local = expected.localPath;
    const std::string& url = expected.url;
    std::optional<std::string> text = decodeBase64(statementBase64, kMostStatementBytes);
    // The signature covers the decoded bytes, not the base64 text. A statement that decodes to
    // over 4096 bytes gets this same message.
    if (!text || text->empty() || !signedByAny(keys, *text, signatureBase64))
        return refused(fmt::format("Error, the signature of '{}' file from '{}' url is missing or does not match "
                                   "the update key.",
                                   local, url));
    const std::string about = fmt::format("Error, the release statement of '{}' file from '{}' url", local, url);
    std::optional<ReleaseStatement> statement = parseStatement(*text);
    if (!statement)
        return refused(about + " cannot be read.");
    if (statement->path != pathOfUrl(url))
        return refused(fmt::format("{} is for another file ('{}').", about, statement->path));
    if (expected.size >= 0 && statement->size != expected.size)
        return refused(fmt::format("{} is for another size ({} bytes, the server announced {}).", about,
                                   statement->size, expected.size));
    if (statement->checksum != expected.checksum)
        return refused(fmt::format("{} is for another checksum.", about));
    // With the five-minute skew, a statement that expired at 12:00 still passes at 12:05 and is
    // refused at 12:06.
    if (statement->expires + kClockSkew < expected.now)
        return refused(fmt::format("{} expired at {}.", about, formatUtcTime(statement->expires)));
    // An equal release passes: with 7 as the highest accepted, 7 passes and 6 is refused.
    if (statement->release < expected.highestAccepted)
        return refused(fmt::format("{} is for release {}, older than release {} already installed.", about,
                                   statement->release, expected.highestAccepted));
    return {statement, {}};
}
