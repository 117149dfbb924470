// What the POSIX implementation files share among themselves.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// Removes the entry `name` of the open folder `parent`, a folder with all
// it holds, never following a link on the way.
bool removeAt(int parent, const std::string& name, std::error_code& err);

// Swaps two entries, each named relative to a folder (AT_FDCWD: the current
// one), in one step, whatever their kinds. operation_not_supported where
// the kernel or the file system has no such call.
bool exchangeAt(int fromFolder, const char* from, int toFolder, const char* to, std::error_code& err);

} // namespace platform
