#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "files/unpack_ahead.h"
#include "files/unzip.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kPlenty = 1 << 30;

std::string noise(std::size_t size, unsigned seed)
{
    // Words from a small set: deflates to a fraction, but not to nothing.
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta\t"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size)
        text += words[random() % 6];
    text.resize(size);
    return text;
}

// Index (place among the local headers) -> content, for the entries worth
// unpacking ahead: files that are not empty.
const std::vector<ZipEntry>& sample()
{
    static const std::vector<ZipEntry> entries = {
        {"bin/java", "#!/bin/sh\necho java\n", ZIP_OPSYS_UNIX, 0100755u << 16},
        {"lib/", ""},
        {"lib/modules", noise(900 * 1024, 1)}, // several inflate buffers
        {"lib/stored", noise(70 * 1024, 2), ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE},
        {"lib/empty", ""},
        {"lib/last", "the end"},
    };
    return entries;
}

const std::set<std::uint64_t> kSampleFiles = {0, 2, 3, 5};

// Where the local header of the entry at index starts.
std::size_t localHeader(const std::string& bytes, std::uint64_t index)
{
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < index; ++i)
        at += 30 + le16(bytes, at + 26) + le16(bytes, at + 28) + le32(bytes, at + 18);
    return at;
}

void feed(UnpackAhead& ahead, const std::string& bytes, std::size_t chunk)
{
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        ahead.add({reinterpret_cast<const unsigned char*>(bytes.data()) + at, n});
    }
}

std::set<std::uint64_t> indices(const AheadEntries& entries)
{
    std::set<std::uint64_t> found;
    for (const auto& [index, entry] : entries)
        found.insert(index);
    return found;
}

std::set<std::string> filesIn(const fs::path& folder)
{
    std::set<std::string> names;
    if (fs::exists(folder))
        for (const auto& item : fs::directory_iterator(folder))
            names.insert(item.path().filename().string());
    return names;
}

class UnpackAheadTest : public testing::Test {
protected:
    void SetUp() override
    {
        writeArchive(archive, sample());
        bytes = readFile(archive);
    }

    // Every entry found whole is the archive's entry, byte for byte, with
    // the directory's size and CRC-32; its file is the only one left.
    void expectTrue(const AheadEntries& entries)
    {
        int code = 0;
        zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
        ASSERT_NE(zip, nullptr);
        std::set<std::string> files;
        for (const auto& [index, entry] : entries) {
            zip_stat_t stat;
            ASSERT_EQ(zip_stat_index(zip, index, 0, &stat), 0);
            EXPECT_EQ(entry.size, static_cast<std::int64_t>(stat.size)) << index;
            EXPECT_EQ(entry.compressedSize, static_cast<std::int64_t>(stat.comp_size)) << index;
            EXPECT_EQ(entry.crc, stat.crc) << index;
            EXPECT_EQ(entry.deflated, stat.comp_method == ZIP_CM_DEFLATE) << index;
            EXPECT_EQ(readFile(entry.path), sample()[index].content) << index;
            files.insert(fs::path(entry.path).filename().string());
        }
        zip_discard(zip);
        EXPECT_EQ(filesIn(folder), files) << "files of entries not unpacked whole stay behind";
    }

    TempDir dir;
    const std::string archive = dir.dir() + "runtime.zip";
    const std::string folder = aheadFolder(dir.dir() + "runtime");
    std::string bytes;
};

// However the bytes arrive, split inside headers, names or data, every
// file entry comes out whole.
TEST_F(UnpackAheadTest, UnpacksEveryFileEntryHoweverTheBytesArrive)
{
    for (std::size_t chunk : {std::size_t{1}, std::size_t{29}, std::size_t{31}, std::size_t{4096}, bytes.size()}) {
        SCOPED_TRACE(chunk);
        UnpackAhead ahead(folder, kPlenty);
        ahead.restart();
        feed(ahead, bytes, chunk);
        AheadEntries entries = ahead.finish();
        EXPECT_EQ(indices(entries), kSampleFiles);
        expectTrue(entries);
    }
}

