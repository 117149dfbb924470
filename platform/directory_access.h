// The access list of the machine-wide work directory. The loader runs as
// administrator and starts programs from there; a folder made under the
// drive root would let every signed-in user modify its contents.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// The protected list, as SDDL: Administrators and SYSTEM full control,
// Users read and execute, all inherited by what is created inside, nothing
// inherited from above.
inline constexpr const char* kProtectedDirectorySddl =
    "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";

// Creates the directory (its parent must exist) when missing. When this
// call created it, or its owner is the Administrators group or SYSTEM and its
// list is not protected yet, gives it the protected list, which reaches what
// is already inside as well. A folder that someone else owns (a user could
// make it before the first run) is taken over: the Administrators become
// its owner and the owner of all it holds, which gets only what the folder
// passes on, and links and junctions inside are removed.
// Nothing to do on POSIX, where the work directory lies in the user's home.
bool protectMachineDirectory(const std::string& path, std::error_code& err);

} // namespace platform
