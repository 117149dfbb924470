// Who may change the work directory's contents.
#pragma once

#include <string>
#include <vector>

// The machine-wide work directory (C:\Mirevault\) is made sure to be a real
// folder only administrators and the system may change: created so, taken
// over from an earlier release, or, when something else stands at its name
// (a link, a file, another account's folder), that is moved aside and a
// fresh folder made. The per-user fallbacks stay as their owner keeps them.
// A failure is fatal. Gives the log lines of what was done, for the log
// once it is open there.
std::vector<std::string> protectWorkDir(const std::string& workDir);