// Bytes that come faster than it unpacks (a fast link) overflow what it
// keeps waiting; it then reads the rest of the stream from the part the
// download writes, instead of leaving it all to the extraction. finish()
// ends with the entry under way: what it returns is whole and true.
TEST_F(UnpackAheadTest, FallenBehindItReadsOnFromThePart)
{
    const std::vector<ZipEntry> entries = {
        {"lib/modules", noise(6 * 1024 * 1024, 7), ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE}, // over the queue
        {"lib/after", noise(300 * 1024, 8)},
        {"lib/last", "the end"},
    };
    const std::string big = dir.dir() + "big.zip";
    writeArchive(big, entries);
    const std::string stream = readFile(big);
    std::error_code err;
    platform::File part = platform::File::open(big, platform::OpenMode::Read, 0, err);
    ASSERT_TRUE(part.isOpen()) << err.message();

    UnpackAhead ahead(folder, kPlenty);
    ahead.restart(&part);
    part.close(err); // it reads through a handle of its own
    feed(ahead, stream, 64 * 1024);
    AheadEntries unpacked = ahead.finish();
    ASSERT_TRUE(unpacked.byPlace.count(0)) << "the entry that overflowed the queue was given up";
    std::set<std::string> files;
    for (const auto& [index, entry] : unpacked) {
        EXPECT_EQ(readFile(entry.path), entries[index].content) << index;
        files.insert(fs::path(entry.path).filename().string());
    }
    EXPECT_EQ(filesIn(folder), files) << "files of entries not unpacked whole stay behind";
}

