// One loader at a time per work directory: two at once would download into
// the same files and start the game twice.
#pragma once

#include <optional>
#include <string>

#include "platform/directory.h"
#include "platform/platform.h"

// True for a loader of the self-update hand-over, whose predecessor still
// holds the lock for a moment: the temporary copy, and the loader under
// its home name while the temporary copy lies beside it (the copy started
// it, and the copy's file goes only once this loader has the lock).
bool isHandOver(const std::string& runningPath);

// What keeps the work directory this process's: the lock file, locked,
// and the work folder itself, held (and locked, on POSIX). An unlinked or
// renamed lock file lifts neither of the folder's: on POSIX the folder's
// own lock stays; on Windows neither the lock file nor the folder can be
// removed or renamed while they are held open without delete sharing.
struct WorkDirLock {
    platform::File file;
    platform::Directory folder;
};

// Locks the work directory for this process. A hand-over waits a few
// seconds for the loader before it to end; any other loader tries once, so
// a second start exits at once. The lock holds while the returned handles
// stay open and ends with the process, however it ends. Nothing when
// another loader keeps it, through the lock file or the folder. A link,
// folder or FIFO at the lock's name is cleared first, and the file locked
// must be the one at the name afterwards; a lock file that cannot be
// cleared or opened, or a name that keeps changing, is fatal.
std::optional<WorkDirLock> lockWorkDir(const std::string& workDir, bool handOver);
