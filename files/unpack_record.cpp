#include "files/unpack_record.h"

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "files/partial_name.h"
#include "platform/platform.h"

namespace {

constexpr int kFormat = 1;

std::string readWhole(const std::string& path)
{
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
    if (!file.isOpen())
        return {};
    std::string text;
    char block[64 * 1024];
    for (std::int64_t n; (n = file.read(block, sizeof block, err)) > 0;)
        text.append(block, static_cast<std::size_t>(n));
    return err ? std::string() : text;
}

} // namespace

std::string unpackRecordPath(const std::string& destination)
{
    return destination + ".unpacked";
}

UnpackRecord readUnpackRecord(const std::string& path)
{
    nlohmann::json json = nlohmann::json::parse(readWhole(path), nullptr, false);
    UnpackRecord record;
    if (!json.is_object() || json.value("format", 0) != kFormat || !json["files"].is_object())
        return record;
    for (const auto& [name, fields] : json["files"].items()) {
        if (!fields.is_array() || fields.size() != 3 || !fields[0].is_number_unsigned() ||
            !fields[1].is_number_integer() || !fields[2].is_number_integer())
            return {};
        record[name] = {fields[0].get<std::uint32_t>(), fields[1].get<std::int64_t>(), fields[2].get<std::int64_t>()};
    }
    return record;
}

void writeUnpackRecord(const std::string& path, const UnpackRecord& record)
{
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [name, file] : record)
        files[name] = {file.crc, file.size, file.modified};
    const std::string text = nlohmann::json{{"format", kFormat}, {"files", files}}.dump();

    const std::string partial = partialName(path);
    std::error_code err;
    platform::File out = platform::File::open(partial, platform::OpenMode::WriteTruncate, 0644, err);
    if (!out.isOpen() || !out.write(text.data(), text.size(), err) || !out.close(err) ||
        !platform::replaceFile(partial, path, err))
        fatal(err.message());
}
