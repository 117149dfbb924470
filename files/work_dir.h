// Where the loader keeps its log, the game files and the unpacked runtime.
#pragma once

#include <optional>
#include <string>

// The work directory, ending with the platform's separator. Computed anew
// at every call; the directory itself is created by whoever writes there.
std::string getWorkDir();

// True for an existing directory; false for anything else or nothing.
// A query that fails for another reason than absence is fatal.
bool checkDirExists(const std::string& path);

// The Windows rule, over what it asks the system: is C:\ a directory, the
// APPDATA variable, and the account name (DOMAIN\user).
std::string windowsWorkDir(bool driveRootExists, const std::optional<std::string>& appData,
                           const std::optional<std::string>& account);

// The POSIX rule: $XDG_DATA_HOME/Mirevault/, else ~/.local/share/Mirevault/;
// empty when neither gives an absolute folder.
std::string posixWorkDir(const std::optional<std::string>& xdgDataHome, const std::optional<std::string>& home);
