/*
 * Parses a ZIP archive's central directory independently of libzip and accepts it only if both
 * agree. The end record is found in the file's tail, its fields locate the directory, and the
 * records are walked in order before their count and names are compared with the open archive. Any
 * doubt or read failure gives nullopt, never a partial list.
 */
#include "files/central_directory.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "files/little_endian.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kMostComment = 65535;
constexpr std::size_t kDirectoryRecord = 46;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

// Repeats readAt because one call may deliver fewer bytes than asked. End of file before the
// buffer is full counts as failure; an empty buffer succeeds without a read.
bool readExactly(platform::File& file, std::uint64_t offset, std::vector<unsigned char>& into)
{
    std::size_t done = 0;
    while (done < into.size()) {
        std::error_code err;
        std::int64_t n = file.readAt(static_cast<std::int64_t>(offset + done), into.data() + done,
                                     into.size() - done, err);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Tries every byte offset, since a record can start anywhere. last keeps the final match and is
// left alone when there is none.
std::size_t countSignature(const std::vector<unsigned char>& bytes, std::uint32_t signature, std::size_t& last)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (le32(bytes.data() + i) == signature) {
            ++count;
            last = i;
        }
    }
    return count;
}

} // namespace

std::optional<std::vector<CentralEntry>> readCentralDirectory(platform::File& file, zip_t* archive)
{
    std::error_code err;
    std::optional<platform::FileIdentity> identity = file.isOpen() ? file.identity(err) : std::nullopt;
    if (!identity || identity->size < static_cast<std::int64_t>(kEndRecord))
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(identity->size);

    // libzip looks for the end record this far back, and takes any it finds.
    const std::uint64_t reach = std::min<std::uint64_t>(size, kEndRecord + kMostComment);
    std::vector<unsigned char> tail(static_cast<std::size_t>(reach));
    // A 1,000,000-byte file is read from 934,443, the last 65,557 bytes; a file shorter than that
    // is read whole.
    if (!readExactly(file, size - reach, tail))
        return std::nullopt;
    std::size_t at = 0;
    std::size_t unused = 0;
    // A signature inside the archive comment counts too, so such an archive is refused. The size
    // test keeps the field reads below within tail.
    if (countSignature(tail, kEndSignature, at) != 1 || countSignature(tail, kZip64LocatorSignature, unused) != 0 ||
        at + kEndRecord > tail.size())
        return std::nullopt;
    const unsigned char* end = tail.data() + at;
    const std::uint16_t entries = le16(end + 10);
    const std::uint32_t directorySize = le32(end + 12);
    const std::uint32_t directoryOffset = le32(end + 16);
    const std::uint64_t endOffset = size - reach + at;
    // The comment must end exactly at the end of the file, and the directory must touch the end
    // record: offset 1000 with size 200 needs that record at 1200. The sum is made in 64 bits so
    // that it cannot wrap.
    if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != entries || entries == 0xffff ||
        directorySize == 0xffffffff || directoryOffset == 0xffffffff ||
        at + kEndRecord + le16(end + 20) != tail.size() ||
        std::uint64_t{directoryOffset} + directorySize != endOffset)
        return std::nullopt;

    // The checks above place the directory inside the file, which bounds this allocation by the
    // file's size.
    std::vector<unsigned char> directory(directorySize);
    if (!readExactly(file, directoryOffset, directory))
        return std::nullopt;
    std::vector<CentralEntry> found;
    std::size_t pos = 0;
    for (std::uint16_t i = 0; i < entries; ++i) {
        // The fixed 46 bytes must be there before any field is read; the variable part is checked
        // below, before the name is copied.
        if (pos + kDirectoryRecord > directory.size())
            return std::nullopt;
        const unsigned char* record = directory.data() + pos;
        const std::size_t nameLength = le16(record + 28);
        // Name, extra field and comment follow the fixed part: lengths 9, 4 and 0 make a record of
        // 59 bytes.
        const std::size_t recordLength = kDirectoryRecord + nameLength + le16(record + 30) + le16(record + 32);
        const std::uint32_t localHeader = le32(record + 42);
        // A ZIP64 offset or another disk: not the plain case.
        if (le32(record) != kDirectorySignature || le16(record + 34) != 0 || localHeader == 0xffffffff ||
            pos + recordLength > directory.size())
            return std::nullopt;
        found.push_back({localHeader, std::string(reinterpret_cast<const char*>(record) + kDirectoryRecord, nameLength)});
        pos += recordLength;
    }
    // Bytes left over mean that the entry count and the directory size disagree.
    if (pos != directory.size())
        return std::nullopt;

    // The archive libzip opened is this one, read the same way.
    if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(found.size()))
        return std::nullopt;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const char* name = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
        // The view from libzip stops at the first NUL, so a stored name containing one does not
        // match and the archive is refused.
        if (name == nullptr || std::string_view(name) != found[i].name)
            return std::nullopt;
    }
    return found;
}
