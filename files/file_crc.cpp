/*
 * Computes a file's CRC-32 with libdeflate in blocks of one megabyte, so memory use does not grow
 * with the file; the path form opens and closes the file around the open-file form.
 */
#include "files/file_crc.h"

#include <libdeflate.h>

#include <vector>

#include "platform/platform.h"

std::optional<std::uint32_t> crc32Of(platform::File& file, std::error_code& err)
{
    std::vector<unsigned char> block(1024 * 1024);
    std::uint32_t crc = 0;
    for (;;) {
        std::int64_t n = file.read(block.data(), block.size(), err);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return crc;
        // The running value goes back in, so the blocks add up to one checksum over the whole
        // file; an empty file gives 0.
        crc = libdeflate_crc32(crc, block.data(), static_cast<std::size_t>(n));
    }
}

std::optional<std::uint32_t> fileCrc32(const std::string& path, std::error_code& err)
{
    platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
    if (!file.isOpen())
        return std::nullopt;
    std::optional<std::uint32_t> crc = crc32Of(file, err);
    // A failed close discards the checksum too.
    if (!crc || !file.close(err))
        return std::nullopt;
    return crc;
}
