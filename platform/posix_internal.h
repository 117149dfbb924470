// What the POSIX implementation files share among themselves.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// Removes the entry `name` of the open folder `parent`, a folder with all
// it holds, never following a link on the way.
bool removeAt(int parent, const std::string& name, std::error_code& err);

} // namespace platform
