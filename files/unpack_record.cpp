#include "files/unpack_record.h"

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "files/own_path.h"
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

// The record's new text goes beside it under a name no entry can take (the
// record lies beside the extraction folder, not in it), flushed, then moved
// over it.
bool replaceRecord(const std::string& path, const std::string& text, std::error_code& err)
{
    const std::string partial = path + ".part";
    if (!clearForFile(partial, err))
        return false;
    platform::removePath(partial, err); // a leftover of an interrupted run
    platform::File out = platform::File::open(partial, platform::OpenMode::CreateNew, 0644, err);
    bool written = out.isOpen() && out.write(text.data(), text.size(), err) && out.sync(err) && out.close(err) &&
                   platform::replaceFile(partial, path, err) && platform::syncDirectory(folderOrHere(path), err);
    if (!written) {
        std::error_code ignored;
        out.close(ignored);
        platform::removePath(partial, ignored);
    }
    return written;
}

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
    std::error_code err;
    platform::PathInfo info = platform::queryOwnPath(path, err);
    if (err || info.type != platform::PathType::File)
        return {};
    return parseUnpackRecord(readWhole(path));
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
    if (!clearForFile(path, err) || !replaceRecord(path, text, err))
        logf("  -> Could not write the extraction record '{}': {}; the next run checks every file.", path,
             err.message());
}
