/*
 * Turns a JSON document into a Config and picks from its file list the entries for this build. The
 * embedded document goes through the same parser as any other text: tryParseConfig hands errors
 * back as text, and parseConfig makes them fatal. Selection is a separate step on the parsed list,
 * so entries of other architectures remain in the Config.
 */
#include "update/config.h"

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "assets/embedded.h"

namespace {

// A key that is absent leaves the field empty; a value of another type is
// an error of the document.
void readText(const nlohmann::json& object, const char* key, std::string& field)
{
    if (auto it = object.find(key); it != object.end())
        field = it->get<std::string>();
}

} // namespace

std::optional<Config> tryParseConfig(const std::string& document, std::string& error)
{
    Config config;
    try {
        nlohmann::json root = nlohmann::json::parse(document);
        // Valid JSON can still be an array or a number, and find on those just reports nothing
        // found: without this check "[]" would pass as an empty configuration.
        if (!root.is_object())
            throw nlohmann::json::type_error::create(302, "configuration is not a JSON object", &root);
        readText(root, "loader_url", config.LoaderURL);
        if (auto files = root.find("files"); files != root.end()) {
            if (!files->is_array())
                throw nlohmann::json::type_error::create(302, "\"files\" is not an array", &*files);
            for (const nlohmann::json& entry : *files) {
                if (!entry.is_object())
                    throw nlohmann::json::type_error::create(302, "a file entry is not an object", &entry);
                File file;
                readText(entry, "arch", file.Arch);
                readText(entry, "path", file.Path);
                readText(entry, "url", file.URL);
                config.Files.push_back(std::move(file));
            }
        }
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, wrongly typed fields and the throws above share this base class, so they
        // all end here, and the partly filled config is dropped.
        error = e.what();
        return std::nullopt;
    }
    return config;
}

Config parseConfig(const std::string& document)
{
    std::string error;
    std::optional<Config> config = tryParseConfig(document, error);
    // The dereference below relies on fatal not returning.
    if (!config)
        fatal(error);
    return std::move(*config);
}

Config readConfig()
{
    logLine("  -> Reading config file.");
    std::unique_ptr<std::istream> stream = getEmbedResource("config", "config/config.json");
    std::vector<unsigned char> bytes = readerToBytesBuffer(*stream);
    Config config = parseConfig(std::string(bytes.begin(), bytes.end()));
    logLine("  -> Config file successfully loaded!");
    return config;
}

std::map<std::string, std::string> selectFiles(const std::vector<File>& files, const std::string& workDir)
{
    logf("  -> My architecture: {}", kArchitecture);
    return filesOfThisArchitecture(files, workDir);
}

std::map<std::string, std::string> filesOfThisArchitecture(const std::vector<File>& files, const std::string& workDir)
{
    std::map<std::string, std::string> selection;
    for (const File& file : files) {
        // Arch is a std::string, so this compares the text, not pointers. The path is joined as it
        // stands: workDir has to end with its separator.
        if (file.Arch == kArchitecture)
            selection[file.URL] = workDir + file.Path;
    }
    return selection;
}
