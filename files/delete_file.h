#pragma once

#include <string>

// Removes a file (or an empty directory) if it is there, logging which;
// returns only when the path is gone. A failure is fatal.
void deleteFileIfExists(const std::string& path);
