// Starts the game's Java launcher with the unpacked runtime, then ends the
// loader.
#pragma once

#include <string>
#include <vector>

#include "app/status_panel.h"
#include "platform/platform.h"
#include "update/pipeline.h"

// In the work folder: the Java launcher's standard output and error, from
// the last launch.
inline constexpr const char* kLauncherOutputName = "launcher-output.txt";

// The runtime's Java program under the unpacked archive's directory.
std::string javaProgram(const std::string& javaDir);

// The first result whose path ends in ".jar" or ".war"; nullptr for none.
const DownloadResult* findLauncher(const std::vector<DownloadResult>& results);

// The launcher's command-line arguments.
std::vector<std::string> launcherArguments(const std::string& launcherPath);

// The file the launcher's output goes to, made anew at the path.
platform::File openLauncherOutput(const std::string& path, std::error_code& err);

// The launcher's standard output and error go to kLauncherOutputName in the
// work folder; the launcher is not waited for. Does not return when the launcher starts: the process exits with status 0.
void launchJava(StatusPanel& panel, const std::vector<DownloadResult>& results, const std::string& javaDir);
