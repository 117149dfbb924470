// A loader built for a server and installed as a player has it: in a folder
// of its own, with a work directory of its own (under XDG_DATA_HOME), run
// headless with the launcher's record of its start.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "process.h"
#include "temp_dir.h"

class InstalledLoader {
protected:
    TempDir install;
    TempDir data;
    std::filesystem::path loader; // the installed program

    // Builds the loader for the configuration (and the update keys, PEM files
    // separated by ';') and installs it; returns the build's own file.
    std::filesystem::path installLoader(const std::string& configJson, const std::string& updateKeys = {});

    std::filesystem::path workDir() const { return data.path() / "Mirevault"; }
    std::filesystem::path record() const { return data.path() / "launch"; }
    std::string log() const;

    // What every run is given: the folders and no windows on screen.
    std::map<std::string, std::string> environment() const;

    // Runs the loader until it exits, or until the log holds the line.
    ProcessResult runLoader(const std::string& stopAtLine = {},
                            const std::map<std::string, std::string>& extraEnv = {}) const;
};