// What it does not follow ends its work for the stream; what it did whole
// stays whole and true, and nothing partial stays.
TEST_F(UnpackAheadTest, StopsAtWhatItDoesNotFollow)
{
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
        std::set<std::uint64_t> whole;
    };
    const std::vector<Case> cases = {
        {"a data descriptor", [](std::string& b) { b[localHeader(b, 2) + 6] |= 0x08; }, {0}},
        {"encryption", [](std::string& b) { b[localHeader(b, 3) + 6] |= 0x01; }, {0, 2}},
        {"another method", [](std::string& b) { b[localHeader(b, 2) + 8] = 12; }, {0}},
        {"ZIP64 sizes", [](std::string& b) { b.replace(localHeader(b, 3) + 18, 4, "\xff\xff\xff\xff"); }, {0, 2}},
        {"bytes before the first entry", [](std::string& b) { b.insert(0, "MZ\x90\x00stub"); }, {}},
        {"bytes between entries", [](std::string& b) { b.insert(localHeader(b, 3), "junk"); }, {0, 2}},
        {"the stream cut inside an entry", [](std::string& b) { b.resize(localHeader(b, 2) + 5000); }, {0}},
        // A broken entry is passed over: its sizes still say where the next one starts.
        {"broken deflate data",
         [](std::string& b) {
             const std::size_t header = localHeader(b, 2);
             const std::size_t data = header + 30 + le16(b, header + 26) + le16(b, header + 28);
             for (std::size_t i = 0; i < 64; ++i)
                 b[data + 100 + i] = static_cast<char>(0xff);
         },
         {0, 3, 5}},
        {"a stored entry with a wrong CRC-32", [](std::string& b) { b[localHeader(b, 3) + 14] ^= 1; }, {0, 2, 5}},
        {"an entry inflating past its size", [](std::string& b) { b.replace(localHeader(b, 2) + 22, 4, "\x10\x00\x00\x00", 4); }, {0, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string changed = bytes;
        c.change(changed);
        UnpackAhead ahead(folder, kPlenty);
        ahead.restart();
        feed(ahead, changed, 7000);
        AheadEntries entries = ahead.finish();
        EXPECT_EQ(indices(entries), c.whole);
        expectTrue(entries);
    }
}

// A new stream (a download started over) forgets the old one; bytes from
// before any stream, or beyond what it may hold back, are left alone.
TEST_F(UnpackAheadTest, FollowsOnlyTheCurrentStream)
{
    UnpackAhead ahead(folder, kPlenty);
    feed(ahead, bytes, 4096); // no stream begun: ignored
    ahead.restart();
    feed(ahead, bytes.substr(0, localHeader(bytes, 4)), 4096);
    ahead.restart();
    const std::string half = bytes.substr(0, localHeader(bytes, 2) + 40000);
    feed(ahead, half, 4096);
    // More than it holds back at once: the rest of the stream is not its.
    const std::string flood(5 * 1024 * 1024, '\0');
    ahead.add({reinterpret_cast<const unsigned char*>(flood.data()), flood.size()});
    feed(ahead, bytes.substr(half.size()), 4096);
    AheadEntries entries = ahead.finish();
    EXPECT_EQ(indices(entries), std::set<std::uint64_t>{0});
    expectTrue(entries);
}

// It writes no more than its budget: the entry that would pass it, and all
// after it, are left to the extraction.
TEST_F(UnpackAheadTest, WritesNoMoreThanItsBudget)
{
    UnpackAhead ahead(folder, 500 * 1024);
    ahead.restart();
    feed(ahead, bytes, 4096);
    AheadEntries entries = ahead.finish();
    EXPECT_EQ(indices(entries), std::set<std::uint64_t>{0});
    expectTrue(entries);
}

TEST_F(UnpackAheadTest, GoneWithoutFinishingLeavesNothing)
{
    {
        UnpackAhead ahead(folder, kPlenty);
        ahead.restart();
        feed(ahead, bytes.substr(0, localHeader(bytes, 3)), 4096);
    }
    EXPECT_FALSE(fs::exists(folder));
}

ino_t inodeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// The extraction moves into place what was unpacked ahead, with the
// entry's permissions, writes the rest itself, and clears the folder.
TEST_F(UnpackAheadTest, ExtractionUsesWhatMatchesTheDirectory)
{
    UnpackAhead ahead(folder, kPlenty);
    ahead.restart();
    feed(ahead, bytes, 4096);
    AheadEntries entries = ahead.finish();
    ASSERT_EQ(indices(entries), kSampleFiles);
    std::map<std::uint64_t, ino_t> inodes;
    for (const auto& [index, entry] : entries)
        inodes[index] = inodeOf(entry.path);
    entries[3].crc ^= 1; // not what the directory says: written anew

    const std::string destination = dir.dir() + "runtime";
    unpackZip(archive, destination, std::move(entries));

    for (std::uint64_t index : kSampleFiles) {
        const std::string target = destination + "/" + sample()[index].name;
        EXPECT_EQ(readFile(target), sample()[index].content) << target;
        EXPECT_EQ(inodeOf(target) == inodes[index], index != 3) << target;
    }
    struct stat java {};
    ASSERT_EQ(::stat((destination + "/bin/java").c_str(), &java), 0);
    EXPECT_EQ(java.st_mode & 0111, 0111 & ~::umask(::umask(0)));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(destination + ".staging"));
}

