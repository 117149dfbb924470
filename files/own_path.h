// The names the loader writes are its own: whatever else stands there (a
// link planted to send the writes elsewhere, a folder, a FIFO) is cleared
// before the loader writes, and never followed.
#pragma once

#include <string>
#include <system_error>

// Removes whatever stands at the path unless it is a regular file or
// nothing. A link goes itself; what it names stays.
bool clearForFile(const std::string& path, std::error_code& err);

// Creates the directory `path`, which lies under `base`, with its missing
// parents below `base`; a link or anything else that is not a directory at
// one of those names is removed first, so no write below goes elsewhere.
// `base` itself is taken as it is, and so is a path outside it.
bool makeOwnDirectories(const std::string& base, const std::string& path, std::error_code& err);
