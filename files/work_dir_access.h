// Who may change the work directory's contents.
#pragma once

#include <string>

// The machine-wide work directory (C:\Mirevault\) is created, or taken over
// from an earlier run, with an access list that only administrators and the
// system may change; the per-user fallbacks stay as their owner keeps them.
// A failure is fatal.
void protectWorkDir(const std::string& workDir);
