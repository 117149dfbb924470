// The access list of the machine-wide work directory. The loader runs as
// administrator and starts programs from there; a folder made under the
// drive root would let every signed-in user modify its contents.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The protected list, as SDDL: Administrators and SYSTEM full control,
// Users read and execute, all inherited by what is created inside, nothing
// inherited from above.
inline constexpr const char* kProtectedDirectorySddl =
    "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";

// What was found at the name and done about it, for the log.
struct WorkFolderReport {
    struct MovedAside {
        std::string from;
        std::string to;
        std::string what; // "a link", "a file", "another account's folder", ...
    };
    std::vector<MovedAside> movedAside;
    bool tookOver = false;
};

// Makes sure the directory (its parent must exist) is a real folder that
// the Administrators own, with the protected list, and nothing else. What
// stands at the name is opened as the entry itself, never through a link,
// and judged through that handle (platform/work_folder_decision.h):
// missing, it is created with the list in the create call; a link, a file
// or another account's folder is renamed aside (the link itself, never what
// it names) and a fresh folder made; an administrator's folder without the
// list (an earlier release's) gets owner and list through its handle, and
// so does all it holds, walked by handle, with the links inside removed
// (when something inside is closed to the Administrators, the folder is
// moved aside instead).
// The result is checked through a new handle; a name that keeps changing
// under it fails after a few rounds.
// Nothing to do on POSIX, where the work directory lies in the user's home.
bool protectMachineDirectory(const std::string& path, WorkFolderReport& report, std::error_code& err);

} // namespace platform
