/*
 * Keeps a resume record as a small JSON file, named after the partial download it describes.
 * Reading treats a missing, damaged or foreign record alike, as nullopt, so a caller needs only
 * one fallback; writing reports its failure through err.
 */
#include "update/resume_record.h"

#include <nlohmann/json.hpp>

#include "files/own_path.h"
#include "files/partial_name.h"
#include "files/record_file.h"
#include "platform/platform.h"

namespace {

// Written into each record and compared on reading; a record with another number counts as none.
constexpr int kFormat = 1;
constexpr std::int64_t kMostRecordBytes = 64 * 1024;

} // namespace

std::string resumeRecordName(const std::string& target)
{
    return partialName(target) + ".json";
}

std::optional<ResumeRecord> parseResumeRecord(const std::string& text)
{
    // With exceptions off, broken or truncated text gives a discarded value, which is no object
    // and so ends at the next check.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    // Checks the type before get, which would throw on a value that is not a string.
    auto text_of = [&json](const char* key) -> std::optional<std::string> {
        auto found = json.find(key);
        if (found == json.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto format = json.find("format");
    auto size = json.find("size");
    if (format == json.end() || !format->is_number_integer() || format->get<std::int64_t>() != kFormat ||
        size == json.end() || !size->is_number_integer())
        return std::nullopt;
    std::optional<std::string> url = text_of("url");
    std::optional<std::string> checksum = text_of("checksum");
    std::optional<std::string> validator = text_of("validator");
    if (!url || !checksum || !validator)
        return std::nullopt;
    return ResumeRecord{*url, *checksum, size->get<std::int64_t>(), *validator};
}

std::string formatResumeRecord(const ResumeRecord& record)
{
    // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw; such a
    // string then reads back different from the one given.
    return nlohmann::json{{"format", kFormat},
                          {"url", record.url},
                          {"checksum", record.checksum},
                          {"size", record.size},
                          {"validator", record.validator}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ResumeRecord> readResumeRecord(const std::string& path)
{
    std::optional<std::string> text = readRecordFile(path, kMostRecordBytes);
    return text ? parseResumeRecord(*text) : std::nullopt;
}

bool writeResumeRecord(const std::string& path, const ResumeRecord& record, std::error_code& err)
{
    const std::string text = formatResumeRecord(record);
    if (!clearForFile(path, err))
        return false;
    // Failure to remove is ignored, as there may be no old record; err is cleared so that only the
    // steps below report through it.
    platform::removePath(path, err);
    err.clear();
    platform::File out = platform::File::open(path, platform::OpenMode::CreateNew, 0644, err);
    // Stops at the first step that fails, leaving its error in err; true means written, flushed
    // and closed.
    return out.isOpen() && out.write(text.data(), text.size(), err) && out.sync(err) && out.close(err);
}
