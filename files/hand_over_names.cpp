/*
 * Turns an executable's name into its temporary one and back by putting a mark before the suffix
 * or taking it out.
 */
#include "files/hand_over_names.h"

namespace {
constexpr std::string_view kTemporaryMark = "-tmp";
} // namespace

// Only trailing text is ever touched, letter case included.
std::string temporaryName(const std::string& runningPath, std::string_view suffix)
{
    std::string base = runningPath;
    if (!suffix.empty() && base.ends_with(suffix))
        base.resize(base.size() - suffix.size());
    return base + std::string(kTemporaryMark) + std::string(suffix);
}

bool isTemporaryCopy(const std::string& runningPath, std::string_view suffix)
{
    return runningPath.ends_with(std::string(kTemporaryMark) + std::string(suffix));
}

std::string homeName(const std::string& runningPath, std::string_view suffix)
{
    std::size_t markLength = kTemporaryMark.size() + suffix.size();
    // Call this only for a path isTemporaryCopy accepts: on one shorter than the mark and suffix
    // the subtraction would wrap around. With ".exe", Reloade-tmp.exe loses 8 characters and gets
    // the suffix back.
    return runningPath.substr(0, runningPath.size() - markLength) + std::string(suffix);
}
