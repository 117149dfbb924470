// The names of the self-update hand-over, for an executable suffix: ".exe"
// on Windows (Reloade.exe -> Reloade-tmp.exe), "" on POSIX.
#pragma once

#include <string>
#include <string_view>

std::string temporaryName(const std::string& runningPath, std::string_view suffix);
bool isTemporaryCopy(const std::string& runningPath, std::string_view suffix);
std::string homeName(const std::string& runningPath, std::string_view suffix);
