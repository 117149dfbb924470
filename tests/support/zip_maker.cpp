/*
 * Builds a zip archive entry by entry through libzip, which writes the file only when the archive
 * is closed, and reads little-endian numbers back out of raw bytes.
 */
#include "zip_maker.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The name must not be empty, since its last character decides between directory and file.
void addEntry(zip_t* archive, const ZipEntry& entry)
{
    if (entry.name.back() == '/') {
        ASSERT_GE(zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << entry.name;
        return;
    }
    // The final 0 leaves the buffer with the caller: libzip reads the content at zip_close, so the
    // entries must live until then.
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    ASSERT_NE(source, nullptr);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // A successful add hands the source to the archive; after a failed one it is still ours to
    // free.
    if (index < 0)
        zip_source_free(source);
    ASSERT_GE(index, 0) << entry.name;
    auto at = static_cast<zip_uint64_t>(index);
    ASSERT_EQ(zip_set_file_compression(archive, at, entry.method, 0), 0);
    ASSERT_EQ(zip_file_set_external_attributes(archive, at, 0, entry.opsys, entry.attributes), 0);
}

} // namespace

void writeArchive(const std::string& path, const std::vector<ZipEntry>& entries)
{
    int code = 0;
    std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    ASSERT_TRUE(archive) << code;
    for (const ZipEntry& entry : entries)
        addEntry(archive.get(), entry);
    ASSERT_EQ(zip_close(archive.get()), 0) << zip_strerror(archive.get());
    // A successful close has already freed the archive, so the deleter must not run. After a
    // failed close it still does, and discards it.
    archive.release();
}

std::uint16_t le16(const std::string& bytes, std::size_t at)
{
    // Both bytes must exist. Going through unsigned char keeps values from 0x80 up from turning
    // negative.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t le32(const std::string& bytes, std::size_t at)
{
    // Bytes 50 4b 03 04 give 0x4b50 and 0x0403, together 0x04034b50.
    return le16(bytes, at) | static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16;
}
