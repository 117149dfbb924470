/*
 * Turns a release statement between its canonical text and a struct, and reduces a URL to the
 * decoded path such a statement can be compared with. Parsing splits the text into lines, takes
 * each value by its fixed position and key, then checks each value's form; one failure anywhere
 * gives nullopt, with no partial result. Numbers, checksum and date each have a single accepted
 * spelling, so a text that parses is the one formatStatement writes for the same values. No
 * signature is checked here.
 */
#include "update/release_statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

constexpr std::string_view kFirstLine = "mirevault-release 1";

// The value of the line "key value", nullopt for any other line.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key)
{
    // The length test comes first: it refuses an empty value and keeps line[key.size()] in range.
    // For key "size", "size 42" has 7 characters, more than 5, and gives "42".
    if (line.size() <= key.size() + 1 || !line.starts_with(key) || line[key.size()] != ' ')
        return std::nullopt;
    return line.substr(key.size() + 1);
}

// Decimal digits only, no sign, no leading zero but for 0 itself.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text)
{
    Number value{};
    // from_chars alone would take a minus sign for a signed type and leading zeros, which would
    // give one number several spellings.
    if (text.empty() || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits that overflow Number end here: 9223372036854775808 is refused as an int64_t.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool isChecksum(std::string_view text)
{
    // Upper-case digits are refused, so checksums can be compared as plain strings.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes either case, since URL escapes come in both; -1 marks a character that is no hexadecimal
// digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string formatUtcTime(StatementTime time)
{
    using namespace std::chrono;
    // Rounding down rather than toward zero keeps the time of day non-negative before 1970: one
    // second before the epoch is 1969-12-31, 23:59:59.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

std::optional<StatementTime> parseUtcTime(std::string_view text)
{
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // Gives -1 for any non-digit, which the range checks below refuse, so a sign or space inside a
    // field cannot pass.
    auto field = [&text](std::size_t at, std::size_t length) {
        std::string_view digits = text.substr(at, length);
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return -1;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    const int y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2),
              s = field(17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return std::nullopt;
    // Builds without complaint from month 13 or 30 February; ok() is what refuses them. The fields
    // are known to be non-negative by now, so the casts to unsigned keep their values.
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok())
        return std::nullopt;
    return sys_days{date} + hours{h} + minutes{mi} + seconds{s};
}

std::optional<ReleaseStatement> parseStatement(std::string_view text)
{
    // The views point into the caller's text; the values kept are copied into strings only at the
    // return.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt; // every line ends with a newline
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // A blank line counts as a line, so an extra newline at the end makes seven and is refused.
    // The count must be checked before the fixed indexes are used.
    if (lines.size() != 6 || lines[0] != kFirstLine)
        return std::nullopt;
    std::optional<std::string_view> path = valueOf(lines[1], "path");
    std::optional<std::string_view> size = valueOf(lines[2], "size");
    std::optional<std::string_view> checksum = valueOf(lines[3], "sha256");
    std::optional<std::string_view> release = valueOf(lines[4], "release");
    std::optional<std::string_view> expires = valueOf(lines[5], "expires");
    if (!path || !size || !checksum || !release || !expires || !path->starts_with('/') || !isChecksum(*checksum))
        return std::nullopt;
    std::optional<std::int64_t> bytes = parseNumber<std::int64_t>(*size);
    std::optional<std::uint64_t> number = parseNumber<std::uint64_t>(*release);
    std::optional<StatementTime> until = parseUtcTime(*expires);
    if (!bytes || !number || !until)
        return std::nullopt;
    return ReleaseStatement{std::string(*path), *bytes, std::string(*checksum), *number, *until};
}

std::string formatStatement(const ReleaseStatement& statement)
{
    return fmt::format("{}\npath {}\nsize {}\nsha256 {}\nrelease {}\nexpires {}\n", kFirstLine, statement.path,
                       statement.size, statement.checksum, statement.release, formatUtcTime(statement.expires));
}

std::string pathOfUrl(std::string_view url)
{
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return {};
    rest.remove_prefix(slash);
    // Cut before decoding, so an escaped "%3F" stays in the path as a question mark instead of
    // starting a query. With neither character present, npos keeps the whole rest.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        int high = 0, low = 0;
        // An escape that is cut short or not hexadecimal is copied as it stands. "%2F" gives 2 *
        // 16 + 15 = 47, a slash; decoding runs once, so "%2520" becomes "%20".
        if (rest[i] == '%' && i + 2 < rest.size() && (high = hexValue(rest[i + 1])) >= 0 &&
            (low = hexValue(rest[i + 2])) >= 0) {
            path += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}
