/*
 * Splits the header value at its dash and slash, converts the pieces to numbers and accepts only a
 * range that begins at the requested byte and ends at the last one.
 */
#include "update/content_range.h"

#include <charconv>
#include <optional>

namespace {

std::optional<std::int64_t> position(std::string_view text)
{
    std::int64_t value = 0;
    // from_chars would accept a leading minus, so the first character has to be a digit.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

bool continuesPart(std::string_view contentRange, std::int64_t from, std::int64_t fileSize)
{
    constexpr std::string_view kUnit = "bytes ";
    if (!contentRange.starts_with(kUnit))
        return false;
    contentRange.remove_prefix(kUnit.size());
    const std::size_t dash = contentRange.find('-');
    const std::size_t slash = contentRange.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return false;
    std::optional<std::int64_t> first = position(contentRange.substr(0, dash));
    std::optional<std::int64_t> last = position(contentRange.substr(dash + 1, slash - dash - 1));
    const std::string_view total = contentRange.substr(slash + 1);
    std::optional<std::int64_t> size = total == "*" ? std::optional<std::int64_t>(fileSize) : position(total);
    // A "*" with an unknown fileSize of -1 makes size -1, which is refused here.
    if (!first || !last || !size || *size <= 0 || (fileSize >= 0 && *size != fileSize))
        return false;
    return *first == from && *last >= *first && *last == *size - 1;
}
