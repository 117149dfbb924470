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

// The folder below which `path` lies in names the loader owns: the work
// directory when the path lies in it, else the path's own folder (nothing
// above it is touched).
std::string ownedBaseOf(const std::string& path);

// Everything before the last separator; empty for a bare name.
std::string folderOf(const std::string& path);

// The folder to sync after a rename of the path: its folder, or "." for a
// bare name.
std::string folderOrHere(const std::string& path);
