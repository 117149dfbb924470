// Starts the game's Java launcher with the unpacked runtime, then ends the
// loader.
#pragma once

#include <string>
#include <vector>

#include "app/status_panel.h"
#include "update/pipeline.h"

// The runtime's Java program under the unpacked archive's directory.
std::string javaProgram(const std::string& javaDir);

// The first result whose path ends in ".jar" or ".war"; nullptr for none.
const DownloadResult* findLauncher(const std::vector<DownloadResult>& results);

// The launcher's command-line arguments.
std::vector<std::string> launcherArguments(const std::string& launcherPath);

// Does not return when the launcher starts: the process exits with status 0.
void launchJava(StatusPanel& panel, const std::vector<DownloadResult>& results, const std::string& javaDir);
