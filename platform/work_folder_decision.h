// What becomes of whatever stands at the machine-wide work folder's name.
// The Win32 side reads it through a handle that never follows a link and
// fills a WorkFolderFinding; the choice is made here, from that record
// alone, before anything is changed. Plain data, so every case is tested
// on any system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class FoundKind {
    Absent,
    Directory,    // a real folder
    File,         // anything else that is not a link
    ReparsePoint, // a junction, symbolic link or mount point
};

// Whom an owner or an access list's entry names. Only the Administrators
// and SYSTEM are trusted: the elevated loader shares its own account with
// every program the player starts without elevation, so what that account
// owns or may change, any of those programs may change as well.
enum class Account {
    Administrators, // S-1-5-32-544
    System,         // S-1-5-18
    RunningAccount, // the loader's own user, elevated or not
    Other,
    Unknown, // an owner that cannot be read
};

bool isTrusted(Account account);

// One allowed entry of an access list.
struct AllowedEntry {
    Account who = Account::Other;
    std::uint32_t mask = 0;
};

struct WorkFolderFinding {
    FoundKind kind = FoundKind::Absent;
    Account owner = Account::Unknown;
    // Nothing flows in from the drive's list.
    bool listProtected = false;
    // Someone but the Administrators and SYSTEM may write, delete, or
    // change the list or the owner.
    bool othersMayChange = true;
    // False where the file system keeps no owners or lists (Wine): a new
    // file's owner, given at its creation, does not read back.
    bool listsKept = true;
};

enum class WorkFolderStep {
    Create,    // nothing there: made with the protected list in the call
    Use,       // the loader's own
    TakeOver,  // the Administrators' folder without the list (an earlier release's)
    MoveAside, // someone else's, a link, or a file: renamed away, never followed
};

WorkFolderStep decideWorkFolder(const WorkFolderFinding& found);

// Rights that let the holder change a folder or what it holds.
inline constexpr std::uint32_t kChangeRights = 0x00000002u   // FILE_WRITE_DATA / FILE_ADD_FILE
                                               | 0x00000004u // FILE_APPEND_DATA / FILE_ADD_SUBDIRECTORY
                                               | 0x00000010u // FILE_WRITE_EA
                                               | 0x00000040u // FILE_DELETE_CHILD
                                               | 0x00000100u // FILE_WRITE_ATTRIBUTES
                                               | 0x00010000u // DELETE
                                               | 0x00040000u // WRITE_DAC
                                               | 0x00080000u // WRITE_OWNER
                                               | 0x10000000u // GENERIC_ALL
                                               | 0x40000000u; // GENERIC_WRITE

// Whether a list lets anyone but the trusted change the folder; a missing
// list (no DACL at all) lets everyone.
bool othersMayChange(bool listPresent, const std::vector<AllowedEntry>& allowed);

// What a take-over does with one entry found inside the folder.
enum class ContentStep {
    Remove,          // a link of any kind: removed itself, never followed
    TakeOver,        // a file: the Administrators' with the folder's list
    TakeOverAndWalk, // a folder: the same, then its own entries
    Skip,            // gone meanwhile
};

ContentStep decideContentEntry(FoundKind kind);

// How many times the name is judged and acted on before the loader gives
// up: someone who keeps putting things there cannot hold it for ever.
inline constexpr int kWorkFolderRounds = 6;

// The name a folder moved out of the way gets: beside it, with the time and
// a random tag, so nobody can take it beforehand.
std::string asideName(std::string_view path, std::string_view stamp);

} // namespace platform
