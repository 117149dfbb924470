// The loader's small records (what an extraction left, what a kept download
// belongs to, which releases were accepted): read whole when they are plain
// files of a sane size, and replaced in one step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

// nullopt when there is no plain file at the path, it is larger than
// mostBytes, or it cannot be read.
std::optional<std::string> readRecordFile(const std::string& path, std::int64_t mostBytes);

// Writes the text beside the record under its ".part" name, flushes it,
// moves it over the record and makes the name durable: a crash leaves the
// old record or the new one. Whatever stands at either name (a link, a
// folder) is cleared first.
bool replaceRecordFile(const std::string& path, const std::string& text, std::error_code& err);
