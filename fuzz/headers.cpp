// A server's response headers, as curl hands them over line by line: the
// input is the raw header block ("\n"-separated lines, line ends kept).
// parseHeaderLine keeps the status and says when the final response's
// headers are complete; the X-Checksum-SHA256 and X-Signature-Ed25519
// values of the last response (found case-insensitively and trimmed, as
// curl_easy_header gives them) then go through the signature check. (The
// freshness check only compares the checksum value with a digest for
// equality; nothing there parses it.)
//
// The signature check runs against a fixed key whose signature of the
// payload's checksum is in the seed corpus: it may accept that pair and
// nothing else. An X-Release-Statement is decoded and parsed: a text the
// parser takes must be the one its formatter writes (one spelling each).
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/fatal_throws.h"
#include "update/release_statement.h"
#include "update/response_headers.h"
#include "update/sha256_stream.h"
#include "update/update_key.h"

namespace {

// crypto_sign_seed_keypair of 32 bytes 0x4d; fuzz/corpus/headers holds
// this key's signature of the payload's checksum.
constexpr std::string_view kPayload = "Mirevault fuzz payload\n";

struct Fixed {
    UpdateKey key{};
    std::string checksum;  // SHA-256 of the payload, lower-case hex
    std::string signature; // its signature, base64
};

Fixed makeFixed()
{
    Fixed fixed;
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), 0x4d);
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    if (sodium_init() < 0 || crypto_sign_seed_keypair(fixed.key.data(), secret, seed) != 0)
        std::abort();
    Sha256Stream hash;
    hash.add({reinterpret_cast<const unsigned char*>(kPayload.data()), kPayload.size()});
    fixed.checksum = hash.hex();
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(fixed.checksum.data()),
                         fixed.checksum.size(), secret);
    char base64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, signature, sizeof signature, sodium_base64_VARIANT_ORIGINAL);
    fixed.signature = base64;
    return fixed;
}

const Fixed& fixed()
{
    static const Fixed instance = makeFixed();
    return instance;
}

std::string_view trim(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// libsodium 1.0.18's base64 decoder reads its input as signed chars and
// takes every byte above 0x7f for '/': such a text carries the same
// signature bytes, so it is no forgery, only another spelling.
std::string asDecoded(std::string text)
{
    for (char& c : text) {
        if (static_cast<unsigned char>(c) > 0x7f)
            c = '/';
    }
    return text;
}

struct Announced {
    std::string checksum;
    std::string signature;
    std::string statement;
    bool haveChecksum = false;
    bool haveSignature = false;
    bool haveStatement = false;
};

// The first value of each header in the current response, as
// HttpResponse::header returns it.
void collect(Announced& announced, std::string_view line)
{
    if (startsWithNoCase(line, "HTTP/")) {
        announced = {};
        return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (name.size() == 17 && startsWithNoCase(name, "X-Checksum-SHA256") && !announced.haveChecksum) {
        announced.checksum = value;
        announced.haveChecksum = true;
    } else if (name.size() == 19 && startsWithNoCase(name, "X-Signature-Ed25519") && !announced.haveSignature) {
        announced.signature = value;
        announced.haveSignature = true;
    } else if (name.size() == 19 && startsWithNoCase(name, "X-Release-Statement") && !announced.haveStatement) {
        announced.statement = value;
        announced.haveStatement = true;
    }
}

void checkLine(const HeaderState& before, const HeaderState& after, std::string_view line)
{
    if (startsWithNoCase(line, "HTTP/")) {
        mustHold(!after.headersDone && !after.sawLocation, "a status line left the last response's state", line);
        mustHold(after.status >= -99 && after.status <= 999, "a status of more than three digits", line);
        mustHold(after.reason.empty() || (after.reason.back() != '\r' && after.reason.back() != '\n' &&
                                          after.reason.back() != ' '),
                 "a reason with its line end", after.reason);
        return;
    }
    mustHold(after.status == before.status && after.reason == before.reason, "the status changed", line);
    if (after.headersDone && !before.headersDone) {
        mustHold(line == "\r\n" || line == "\n", "headers complete before the blank line", line);
        mustHold(after.status < 100 || after.status >= 200, "an interim answer taken as final", line);
        mustHold(!(after.status >= 300 && after.status < 400 && after.sawLocation),
                 "a redirect taken as final", line);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    HeaderState state;
    Announced announced;
    std::size_t pos = 0;
    while (pos < input.size()) {
        std::size_t end = input.find('\n', pos);
        end = end == std::string_view::npos ? input.size() : end + 1;
        const std::string_view line = input.substr(pos, end - pos);
        const HeaderState before = state;
        parseHeaderLine(state, line);
        checkLine(before, state, line);
        collect(announced, line);
        pos = end;
    }

    const Fixed& known = fixed();
    try {
        // The download's check, and each value against the genuine other half.
        if (signatureMatches(known.key, announced.checksum, announced.signature))
            mustHold(announced.checksum == known.checksum && asDecoded(announced.signature) == known.signature,
                     "a signature accepted that the key never made", announced.signature);
        if (signatureMatches(known.key, known.checksum, announced.signature))
            mustHold(asDecoded(announced.signature) == known.signature, "another text of the signature accepted",
                     announced.signature);
        if (signatureMatches(known.key, announced.checksum, known.signature))
            mustHold(announced.checksum == known.checksum, "the signature accepted for another checksum",
                     announced.checksum);
        if (std::optional<std::string> text = decodeBase64(announced.statement, 4096)) {
            if (std::optional<ReleaseStatement> statement = parseStatement(*text))
                mustHold(formatStatement(*statement) == *text, "a statement with two spellings", *text);
        }
    } catch (const FatalRefusal&) {
        // Only a failing libsodium start-up is fatal there.
    }
    // Any text, not only the decoded header, goes through the parser.
    if (std::optional<ReleaseStatement> statement = parseStatement(input))
        mustHold(formatStatement(*statement) == input, "a statement with two spellings", input);
    return 0;
}
