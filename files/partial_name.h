// Where a file that replaces another is written until it is complete and
// checked: beside its target, so that taking the target's place is a rename
// within one file system, and whatever fails leaves the target as it was.
#pragma once

#include <string>

inline std::string partialName(const std::string& target)
{
    return target + ".part";
}
