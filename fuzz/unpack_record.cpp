// The extraction record as read back from disk: any text at all. Parsing
// must not throw or crash; what it accepts comes back unchanged through
// the JSON form that writeUnpackRecord writes.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "files/unpack_record.h"
#include "fuzz/check.h"

namespace {

// writeUnpackRecord's text, built here because that function writes it
// to disk and flushes it, far too slow to run for every input.
std::string recordText(const UnpackRecord& record)
{
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [name, file] : record)
        files[name] = {file.crc, file.size, file.modified};
    return nlohmann::json{{"format", 1}, {"files", files}}.dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const UnpackRecord record = parseUnpackRecord(text);
    // The parser refuses invalid UTF-8, so no name is replaced on the way back.
    const UnpackRecord again = parseUnpackRecord(recordText(record));
    mustHold(again == record, "the record changes through its written form", text);
    return 0;
}
