// update/download.cpp's megabytesText for the fuzz targets, which build no
// download: the space check's messages use it.
#include <fmt/format.h>

#include <cstdint>
#include <string>

std::string megabytesText(std::int64_t bytes)
{
    return fmt::format("{:.2f}", static_cast<double>(bytes) / 1048576);
}
