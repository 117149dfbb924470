/*
 * Finds entries of embeddedFiles() by set and path and gives out their bytes, uncopied, as a span
 * or a stream. A missing file yields an empty span from one lookup and ends the process in the
 * other.
 */
#include "assets/embedded.h"

#include <streambuf>

#include "app/log.h"

namespace {

// A read-only stream buffer over bytes that live as long as the program.
class MemoryBuffer final : public std::streambuf {
public:
    explicit MemoryBuffer(std::span<const unsigned char> data)
    {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
        setg(begin, begin, begin + data.size());
    }
};

class MemoryStream final : public std::istream {
public:
    explicit MemoryStream(std::span<const unsigned char> data) : std::istream(nullptr), buffer_(data)
    {
        // The base is built before buffer_, so it starts without a buffer; rdbuf attaches it and
        // clears the error state the null buffer set.
        rdbuf(&buffer_);
    }

private:
    MemoryBuffer buffer_;
};

} // namespace

std::span<const unsigned char> findEmbedded(std::string_view set, std::string_view path)
{
    for (const EmbeddedFile& file : embeddedFiles()) {
        if (file.set == set && file.path == path)
            return file.data;
    }
    return {};
}

std::unique_ptr<std::istream> getEmbedResource(std::string_view set, std::string_view path)
{
    for (const EmbeddedFile& file : embeddedFiles()) {
        if (file.set == set && file.path == path)
            return std::make_unique<MemoryStream>(file.data);
    }
    fatalf("open {}: file does not exist", path);
}

std::vector<unsigned char> readerToBytesBuffer(std::istream& stream)
{
    std::vector<unsigned char> bytes;
    char block[64 * 1024];
    // The last short read fails but still delivers: 70000 bytes come as 65536, then 4464, and the
    // next read gets 0, which ends the loop.
    while (stream.read(block, sizeof block) || stream.gcount() > 0)
        bytes.insert(bytes.end(), block, block + stream.gcount());
    if (stream.bad())
        fatal("read error in embedded file");
    return bytes;
}
