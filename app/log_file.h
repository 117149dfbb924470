#pragma once

#include <string>

// Makes sure the file exists, with all of its parent directories, and
// returns the same path. Failures are fatal.
std::string createFileIfNotExists(const std::string& path);

// Opens loader-log.txt in the work directory for appending and sends the
// log there and to standard output. A failure is fatal.
void openLog(const std::string& workDir);
