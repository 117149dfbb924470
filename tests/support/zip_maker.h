// Small zip archives for tests, written with libzip.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
    std::string name; // a trailing '/' adds a directory entry
    std::string content;
    zip_uint8_t opsys = ZIP_OPSYS_UNIX;
    zip_uint32_t attributes = 0100644u << 16;
    zip_int32_t method = ZIP_CM_DEFLATE;
};

// Writes the entries, in order, to a new archive at path (test assertions
// report failures).
void writeArchive(const std::string& path, const std::vector<ZipEntry>& entries);

// Little-endian fields of an archive's bytes, as its headers hold them.
std::uint16_t le16(const std::string& bytes, std::size_t at);
std::uint32_t le32(const std::string& bytes, std::size_t at);
