// What a kept partial download belongs to. A download that stops keeps its
// bytes beside the target; this record, beside them, says which copy of
// the file they are the beginning of, so a later attempt asks only for the
// rest, and only when the server still offers that copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

struct ResumeRecord {
    std::string url;
    std::string checksum;  // the SHA-256 the server announced
    std::int64_t size = -1; // the announced length, -1 when none
    std::string validator; // ETag or Last-Modified of the copy; may be empty

    bool operator==(const ResumeRecord&) const = default;
};

std::string resumeRecordName(const std::string& target);

// nullopt when the text is not a record this loader wrote.
std::optional<ResumeRecord> parseResumeRecord(const std::string& text);
std::string formatResumeRecord(const ResumeRecord& record);

// nullopt when there is none, or it cannot be read or understood.
std::optional<ResumeRecord> readResumeRecord(const std::string& path);

// Writes the record anew and flushes it; it is written before the first
// byte of the part it describes.
bool writeResumeRecord(const std::string& path, const ResumeRecord& record, std::error_code& err);
