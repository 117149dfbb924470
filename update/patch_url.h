// Where the distribution server keeps the patch from one copy of a file to
// another: beside the file, named by both copies' SHA-256, so that the name
// never changes meaning and caches may keep it for good.
#pragma once

#include <string>
#include <string_view>

// "<url>.patches/<from>-<to>.zst", the query or fragment, if any, kept
// after the path.
std::string patchUrl(std::string_view url, std::string_view fromSha256, std::string_view toSha256);