// The folder lies in the work directory between the unpacking and the
// extraction: a file in it is taken only while it is still the file the
// unpacking wrote, whole. Whatever else stands there, the extraction writes
// the entry itself, and nothing elsewhere is touched.
TEST_F(UnpackAheadTest, ExtractionTakesOnlyTheFileTheUnpackingWrote)
{
    const std::string outside = dir.dir() + "outside";
    const std::string modules = sample()[2].content;
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> change;
    };
    const std::vector<Case> cases = {
        {"changed in place", [](const std::string& file) {
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(1000);
             out.put('!');
         }},
        {"written anew under its name", [&](const std::string& file) {
             fs::remove(file);
             std::string other = modules;
             other[1000] = '!';
             writeFile(file, other);
         }},
        {"a FIFO", [](const std::string& file) {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"a link to a file elsewhere", [&](const std::string& file) {
             fs::remove(file);
             fs::create_symlink(outside, file);
         }},
        {"a second name elsewhere", [&](const std::string& file) {
             fs::remove(outside);
             fs::create_hard_link(file, outside);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string destination = dir.dir() + "runtime";
        fs::remove_all(destination);
        fs::remove_all(destination + ".unpacked");
        writeFile(outside, modules);
        UnpackAhead ahead(folder, kPlenty);
        ahead.restart();
        feed(ahead, bytes, 4096);
        AheadEntries entries = ahead.finish();
        ASSERT_EQ(indices(entries), kSampleFiles);
        c.change(entries[2].path);

        unpackZip(archive, destination, std::move(entries));
        const std::string target = destination + "/lib/modules";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(readFile(target), modules);
        EXPECT_EQ(fs::hard_link_count(target), 1u);
        EXPECT_EQ(readFile(outside), modules);
        // The untouched entries are still taken as they were written.
        EXPECT_EQ(readFile(destination + "/bin/java"), sample()[0].content);
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    }
}

// The folder is held open from the moment it is made: swapped for a link
// while the archive arrives, the files that follow still go into it, never
// where the link points, and the extraction takes them from there.
TEST_F(UnpackAheadTest, AFolderSwappedForALinkLeadsNoFileElsewhere)
{
    const std::string outside = dir.dir() + "outside";
    fs::create_directories(outside);
    UnpackAhead ahead(folder, kPlenty);
    ahead.restart();
    feed(ahead, bytes.substr(0, localHeader(bytes, 2)), 4096);
    // The first entry's file shows the folder is made and open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(fs::path(folder) / "0") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(fs::exists(fs::path(folder) / "0"));
    fs::rename(folder, folder + ".moved");
    fs::create_directory_symlink(outside, folder);
    feed(ahead, bytes.substr(localHeader(bytes, 2)), 4096);
    AheadEntries entries = ahead.finish();
    EXPECT_EQ(indices(entries), kSampleFiles);
    EXPECT_EQ(filesIn(outside), std::set<std::string>{});

    const std::string destination = dir.dir() + "runtime";
    unpackZip(archive, destination, std::move(entries));
    for (std::uint64_t index : kSampleFiles)
        EXPECT_EQ(readFile(destination + "/" + sample()[index].name), sample()[index].content) << index;
    EXPECT_EQ(filesIn(outside), std::set<std::string>{});
    EXPECT_TRUE(fs::is_directory(outside));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

// In the work directory no folder on the way to it is a link: one planted
// where a folder of the loader's belongs is replaced, never followed.
TEST_F(UnpackAheadTest, TheFolderIsNeverMadeThroughALink)
{
    const std::string outside = dir.dir() + "outside";
    fs::create_directories(outside);
    ::setenv("XDG_DATA_HOME", dir.dir().c_str(), 1);
    const std::string work = dir.dir() + "Mirevault/";
    fs::create_directories(work);
    fs::create_directory_symlink(outside, work + "loader");
    {
        UnpackAhead ahead(aheadFolder(work + "loader/runtime"), kPlenty);
        ahead.restart();
        feed(ahead, bytes, 4096);
        AheadEntries entries = ahead.finish();
        EXPECT_EQ(indices(entries), kSampleFiles);
    }
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(fs::is_symlink(work + "loader"));
    EXPECT_EQ(filesIn(outside), std::set<std::string>{});
}

// A folder left by a killed run goes with the next extraction.
TEST_F(UnpackAheadTest, ExtractionClearsALeftoverFolder)
{
    writeFile(fs::path(folder) / "2", "left by a killed run");
    const std::string destination = dir.dir() + "runtime";
    unpackZip(archive, destination);
    EXPECT_EQ(readFile(destination + "/lib/modules"), sample()[2].content);
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
