// Whole files mapped into memory through the Win32 layer: read in place,
// written through to the file, and refused on a handle that cannot map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/mapping.h"
#include "support.h"

namespace {

using platform::File;
using platform::OpenMode;

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4096 + seed) & 0xff);
    return bytes;
}

const std::size_t kSizes[] = {0, 1, 65536, 1024 * 1024 + 17};

} // namespace

TEST(Mapping, AReadMappingSeesTheWholeFileAfterTheFileIsClosed)
{
    TempDir dir;
    for (std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = dir.file("old-" + std::to_string(size));
        const std::string content = pattern(size, 1);
        writeFile(path, content);
        std::error_code err;
        File file = File::open(path, OpenMode::Read, 0, err);
        ASSERT_FALSE(err) << err.message();
        platform::ReadMapping mapping = platform::ReadMapping::of(file, err);
        ASSERT_FALSE(err) << err.message();
        ASSERT_TRUE(file.close(err));
        ASSERT_EQ(mapping.bytes().size(), size);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(mapping.bytes().data()), size) == content);
    }
}

TEST(Mapping, AWriteMappingSetsTheLengthAndWritesIntoTheFileItself)
{
    TempDir dir;
    for (std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = dir.file("new-" + std::to_string(size));
        writeFile(path, pattern(size + 10000, 2));
        std::error_code err;
        File file = File::open(path, OpenMode::ReadWriteTruncate, 0644, err);
        ASSERT_FALSE(err) << err.message();
        platform::WriteMapping mapping = platform::WriteMapping::of(file, static_cast<std::int64_t>(size), err);
        ASSERT_FALSE(err) << err.message();
        ASSERT_EQ(mapping.bytes().size(), size);
        EXPECT_EQ(file.identity(err)->size, static_cast<std::int64_t>(size));
        // The mapping flushes through a handle of its own.
        ASSERT_TRUE(file.close(err));

        const std::string content = pattern(size, 3);
        if (size > 0)
            std::memcpy(mapping.bytes().data(), content.data(), size);
        // Shared with the file: another handle reads the bytes before any
        // flush.
        EXPECT_TRUE(readFile(path) == content);
        EXPECT_TRUE(mapping.flush(err)) << err.message();
        mapping = platform::WriteMapping();
        EXPECT_TRUE(readFile(path) == content);
    }
}

// A handle opened for writing alone (no GENERIC_READ) cannot back a view
// for writing: an error, not a crash.
TEST(Mapping, AWriteOnlyHandleIsRefused)
{
    TempDir dir;
    std::error_code err;
    File file = File::open(dir.file("new"), OpenMode::WriteTruncate, 0644, err);
    ASSERT_FALSE(err) << err.message();
    platform::WriteMapping mapping = platform::WriteMapping::of(file, 4096, err);
    EXPECT_TRUE(err);
    EXPECT_TRUE(mapping.bytes().empty());
}
