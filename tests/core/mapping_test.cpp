// Whole files mapped into memory: the old copy a patch is applied to, read
// in place, and the new file written through its view, on real files.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/mapping.h"
#include "temp_dir.h"

namespace {

// Bytes that differ from page to page, so that a page out of place shows.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4096 + seed) & 0xff);
    return bytes;
}

std::string text(std::span<const unsigned char> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file's content read with the File API, through a handle of its own.
std::string readBack(const std::string& path)
{
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
    EXPECT_FALSE(err) << err.message();
    std::string content;
    char buffer[65536];
    for (std::int64_t n; (n = file.read(buffer, sizeof buffer, err)) > 0;)
        content.append(buffer, static_cast<std::size_t>(n));
    EXPECT_FALSE(err) << err.message();
    return content;
}

const std::size_t kSizes[] = {0, 1, 4095, 4096, 3 * 1024 * 1024 + 17};

} // namespace

TEST(Mapping, AReadMappingSeesTheWholeFileAfterTheFileIsClosed)
{
    TempDir dir;
    for (std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = (dir.path() / ("old-" + std::to_string(size))).string();
        const std::string content = pattern(size, 1);
        writeFile(path, content);
        std::error_code err;
        platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
        ASSERT_FALSE(err) << err.message();
        platform::ReadMapping mapping = platform::ReadMapping::of(file, err);
        ASSERT_FALSE(err) << err.message();
        ASSERT_TRUE(file.close(err));
        platform::ReadMapping moved = std::move(mapping);
        EXPECT_TRUE(mapping.bytes().empty());
        EXPECT_EQ(moved.bytes().size(), size);
        EXPECT_TRUE(text(moved.bytes()) == content);
    }
}

TEST(Mapping, AWriteMappingSetsTheLengthAndWritesIntoTheFileItself)
{
    TempDir dir;
    for (std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = (dir.path() / ("new-" + std::to_string(size))).string();
        // What stood there before is longer than the new file, and goes.
        writeFile(path, pattern(size + 10000, 2));
        std::error_code err;
        platform::File file = platform::File::open(path, platform::OpenMode::ReadWriteTruncate, 0644, err);
        ASSERT_FALSE(err) << err.message();
        platform::WriteMapping mapping = platform::WriteMapping::of(file, static_cast<std::int64_t>(size), err);
        ASSERT_FALSE(err) << err.message();
        ASSERT_EQ(mapping.bytes().size(), size);
        EXPECT_EQ(file.identity(err)->size, static_cast<std::int64_t>(size));
        ASSERT_TRUE(file.close(err));

        const std::string content = pattern(size, 3);
        if (size > 0)
            std::memcpy(mapping.bytes().data(), content.data(), size);
        // Shared with the file: another handle reads the bytes before any
        // flush, which a private copy would keep to itself.
        EXPECT_TRUE(readBack(path) == content);
        EXPECT_TRUE(mapping.flush(err)) << err.message();
        mapping = platform::WriteMapping();
        EXPECT_TRUE(readBack(path) == content);
    }
}

// A file opened for writing alone cannot back a shared view for writing:
// an error, not a crash.
TEST(Mapping, AWriteOnlyFileIsRefused)
{
    TempDir dir;
    std::error_code err;
    platform::File file =
        platform::File::open((dir.path() / "new").string(), platform::OpenMode::WriteTruncate, 0644, err);
    ASSERT_FALSE(err) << err.message();
    platform::WriteMapping mapping = platform::WriteMapping::of(file, 4096, err);
    EXPECT_TRUE(err);
    EXPECT_TRUE(mapping.bytes().empty());
}

TEST(Mapping, AFileTooLargeForTheDiskFailsWhenMappedNotWhenWritten)
{
    TempDir disk;
    if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs was refused (" << std::strerror(errno)
                     << "); this case needs one";
    struct Unmount {
        const TempDir& at;
        ~Unmount() { ::umount2(at.path().c_str(), MNT_DETACH); }
    } unmount{disk};

    const std::string path = (disk.path() / "new").string();
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::ReadWriteTruncate, 0644, err);
    ASSERT_FALSE(err) << err.message();
    platform::WriteMapping mapping = platform::WriteMapping::of(file, 4 * 1024 * 1024, err);
    // Writing a view the disk has no room for would end the process.
    ASSERT_EQ(err, std::make_error_condition(std::errc::no_space_on_device)) << err.message();
    EXPECT_TRUE(mapping.bytes().empty());

    // What fits is mapped and written.
    mapping = platform::WriteMapping::of(file, 64 * 1024, err);
    ASSERT_FALSE(err) << err.message();
    std::memset(mapping.bytes().data(), 'x', mapping.bytes().size());
    EXPECT_TRUE(mapping.flush(err)) << err.message();
    EXPECT_EQ(readBack(path), std::string(64 * 1024, 'x'));
}

// Another program shortens a mapped file: a touch past its new end ends the
// work that touched it, not the process; work on views that are whole runs
// to its end.
TEST(Mapping, ATouchPastAShortenedFilesEndEndsTheWorkNotTheProcess)
{
    TempDir dir;
    const std::string shortened = (dir.path() / "shortened").string();
    const std::string whole = (dir.path() / "whole").string();
    writeFile(shortened, pattern(256 * 1024, 3));
    writeFile(whole, pattern(256 * 1024, 4));
    std::error_code err;
    platform::File a = platform::File::open(shortened, platform::OpenMode::Read, 0, err);
    platform::File b = platform::File::open(whole, platform::OpenMode::Read, 0, err);
    platform::ReadMapping cut = platform::ReadMapping::of(a, err);
    platform::ReadMapping kept = platform::ReadMapping::of(b, err);
    ASSERT_FALSE(err) << err.message();
    std::filesystem::resize_file(shortened, 4096);

    struct Sum {
        std::span<const unsigned char> bytes;
        unsigned total = 0;
    };
    const auto add = [](void* work) {
        auto* sum = static_cast<Sum*>(work);
        for (unsigned char byte : sum->bytes)
            sum->total += byte;
    };
    const std::span<const unsigned char> views[] = {cut.bytes(), kept.bytes()};
    for (int round = 0; round < 2; ++round) {
        Sum past{cut.bytes()};
        EXPECT_FALSE(platform::runOverMappings(views, add, &past)) << "round " << round;
        Sum within{cut.bytes().first(4096)};
        EXPECT_TRUE(platform::runOverMappings(views, add, &within)) << "round " << round;
        Sum other{kept.bytes()};
        EXPECT_TRUE(platform::runOverMappings(views, add, &other)) << "round " << round;
    }
}
