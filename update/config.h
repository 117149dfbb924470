// The configuration compiled into the loader: its own address and the
// files it keeps current.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct File {
    std::string Arch;
    std::string Path;
    std::string URL;
};

struct Config {
    std::string LoaderURL;
    std::vector<File> Files;
};

// The loader's own architecture tag, a constant of the build.
inline constexpr const char* kArchitecture = "64";

// Decodes the embedded config/config.json. A broken document is fatal.
Config readConfig();

// Decodes a configuration document; a broken one is fatal.
Config parseConfig(const std::string& document);

// The same without a word in the log: nothing for a broken document, whose
// decoder text goes to error.
std::optional<Config> tryParseConfig(const std::string& document, std::string& error);

// URL -> full local path for the entries of this architecture; a later
// entry with the same URL replaces an earlier one.
std::map<std::string, std::string> selectFiles(const std::vector<File>& files, const std::string& workDir);
// The same selection, without a word in the log.
std::map<std::string, std::string> filesOfThisArchitecture(const std::vector<File>& files, const std::string& workDir);
