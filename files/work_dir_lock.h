// One loader at a time per work directory: two at once would download into
// the same files and start the game twice.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

// True for a loader of the self-update hand-over, whose predecessor still
// holds the lock for a moment: the temporary copy, and the loader under
// its home name while the temporary copy lies beside it (the copy started
// it, and the copy's file goes only once this loader has the lock).
bool isHandOver(const std::string& runningPath);

// Locks the work directory for this process. A hand-over waits a few
// seconds for the loader before it to end; any other loader tries once, so
// a second start exits at once. The lock holds while the returned file
// stays open and ends with the process, however it ends. Nothing when
// another loader keeps it. A link, folder or FIFO at the lock's name is
// cleared first; a lock file that cannot be cleared or opened is fatal.
std::optional<platform::File> lockWorkDir(const std::string& workDir, bool handOver);
