// One loader at a time per work directory: two at once would download into
// the same files and start the game twice.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

// Locks the work directory for this process, waiting a few seconds for a
// loader that is handing over to us to end. The lock holds while the
// returned file stays open and ends with the process, however it ends.
// Nothing when another loader keeps it; a lock file that cannot be opened
// is fatal.
std::optional<platform::File> lockWorkDir(const std::string& workDir);
