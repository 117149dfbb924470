/*
 * Builds small zip archives, unpacks them with unpackZip and compares what lands on disk, in the
 * log and in the record beside the destination with what the archive says. The usual path is
 * archive() to write the zip, sometimes a byte edit to damage it, then unpack() to run the
 * extraction and capture its log. Runs expected to end the process go through EXPECT_EXIT, whose
 * child process does the extraction while the parent afterwards inspects the same disk. Passes
 * within one test share the destination and its ".unpacked" record, so their order matters. Two
 * plain tables cover normalizePath and parseUnpackRecord without touching the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/unpack_record.h"
#include "files/unzip.h"
#include "platform/platform.h"
#include "shown_failure.h"
#include "temp_dir.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using testing::ExitedWithCode;

// Deleter for unique_ptr: an archive still owned when a test returns early is dropped without
// being written.
struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Offsets into the single-entry archives below: the local header comes first.
std::size_t firstDataOffset(const std::string& bytes)
{
    // A local header has 30 fixed bytes, followed by the name and the extra field, whose lengths
    // stand at offsets 26 and 28. For the name "data" and no extra field the data begins at 30 + 4
    // + 0 = 34.
    return 30 + le16(bytes, 26) + le16(bytes, 28);
}

// The method stands in both the local header (offset 8) and the central directory record (offset
// 10), low byte first. Both are changed so that the two agree and the method itself is what gets
// refused. The first central signature found is taken, which fits an archive of one entry.
void setFirstEntryMethod(std::string& bytes, std::uint16_t method)
{
    std::size_t central = bytes.find("PK\x01\x02");
    for (std::size_t at : {std::size_t{8}, central + 10}) {
        bytes[at] = static_cast<char>(method & 0xff);
        bytes[at + 1] = static_cast<char>(method >> 8);
    }
}

// Sets the uncompressed size in both headers, at offset 22 of the local one and 24 of the central
// one, and leaves the compressed size and the data alone. The bytes go low to high: 3 MiB,
// 0x300000, becomes 00 00 30 00.
void setFirstEntrySize(std::string& bytes, std::uint32_t size)
{
    std::size_t central = bytes.find("PK\x01\x02");
    for (std::size_t at : {std::size_t{22}, central + 24})
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(size >> (8 * i) & 0xff);
}

// The mask keeps the setuid, setgid and sticky bits beside the nine permission bits, so a setuid
// file shows as 04755 and cannot pass for 0755.
unsigned modeOf(const fs::path& path)
{
    return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

// Gives each test its own folder and a destination path that does not exist yet. Tests that need
// the destination beforehand create it themselves.
class UnzipTest : public testing::Test {
protected:
    // The umask belongs to the whole process and takes bits off new files. Fixing it at 022 makes
    // the expected modes the same in every environment, and TearDown gives the old one back.
    void SetUp() override { previousUmask_ = ::umask(022); }
    void TearDown() override { ::umask(previousUmask_); }

    std::string archive(const std::string& name, const std::vector<ZipEntry>& entries)
    {
        std::string path = (dir.path() / name).string();
        writeArchive(path, entries);
        return path;
    }

    // The log lines of a run that must not fail.
    static std::string unpack(const std::string& archive, const std::string& destination)
    {
        // The log is read from standard error, so the capture has to surround the whole call.
        testing::internal::CaptureStderr();
        unpackZip(archive, destination);
        return testing::internal::GetCapturedStderr();
    }

    // Joined with a plain "/" because the log spells paths this way; the result serves both to
    // open files and to search for log lines.
    std::string at(const std::string& name) const { return dest + "/" + name; }

    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialized in declaration
    // order.
    std::string dest = (dir.path() / "dest").string();

private:
    mode_t previousUmask_ = 0;
};

using UnzipDeathTest = UnzipTest;

// Repeatable content with a period of 251 bytes: 0, 7, 14 and so on up to 245 at index 35, then
// 252 % 251 = 1 at index 36. As 251 is odd and prime, the period does not line up with
// power-of-two buffers, so a block lost, repeated or shifted by such a size changes the content.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

TEST_F(UnzipTest, SecondPassSkipsUnchangedFilesAndReplacesOtherContent)
{
    const std::vector<ZipEntry> files = {
        {"bin/java", pattern(600 * 1024)}, // more than one buffer
        {"readme.txt", "read me", ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE},
        {"maps/empty", ""},
    };
    // The folder entries are kept apart from the files, since the loops below read content and
    // expect a "Copying" line just for files.
    std::vector<ZipEntry> entries = {
        {"maps/", ""},
        {"cache", "", ZIP_OPSYS_UNIX, 040755u << 16}, // a directory by its Unix mode
        {"saves", "", ZIP_OPSYS_WINDOWS_NTFS, 0x10},  // by its DOS attribute
    };
    entries.insert(entries.end(), files.begin(), files.end());
    std::string zip = archive("game.zip", entries);

    std::string first = unpack(zip, dest);
    EXPECT_NE(first.find("Unpacking " + zip + " archive to " + dest + ":\n"), std::string::npos);
    for (const char* name : {"maps", "cache", "saves"})
        EXPECT_TRUE(fs::is_directory(at(name))) << name;
    for (const ZipEntry& file : files) {
        EXPECT_NE(first.find("  -> File '" + at(file.name) + "' not exists. Copying...\n"), std::string::npos);
        EXPECT_EQ(readFile(at(file.name)), file.content) << file.name;
    }

    // A same-size file of other content (damaged on disk) is put right; the
    // others are read, found equal and left alone.
    writeFile(at("readme.txt"), "READ ME");
    // A year-old timestamp marks the files: a rewrite would give a fresh one, so finding the old
    // time later proves that the file was left in place.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const ZipEntry& file : files)
        fs::last_write_time(at(file.name), old);

    std::string second = unpack(zip, dest);
    EXPECT_EQ(second.find("Copying"), std::string::npos) << second;
    // "READ ME" and "read me" both have 7 bytes, so a comparison of sizes would miss the damage.
    EXPECT_NE(second.find("  -> File '" + at("readme.txt") + "' already exists but has different content. Replacing...\n"),
              std::string::npos)
        << second;
    EXPECT_EQ(readFile(at("readme.txt")), "read me");
    for (const char* name : {"bin/java", "maps/empty"}) {
        EXPECT_NE(second.find("  -> File '" + at(name) + "' already exists and has the same size. Skipping...\n"),
                  std::string::npos)
            << name;
        EXPECT_EQ(fs::last_write_time(at(name)), old) << name;
    }

    // Unchanged since: skipped on the record's word, nothing written at all.
    const fs::path record = dest + ".unpacked";
    // The record's own timestamp is the witness here: if the third pass wrote the record again,
    // even with equal content, the time would differ.
    const auto recorded = fs::last_write_time(record);
    std::string third = unpack(zip, dest);
    for (const ZipEntry& file : files)
        EXPECT_NE(third.find("  -> File '" + at(file.name) + "' already exists and has the same size. Skipping...\n"),
                  std::string::npos)
            << file.name;
    EXPECT_EQ(fs::last_write_time(record), recorded);

    // A damaged record costs a full check, not a wrong answer.
    writeFile(record, "{\"format\": 1, \"files\": {\"readme.txt\": [1, 2");
    // Again 7 bytes, so the replacement has to come from reading the content, as the record beside
    // it is cut off in the middle of an array.
    writeFile(at("readme.txt"), "READ Me");
    std::string fourth = unpack(zip, dest);
    EXPECT_NE(fourth.find("  -> File '" + at("readme.txt") + "' already exists but has different content. Replacing...\n"),
              std::string::npos);
    EXPECT_EQ(readFile(at("readme.txt")), "read me");
}

TEST_F(UnzipTest, NewArchiveChangingAFileButNotItsSizeReachesThePlayer)
{
    // "version 1" and "version 2" are both 9 bytes long, and the first pass leaves a record
    // behind. Neither the size nor that record may vouch for the old jar, while the unchanged
    // bin/java must still be skipped.
    unpack(archive("v1.zip", {{"lib/rt.jar", "version 1"}, {"bin/java", "java"}}), dest);
    std::string update = archive("v2.zip", {{"lib/rt.jar", "version 2"}, {"bin/java", "java"}});
    std::string log = unpack(update, dest);
    EXPECT_NE(log.find("  -> File '" + at("lib/rt.jar") + "' already exists but has different content. Replacing...\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(readFile(at("lib/rt.jar")), "version 2");
    EXPECT_NE(log.find("  -> File '" + at("bin/java") + "' already exists and has the same size. Skipping...\n"),
              std::string::npos);
}

TEST_F(UnzipTest, WhatStandsInAnEntrysPlaceIsReplaced)
{
    // A folder where a file belongs, a file where folders belong.
    writeFile(at("bin/java/stray"), "left over");
    // The entry lib/rt.jar needs lib as its parent folder, while conf below meets an entry that is
    // itself a folder. The two files in the way test different cases.
    writeFile(at("lib"), "not a folder");
    writeFile(at("conf"), "not a folder either");
    std::string log = unpack(archive("game.zip", {{"bin/java", "java"}, {"lib/rt.jar", "rt"}, {"conf/", ""}}), dest);
    // A folder in a file's place is logged as different content, not as a missing file.
    EXPECT_NE(log.find("  -> File '" + at("bin/java") + "' already exists but has different content. Replacing...\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(readFile(at("bin/java")), "java");
    EXPECT_EQ(readFile(at("lib/rt.jar")), "rt");
    EXPECT_TRUE(fs::is_directory(at("conf")));
}

TEST_F(UnzipTest, PermissionsComeFromTheCreatorAndReplacementKeepsThem)
{
    // The upper 16 bits of the attributes hold a Unix mode, the low byte the DOS attributes; which
    // of them counts depends on the creating system.
    struct ModeCase {
        std::string name;
        zip_uint8_t opsys;
        zip_uint32_t attributes;
        unsigned mode; // after the umask 022
    };
    // Setuid, setgid and sticky bits are dropped and the umask applied: 0103770 loses 03000 to
    // give 0770, and without the bits of 022 that is 0750. For DOS kinds the read-only bit
    // decides: 0x21 contains 0x01 and gives 0444, 0x20 gives 0644. The Amiga entry carries
    // Unix-looking bits that do not count, and the expected mode is 0.
    const ModeCase cases[] = {
        {"unix-read-only", ZIP_OPSYS_UNIX, 0100444u << 16, 0444},
        {"unix-setuid", ZIP_OPSYS_UNIX, 0104755u << 16, 0755},
        {"unix-sticky-group", ZIP_OPSYS_UNIX, 0103770u << 16, 0750},
        {"mac-executable", ZIP_OPSYS_OS_X, 0100750u << 16, 0750},
        {"dos-read-only", ZIP_OPSYS_DOS, 0x21, 0444},
        {"ntfs-archive", ZIP_OPSYS_WINDOWS_NTFS, 0x20, 0644},
        {"vfat-plain", ZIP_OPSYS_VFAT, 0, 0644},
        {"amiga", ZIP_OPSYS_AMIGA, 0100644u << 16, 0},
    };
    // The second round goes over the files of the first. The content grows from 5 to 14 bytes, so
    // every entry takes the "different size" path, and the mode must come out the same after a
    // replacement, even for a file that was read-only.
    for (const std::string content : {"first", "second, longer"}) {
        std::vector<ZipEntry> entries;
        for (const ModeCase& c : cases)
            entries.push_back({c.name, content, c.opsys, c.attributes});
        std::string log = unpack(archive("modes.zip", entries), dest);

        for (const ModeCase& c : cases) {
            EXPECT_EQ(readFile(at(c.name)), content) << c.name;
            EXPECT_EQ(modeOf(at(c.name)), c.mode) << c.name << " from " << content;
            if (content != "first") {
                EXPECT_NE(log.find("  -> File '" + at(c.name) + "' already exists but has different size. Replacing...\n"),
                          std::string::npos);
            }
        }
    }
}

// Names are resolved as if the destination were the root: dot parts collapse, a leading slash is
// dropped and a backslash separates folders.
TEST_F(UnzipTest, EntriesResolveUnderDestination)
{
    struct PlaceCase {
        std::string entry;
        std::string lands;
    };
    const PlaceCase cases[] = {
        {"a/../b", "b"},
        {"/abs/file", "abs/file"},
        {"c\\d", "c/d"},
        {"./e", "e"},
        {"f//g/./h", "f/g/h"},
    };
    // Each entry's content is its own raw name, so a file read back tells which entry landed
    // there.
    std::vector<ZipEntry> entries;
    for (const PlaceCase& c : cases)
        entries.push_back({c.entry, c.entry});
    std::string zip = archive("places.zip", entries);

    unpack(zip, dest);
    // A relative destination of "." means the current directory.
    fs::path relative = dir.path() / "relative";
    fs::create_directories(relative);
    // The current directory is shared by the whole process. It is put back before the checks,
    // which can then fail without leaving later tests in another folder.
    const fs::path previous = fs::current_path();
    fs::current_path(relative);
    std::string log = unpack(zip, ".");
    fs::current_path(previous);

    for (const PlaceCase& c : cases) {
        EXPECT_EQ(readFile(at(c.lands)), c.entry);
        EXPECT_EQ(readFile(relative / c.lands), c.entry);
        // With "." as destination the logged path has no "./" in front: "a/../b" is reported as
        // "b".
        EXPECT_NE(log.find("  -> File '" + c.lands + "' not exists. Copying...\n"), std::string::npos) << log;
    }
}

TEST_F(UnzipDeathTest, EntriesLeavingDestinationAreRefused)
{
    struct SlipCase {
        std::string destination; // relative ones are seen from inside dest
        std::string entry;
        std::string target;
    };
    const std::string parent = dir.path().string();
    // An entry must end strictly below the destination. "a/../../x" climbs one level out, while
    // "./" and "a/.." come out as the destination itself and are refused too. Relative
    // destinations keep their dots in the message: ".." with "../x" is reported as "../../x".
    const SlipCase cases[] = {
        {dest, "../x", parent + "/x"},
        {dest, "a/../../x", parent + "/x"},
        {dest, "./", dest},
        {dest + "/", "a/..", dest},
        {".", "../x", "../x"},
        {".", "./", "."},
        {"..", "../x", "../../x"},
    };
    // The child process changes into this folder before unpacking, so it has to exist. That change
    // stays in the child and does not move the parent's current directory.
    fs::create_directories(dest);
    for (const SlipCase& c : cases) {
        std::string zip = archive("slip.zip", {{c.entry, "x"}});
        // Refused and shown to the player: the server's archive is at fault.
        EXPECT_EXIT(endAfter([&] { fs::current_path(dest), unpackZip(zip, c.destination); }),
                    ExitedWithCode(kShownStatus), "  -> Zip slip vulnerability detected: " + c.target + "\n")
            << c.destination << " + " << c.entry;
    }
    EXPECT_FALSE(fs::exists(parent + "/x"));
}

TEST_F(UnzipTest, DestinationIsCreatedOnlyForEntries)
{
    // libzip will not write an archive without entries: the end record alone.
    std::string empty = (dir.path() / "empty.zip").string();
    // An end record without a comment is 22 bytes: the 4-byte signature and 18 more, all zero
    // here, so the entry count is 0. The length is passed along with the signature, and the zero
    // bytes come from a sized string.
    writeFile(empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    std::string log = unpack(empty, dest);
    // One newline means just the "Unpacking" line was logged.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(" Unpacking " + empty + " archive to " + dest + ":\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dest));

    // Neither dest nor deeper exists at this point, so the extraction has to make the missing
    // parents too.
    std::string deeper = dest + "/deeper/still";
    unpack(archive("one.zip", {{"x", "x"}}), deeper);
    EXPECT_EQ(readFile(deeper + "/x"), "x");
}

TEST_F(UnzipDeathTest, UnreadableArchivesAreFatal)
{
    std::string text = (dir.path() / "text.zip").string();
    writeFile(text, "this is no archive, just some text long enough to look for a directory");

    std::string ppmd = archive("ppmd.zip", {{"data", "data", ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE}});
    std::string bytes = readFile(ppmd);
    // The entry was written as stored and its data stays intact; just the method number in both
    // headers changes, so the refusal must come from that number.
    setFirstEntryMethod(bytes, ZIP_CM_PPMD);
    writeFile(ppmd, bytes);
    // Methods this libzip reads well enough, but no runtime archive uses.
    std::string bzip2 = archive("bzip2.zip", {{"data", pattern(1000), ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_BZIP2}});
    std::string encrypted = archive("aes.zip", {{"data", "data"}});
    {
        int code = 0;
        std::unique_ptr<zip_t, ArchiveDiscard> zip(zip_open(encrypted.c_str(), 0, &code));
        ASSERT_EQ(zip_file_set_encryption(zip.get(), 0, ZIP_EM_AES_256, "secret"), 0);
        ASSERT_EQ(zip_close(zip.get()), 0);
        // A successful zip_close has already freed the archive, so the pointer must let go of it,
        // or the deleter would free it a second time. If one of the assertions above returns
        // early, the deleter still discards it.
        zip.release();
    }

    // What the server sent is refused and shown to the player; an archive
    // gone from the disk is the loader's own failure, fatal.
    struct BrokenCase {
        std::string archive;
        std::string message;
        int status;
    };
    // The exit status is what separates the two kinds of failure: kShownStatus for a bad archive,
    // 1 for one that cannot be found.
    const BrokenCase cases[] = {
        {text, "  -> Error opening zip archive: Not a zip archive\n", kShownStatus},
        {(dir.path() / "missing.zip").string(), "  -> Error opening zip archive: No such file or directory\n", 1},
        {ppmd, "  -> Error opening file in zip: Compression method not supported\n", kShownStatus},
        {bzip2, "  -> Error opening file in zip: Compression method not supported\n", kShownStatus},
        {encrypted, "  -> Error opening file in zip: Encryption method not supported\n", kShownStatus},
    };
    for (const BrokenCase& c : cases) {
        EXPECT_EXIT(endAfter([&] { unpackZip(c.archive, dest); }), ExitedWithCode(c.status), c.message) << c.archive;
        // The extraction ran in the child process but on the same disk, so the parent can see
        // whether it left a file behind. The destination is shared by the cases, so a leftover
        // from one would show in the next as well.
        EXPECT_FALSE(fs::exists(at("data"))) << c.archive;
    }
}

TEST_F(UnzipDeathTest, CorruptDataIsFatalAndKeepsNothing)
{
    // Stored, small deflated (inflated whole) and large deflated (streamed);
    // last, an entry that inflates to more than its headers announce.
    struct Corrupt {
        std::string name;
        std::string content;
        zip_int32_t method;
        // Counted from the start of the entry's data as it lies in the archive, so for the
        // deflated cases it is a byte of the compressed stream.
        std::size_t flip; // which byte of the entry's data
        bool understated = false;
    } cases[] = {
        {"stored", "0123456789", ZIP_CM_STORE, 0},
        {"small", pattern(100 * 1024), ZIP_CM_DEFLATE, 100},
        {"large", pattern(6 * 1024 * 1024), ZIP_CM_DEFLATE, 1000},
        {"understated", pattern(6 * 1024 * 1024), ZIP_CM_DEFLATE, 0, true},
    };
    for (const Corrupt& c : cases) {
        SCOPED_TRACE(c.name);
        std::string zip = archive(c.name + ".zip", {{"data", c.content, ZIP_OPSYS_UNIX, 0100644u << 16, c.method}});
        std::string bytes = readFile(zip);
        // The 6 MiB entry now claims 3 MiB while its deflate stream still yields 6 MiB. The other
        // cases keep true headers and get a single bit flipped: in "stored" the first '0' becomes
        // '1', which the CRC-32 exposes.
        if (c.understated)
            setFirstEntrySize(bytes, c.content.size() / 2);
        else
            bytes[firstDataOffset(bytes) + c.flip] ^= 0x01;
        writeFile(zip, bytes);

        // Nothing of a corrupt entry is kept under its name, so no later run
        // can take it for a good file.
        // The line names the entry: the other thread may have logged since.
        EXPECT_EXIT(unpackZip(zip, dest), ExitedWithCode(1),
                    "  -> Error writing file in zip: " + at("data") + ": (CRC|Zlib) error");
        EXPECT_FALSE(fs::exists(at("data")));
        // The staging folder is checked as well, because a corrupt file left there would also be a
        // leftover of the failed entry.
        EXPECT_FALSE(fs::exists(dest + ".staging/0"));
    }
}

TEST_F(UnzipTest, EntriesOfEverySizeComeOutWholeOnBothCores)
{
    std::vector<ZipEntry> entries;
    // Sizes run from 0 to 39 * 3001 = 117039 bytes, so an empty file and many uneven lengths are
    // covered. With the larger entries added below, the work mixes short and long jobs.
    for (int i = 0; i < 40; ++i)
        entries.push_back({"lib/small" + std::to_string(i), pattern(static_cast<std::size_t>(i) * 3001)});
    entries.push_back({"lib/modules", pattern(9 * 1024 * 1024)});         // streamed
    entries.push_back({"lib/edge", pattern(512 * 1024)});                 // the largest inflated whole
    entries.push_back({"bin/stored", pattern(300 * 1024), ZIP_OPSYS_UNIX, 0100755u << 16, ZIP_CM_STORE});
    std::string log = unpack(archive("runtime.zip", entries), dest);
    for (const ZipEntry& entry : entries)
        EXPECT_EQ(readFile(at(entry.name)), entry.content) << entry.name;
    EXPECT_EQ(modeOf(at("bin/stored")), 0755u);
    // Every line in archive order, whichever thread wrote the file.
    std::size_t last = 0;
    // The position of each line must be past that of the one before. Starting from 0 is enough,
    // since the "Unpacking" line comes ahead of the first file line.
    for (const ZipEntry& entry : entries) {
        std::size_t at_ = log.find("  -> File '" + at(entry.name) + "' not exists. Copying...\n");
        ASSERT_NE(at_, std::string::npos) << entry.name;
        EXPECT_GT(at_, last);
        last = at_;
    }
}

// Both slashes count as separators on input, whatever the requested one is; the second argument
// decides which is written out.
TEST(NormalizePath, Table)
{
    struct PathCase {
        std::string path;
        char separator;
        std::string normal;
    };
    // In an absolute path ".." stops at the root, so "/../x" is "/x" and "C:\..\x" is "C:\x". In a
    // relative one, a ".." with nothing left to cancel is kept: in "../a/../../b" the second ".."
    // removes "a", the third stays, and the result is "../../b". A path that cancels out entirely,
    // or an empty one, becomes ".", and a trailing separator goes unless it is the root's.
    const PathCase cases[] = {
        {"/a/b/../c/./d/", '/', "/a/c/d"},
        {"//a///b", '/', "/a/b"},
        {"/../x", '/', "/x"},
        {"/..", '/', "/"},
        {"/", '/', "/"},
        {"a\\b/c", '/', "a/b/c"},
        {"C:\\x", '/', "C:/x"},
        {"a/../..", '/', ".."},
        {"../a/../../b", '/', "../../b"},
        {"./a", '/', "a"},
        {"a/..", '/', "."},
        {"", '/', "."},
        {"C:\\Mirevault\\loader/java8", '\\', "C:\\Mirevault\\loader\\java8"},
        {"C:\\..\\x", '\\', "C:\\x"},
        {"C:\\", '\\', "C:\\"},
        {"C:/Mirevault//", '\\', "C:\\Mirevault"},
        {"C:\\a\\..", '\\', "C:\\"},
        {"\\a\\..\\..", '\\', "\\"},
        {"a/b\\..\\..\\..", '\\', ".."},
    };
    for (const PathCase& c : cases)
        EXPECT_EQ(normalizePath(c.path, c.separator), c.normal) << c.path << " with " << c.separator;
}

// A later failure (a corrupt entry, a refused one) must not cost the player
// the files the archive would have replaced: nothing is removed or replaced
// before every new file is written and checked.
TEST_F(UnzipDeathTest, FailureAnywhereInTheArchiveKeepsEveryOldFile)
{
    // Both versions use the same ten names with content of different length, so each of those
    // files is due for replacement when the failing entry turns up.
    std::vector<ZipEntry> v1, v2;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "lib/file" + std::to_string(i);
        v1.push_back({name, "old " + std::to_string(i)});
        v2.push_back({name, "new, and longer " + std::to_string(i)});
    }
    // The hardest one to keep: a file has to give way to a folder before lib/x/inside can be put
    // in place. If that happened before the whole archive was checked, a failed run would have
    // lost lib/x.
    v1.push_back({"lib/x", "a file where v2 has a folder"});
    v2.push_back({"lib/x/inside", "in the folder"});
    unpack(archive("v1.zip", v1), dest);

    struct Case {
        std::string name;
        std::vector<ZipEntry> tail;
        std::string message;
        int status; // 1: fatal; kShownStatus: shown to the player
    } cases[] = {
        {"corrupt", {{"zz", pattern(1000), ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE}}, "Error writing file in zip: ", 1},
        {"refused", {{"zz", "?", ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_BZIP2}}, "Error opening file in zip: ",
         kShownStatus},
        {"outside", {{"../zz", "?"}}, "Zip slip vulnerability detected: ", kShownStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ZipEntry> entries = v2;
        // The bad entry goes last, behind eleven good ones, so there is plenty of work done that a
        // failure must not let through to the destination.
        entries.insert(entries.end(), c.tail.begin(), c.tail.end());
        std::string zip = archive(c.name + ".zip", entries);
        if (c.name == "corrupt") {
            std::string bytes = readFile(zip);
            // The entry is stored, so its 1000 bytes appear unchanged in the archive and can be
            // searched for. Flipping one bit of byte 10 breaks the CRC-32 while the headers stay
            // valid.
            bytes[bytes.rfind(pattern(1000)) + 10] ^= 0x01;
            writeFile(zip, bytes);
        }
        if (c.name == "refused" && !zip_compression_method_supported(ZIP_CM_BZIP2, 1))
            continue;
        EXPECT_EXIT(endAfter([&] { unpackZip(zip, dest); }), ExitedWithCode(c.status), c.message);
        // The archive's failure ended the child process; the parent now reads the destination and
        // expects version 1 untouched, including lib/x as a file.
        for (const ZipEntry& old : v1)
            EXPECT_EQ(readFile(at(old.name)), old.content) << old.name;
    }

    // One good run puts everything right, and leaves nothing of its own.
    unpack(archive("v2.zip", v2), dest);
    for (const ZipEntry& entry : v2)
        EXPECT_EQ(readFile(at(entry.name)), entry.content) << entry.name;
    EXPECT_FALSE(fs::exists(dest + ".staging"));
}

// Names that land on one file: written as one after the other would be, the
// later entry wins, every run. A real entry may be called what a temporary
// name beside its target would be.
TEST_F(UnzipTest, EntriesNamingOneFileEndAsTheLastOfThemEveryTime)
{
    // "lib/./a" and "bin//c" normalize to names already used. In the lib/b pair a 700 KiB entry
    // comes before a 7-byte one: the later one may well be ready first, and must still win.
    const std::vector<ZipEntry> entries = {
        {"lib/a", "first"},
        {"lib/./a", "second, longer"},
        {"lib/b", pattern(700 * 1024)},
        {"lib/B", "short b"}, // renamed to lib/b below: libzip writes no duplicates
        {"lib/a.part", "a real entry"},
        {"lib/a.staging", "another"},
        {"bin/c", "c one"},
        {"bin//c", "c two"},
    };
    std::string zip = archive("same.zip", entries);
    std::string bytes = readFile(zip);
    // The name occurs in the local header and in the central directory, and both have to change.
    // Each pass turns one "lib/B" into "lib/b", which no longer matches, so the loop ends.
    for (std::size_t at; (at = bytes.find("lib/B")) != std::string::npos;)
        bytes[at + 4] = 'b';
    writeFile(zip, bytes);
    // Repeated from scratch because the result must not depend on which thread finishes first. The
    // record is removed along with the folder, so that no run starts with knowledge from the one
    // before.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        fs::remove_all(dest);
        fs::remove(dest + ".unpacked");
        unpack(zip, dest);
        EXPECT_EQ(readFile(at("lib/a")), "second, longer");
        // Compared inside EXPECT_TRUE, so a failure does not print 700 KiB of content.
        EXPECT_TRUE(readFile(at("lib/b")) == "short b");
        EXPECT_EQ(readFile(at("lib/a.part")), "a real entry");
        EXPECT_EQ(readFile(at("lib/a.staging")), "another");
        EXPECT_EQ(readFile(at("bin/c")), "c two");
        // Then a second pass finds it all current and writes nothing.
        const auto recorded = fs::last_write_time(dest + ".unpacked");
        // With two entries for one file, a check against the earlier one would find a difference
        // and write again at each pass. The unchanged record time shows that the winning entry is
        // the one compared.
        unpack(zip, dest);
        EXPECT_EQ(fs::last_write_time(dest + ".unpacked"), recorded);
        EXPECT_TRUE(readFile(at("lib/b")) == "short b");
    }
}

// Content equal but the mode not: a runtime once served with bin/java not
// executable must become runnable when the server fixes the mode.
TEST_F(UnzipTest, PermissionsOfACurrentFileAreRepaired)
{
    unpack(archive("v1.zip", {{"bin/java", "#!/bin/sh\n", ZIP_OPSYS_UNIX, 0100644u << 16}}), dest);
    ASSERT_EQ(modeOf(at("bin/java")), 0644u);
    // Changing the mode does not alter the modification time, but writing the content would, so
    // this value tells a repair from a replacement.
    const auto written = fs::last_write_time(at("bin/java"));

    std::string log = unpack(archive("v2.zip", {{"bin/java", "#!/bin/sh\n", ZIP_OPSYS_UNIX, 0100755u << 16}}), dest);
    EXPECT_NE(log.find("  -> File '" + at("bin/java") + "' already exists and has the same size. Skipping..."),
              std::string::npos);
    EXPECT_EQ(modeOf(at("bin/java")), 0755u);
    EXPECT_EQ(fs::last_write_time(at("bin/java")), written); // content untouched
    // Once the mode is right, a further run has nothing to repair and its log must not mention
    // permissions.
    EXPECT_EQ(unpack(archive("v2.zip", {{"bin/java", "#!/bin/sh\n", ZIP_OPSYS_UNIX, 0100755u << 16}}), dest)
                  .find("permissions"),
              std::string::npos);
}

// A hard link shares its content and mode with the other name, so a chmod through bin/java would
// also alter the twin. The mode can be put right here just by giving bin/java a new file of its
// own.
TEST_F(UnzipTest, ACurrentFileWithASecondNameIsReplacedNeverChangedInPlace)
{
    unpack(archive("v1.zip", {{"bin/java", "#!/bin/sh\n", ZIP_OPSYS_UNIX, 0100755u << 16}}), dest);
    // The same bytes, and a name outside that a change in place would reach.
    const fs::path twin = dir.path() / "twin";
    writeFile(twin, "#!/bin/sh\n");
    fs::permissions(twin, fs::perms(0644));
    fs::remove(at("bin/java"));
    fs::create_hard_link(twin, at("bin/java"));
    // Without the record the extraction cannot rely on the earlier pass and has to look at the
    // file that now stands there.
    fs::remove(unpackRecordPath(dest));

    unpack(archive("v2.zip", {{"bin/java", "#!/bin/sh\n", ZIP_OPSYS_UNIX, 0100755u << 16}}), dest);
    // The twin keeps its 0644 and is down to one name, while bin/java has 0755 and one name: the
    // link was broken and the shared file left as it was.
    EXPECT_EQ(modeOf(twin), 0644u);
    EXPECT_EQ(modeOf(at("bin/java")), 0755u);
    EXPECT_EQ(fs::hard_link_count(twin), 1u);
    EXPECT_EQ(fs::hard_link_count(at("bin/java")), 1u);
    EXPECT_EQ(readFile(at("bin/java")), "#!/bin/sh\n");
}

TEST_F(UnzipTest, TheArchiveIsReadThroughTheHandleGivenWhateverItsNameComesToMean)
{
    const std::string path = archive("runtime.zip", {{"bin/java", "the verified one"}});
    std::error_code err;
    platform::File verified = platform::File::open(path, platform::OpenMode::Read, 0, err);
    ASSERT_TRUE(verified.isOpen()) << err.message();
    // Another archive renamed over the name after the check.
    const std::string other = archive("other.zip", {{"bin/java", "another one"}, {"extra", "x"}});
    // The rename changes what the name refers to, while the open handle still leads to the first
    // archive. Opening the path again inside unpackZip would bring in "another one" and the extra
    // file.
    fs::rename(other, path);

    testing::internal::CaptureStderr();
    // A false result goes with a completed extraction here. The path is passed for the log line,
    // the content comes from the handle.
    EXPECT_FALSE(unpackZip(verified, path, dest));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unpacking " + path + " archive to " + dest + ":"), std::string::npos) << log;
    EXPECT_EQ(readFile(at("bin/java")), "the verified one");
    EXPECT_FALSE(fs::exists(at("extra")));
    EXPECT_TRUE(verified.isOpen()); // the caller's to close
}

TEST_F(UnzipDeathTest, AnArchiveWithASecondNameOrReachedThroughALinkIsRefused)
{
    const std::string path = archive("runtime.zip", {{"bin/java", "x"}});
    const std::string linked = (dir.path() / "linked.zip").string();
    const std::string named = (dir.path() / "named.zip").string();
    fs::create_hard_link(path, linked);
    fs::create_symlink(path, named);
    // Making the hard link gave the original file a second name too, so path is refused just as
    // linked is; named is refused as a symbolic link. All three end with status 1, like an archive
    // missing from the disk.
    for (const std::string& archivePath : {path, linked, named}) {
        EXPECT_EXIT(unpackZip(archivePath, dest), ExitedWithCode(1), "  -> Error opening zip archive: ") << archivePath;
        EXPECT_FALSE(fs::exists(at("bin/java")));
    }
}

// A record that is not what this loader writes costs a full check, never
// the run.
TEST(UnpackRecord, AnythingButAWrittenRecordReadsAsEmpty)
{
    // The texts go wrong at different depths: no JSON object at all, a format that is not the
    // integer 1, files that is not an object, and entries that are not three non-negative numbers.
    // 4294967296 is 2 to the power of 32, one more than 32 bits can hold. The last text is well
    // formed up to its missing closing braces.
    const char* damaged[] = {
        "", "null", "[]", "{\"format\": \"1\", \"files\": {}}", "{\"format\": null, \"files\": {}}",
        "{\"format\": 1.5, \"files\": {}}", "{\"format\": 1, \"files\": []}",
        "{\"format\": 1, \"files\": {\"a\": [1, 2]}}", "{\"format\": 1, \"files\": {\"a\": [-1, 2, 3]}}",
        "{\"format\": 1, \"files\": {\"a\": [4294967296, 2, 3]}}", "{\"format\": 1, \"files\": {\"a\": [1, \"2\", 3]}}",
        "{\"format\": 1, \"files\": {\"a\": [1, 2, 3]",
    };
    for (const char* text : damaged)
        EXPECT_TRUE(parseUnpackRecord(text).empty()) << text;
    // The counterpart to the table: a parser that returned an empty record for everything would
    // pass the loop above but fail here.
    UnpackRecord good = parseUnpackRecord("{\"format\": 1, \"files\": {\"bin/java\": [7, 2, 3]}}");
    EXPECT_EQ(good.at("bin/java"), (UnpackedFile{7, 2, 3}));
}

TEST_F(UnzipTest, DamagedRecordOnlyCostsAFullCheck)
{
    std::string zip = archive("game.zip", {{"bin/java", "java"}});
    unpack(zip, dest);
    // Both texts are valid JSON of the wrong shape, unlike the truncated record in the test of the
    // second pass. "Skipping..." shows that the file was compared, found equal and kept.
    for (const char* text : {"{\"format\": \"1\", \"files\": {}}", "{\"format\": null}"}) {
        writeFile(dest + ".unpacked", text);
        EXPECT_NE(unpack(zip, dest).find("Skipping..."), std::string::npos) << text;
    }
}

// The names the extraction keeps beside its folder are its own: a folder,
// a FIFO or a link planted there neither stops every later run nor sends a
// write elsewhere.
TEST_F(UnzipTest, WhatStandsAtTheExtractionsOwnNamesIsCleared)
{
    // A witness file: several cases plant links that lead to it or to its folder, and its content
    // must survive them all.
    const fs::path outside = dir.path() / "outside";
    writeFile(outside / "victim", "not yours");
    struct Case {
        std::string name;
        std::function<void()> plant;
    } cases[] = {
        {"folder as the record", [&] { writeFile(dest + ".unpacked/x", "x"); }},
        {"FIFO as the record", [&] { ::mkfifo((dest + ".unpacked").c_str(), 0644); }},
        {"link as the record", [&] { fs::create_symlink(outside / "victim", dest + ".unpacked"); }},
        {"folder as the record's temporary name", [&] { writeFile(dest + ".unpacked.part/x", "x"); }},
        {"link as the record's temporary name", [&] { fs::create_symlink(outside / "victim", dest + ".unpacked.part"); }},
        {"file as the staging folder", [&] { writeFile(dest + ".staging", "x"); }},
        {"link as the staging folder", [&] { fs::create_directory_symlink(outside, dest + ".staging"); }},
        {"link as the folder of entries unpacked ahead", [&] { fs::create_directory_symlink(outside, dest + ".ahead"); }},
        {"link as a folder of the entries", [&] { fs::create_directories(dest); fs::create_directory_symlink(outside, dest + "/lib"); }},
    };
    // The entry is named lib/victim on purpose: with lib planted as a link to the outside folder,
    // following that link would overwrite the witness file itself.
    std::string zip = archive("game.zip", {{"lib/victim", "ours"}, {"bin/java", "java"}});
    // Even with the right content behind it, a link as a folder is replaced.
    const fs::path lookalike = dir.path() / "lookalike";
    // The content behind this link equals the entry's, so a check that followed the link would
    // find the file current and leave the link standing.
    writeFile(lookalike / "victim", "ours");
    fs::create_directories(dest);
    fs::create_directory_symlink(lookalike, dest + "/lib");
    unpack(zip, dest);
    EXPECT_FALSE(fs::is_symlink(at("lib")));
    EXPECT_EQ(readFile(at("lib/victim")), "ours");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing but what it plants. Removing a link this way takes away
        // the link and not its target, so the outside folder lasts through the loop.
        for (const std::string& name : {dest, dest + ".unpacked", dest + ".unpacked.part", dest + ".staging", dest + ".ahead"})
            fs::remove_all(name);
        c.plant();
        unpack(zip, dest);
        EXPECT_EQ(readFile(at("lib/victim")), "ours");
        EXPECT_EQ(readFile(at("bin/java")), "java");
        EXPECT_FALSE(fs::is_symlink(at("lib")));
        EXPECT_TRUE(fs::is_regular_file(dest + ".unpacked"));
        // Asked through symlink_status so that a link counts as present even if its target is
        // gone; a plain exists would follow it and could report nothing there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest + ".unpacked.part")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest + ".staging")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest + ".ahead")));
        EXPECT_EQ(readFile(outside / "victim"), "not yours");
        // The folder still holds just the witness, so nothing was written beside it either.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);
    }
}

} // namespace
