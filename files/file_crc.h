// The CRC-32 of a file's content, the checksum a ZIP archive records for
// each entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/platform.h"

// Nothing when the file cannot be read; err says why.
std::optional<std::uint32_t> fileCrc32(const std::string& path, std::error_code& err);

// The same of an open file, read from where it stands to its end.
std::optional<std::uint32_t> crc32Of(platform::File& file, std::error_code& err);
