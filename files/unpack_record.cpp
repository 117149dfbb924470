#include "files/unpack_record.h"

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "files/record_file.h"

namespace {

constexpr int kFormat = 1;
// Far above what any runtime's file list needs.
constexpr std::int64_t kMostRecordBytes = 64 * 1024 * 1024;

} // namespace

std::string unpackRecordPath(const std::string& destination)
{
    return destination + ".unpacked";
}

UnpackRecord parseUnpackRecord(const std::string& text)
{
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return {};
    auto format = json.find("format");
    auto files = json.find("files");
    if (format == json.end() || !format->is_number_integer() || format->get<std::int64_t>() != kFormat ||
        files == json.end() || !files->is_object())
        return {};
    UnpackRecord record;
    for (const auto& [name, fields] : files->items()) {
        if (!fields.is_array() || fields.size() != 3 || !fields[0].is_number_unsigned() ||
            fields[0].get<std::uint64_t>() > 0xffffffffu || !fields[1].is_number_integer() ||
            !fields[2].is_number_integer())
            return {};
        record[name] = {fields[0].get<std::uint32_t>(), fields[1].get<std::int64_t>(), fields[2].get<std::int64_t>()};
    }
    return record;
}

UnpackRecord readUnpackRecord(const std::string& path)
{
    std::optional<std::string> text = readRecordFile(path, kMostRecordBytes);
    return text ? parseUnpackRecord(*text) : UnpackRecord{};
}

void writeUnpackRecord(const std::string& path, const UnpackRecord& record)
{
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [name, file] : record)
        files[name] = {file.crc, file.size, file.modified};
    // Names came from the archive: invalid UTF-8 is written replaced rather
    // than thrown over.
    const std::string text =
        nlohmann::json{{"format", kFormat}, {"files", files}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::error_code err;
    // The new text goes beside the record under a name no entry can take
    // (the record lies beside the extraction folder, not in it).
    if (!replaceRecordFile(path, text, err))
        logf("  -> Could not write the extraction record '{}': {}; the next run checks every file.", path,
             err.message());
}
