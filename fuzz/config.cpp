// The configuration document: any text at all. A broken document is
// fatal (caught here), never a crash or an exception of another kind; the
// quiet and the fatal decoders agree, and every selected file lies under
// the work directory it was selected for.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "fuzz/fatal_throws.h"
#include "update/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string document(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<Config> quiet = tryParseConfig(document, error);
    mustHold(quiet.has_value() || !error.empty(), "a refusal without its reason", document);

    std::optional<Config> config;
    try {
        config = parseConfig(document);
    } catch (const FatalRefusal& refusal) {
        mustHold(!quiet.has_value(), "parseConfig refused what tryParseConfig took", document);
        mustHold(refusal.message == error, "the refusals differ", refusal.message);
        return 0;
    }
    mustHold(quiet.has_value(), "parseConfig took what tryParseConfig refused", document);
    mustHold(config->LoaderURL == quiet->LoaderURL && config->Files.size() == quiet->Files.size(),
             "the decoders disagree", document);

    const std::string workDir = "/home/player/.local/share/Mirevault/";
    std::size_t ours = 0;
    for (const File& file : config->Files)
        ours += file.Arch == kArchitecture ? 1 : 0;
    const auto selection = filesOfThisArchitecture(config->Files, workDir);
    mustHold(selection.size() <= ours, "more files selected than entries of this architecture", document);
    for (const auto& [url, path] : selection)
        mustHold(path.compare(0, workDir.size(), workDir) == 0, "a selected file outside the work directory", path);
    return 0;
}
