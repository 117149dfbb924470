// The Win32 platform layer against the real file system, environment and
// account.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support.h"

namespace {

using platform::File;
using platform::OpenMode;

// Reads until read returns zero or less; err then tells a failure from the end of the file.
std::string readAll(File& file)
{
    std::string content;
    char block[4096];
    std::error_code err;
    for (std::int64_t n; (n = file.read(block, sizeof block, err)) > 0;)
        content.append(block, static_cast<std::size_t>(n));
    EXPECT_FALSE(err) << err.message();
    return content;
}

// An ASSERT that fails here returns from this helper only: the calling test is marked as failed
// but goes on with its next line.
void writeWith(const std::string& path, OpenMode mode, unsigned permissions, const std::string& content)
{
    std::error_code err;
    File file = File::open(path, mode, permissions, err);
    ASSERT_FALSE(err) << path << ": " << err.message();
    ASSERT_TRUE(file.write(content.data(), content.size(), err)) << err.message();
    ASSERT_TRUE(file.close(err)) << err.message();
}

bool isReadOnly(const std::string& path)
{
    return (attributesOf(path) & FILE_ATTRIBUTE_READONLY) != 0;
}

} // namespace

TEST(QueryPath, TellsWhatIsThereAndTakesAbsenceForNoError)
{
    TempDir dir;
    writeFile(dir.file("five.txt"), "12345");
    // Three Cyrillic letters of two bytes each in UTF-8, hence the size of 6 in the table below.
    writeFile(dir.file("Журнал.txt"), "абв");
    makeDirectory(dir.file("sub"));
    struct Case {
        std::string path;
        bool exists;
        bool isDirectory;
        std::int64_t size;
    };
    // A path below a missing directory, or below a file as if that were a directory, counts as
    // plain absence without an error. Directories must be recognized with a trailing backslash,
    // after a forward slash and as the root of a drive.
    const Case cases[] = {
        {dir.file("missing.txt"), false, false, 0},
        {dir.file("missing\\child.txt"), false, false, 0},
        {dir.file("five.txt\\under-a-file"), false, false, 0},
        {dir.file("five.txt"), true, false, 5},
        {dir.file("Журнал.txt"), true, false, 6},
        {dir.file("sub"), true, true, 0},
        {dir.file("sub\\"), true, true, 0},
        {dir.path() + "/sub", true, true, 0},
        {"C:\\", true, true, 0},
    };
    for (const Case& c : cases) {
        std::error_code err;
        platform::PathInfo info = platform::queryPath(c.path, err);
        EXPECT_FALSE(err) << c.path << ": " << err.message();
        EXPECT_EQ(info.exists, c.exists) << c.path;
        EXPECT_EQ(info.isDirectory, c.isDirectory) << c.path;
        // The size of a directory is left open; the zeros in those rows are not compared.
        if (!c.isDirectory) {
            EXPECT_EQ(info.size, c.size) << c.path;
        }
    }
}

TEST(QueryPath, ReportsAMalformedNameWithTheSystemText)
{
    TempDir dir;
    std::error_code err;
    // Windows allows neither < nor > in a file name, so this is refused as invalid rather than
    // reported as not found, and must not pass for mere absence.
    platform::PathInfo info = platform::queryPath(dir.file("bad<name>"), err);
    EXPECT_FALSE(info.exists);
    ASSERT_TRUE(err);
    std::string text = err.message();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("Windows error"), std::string::npos) << text;
    // System messages normally end in a line break; it has to be gone from message(), so that the
    // text fits into a line.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_TRUE(isUtf8(text)) << text;
}

TEST(CreateDirectories, CreatesEveryMissingParentWithEitherSeparator)
{
    TempDir dir;
    // The order matters: the first path creates the whole chain a\b\c\d, and the other two then
    // ask for directories that exist already, once with a trailing separator and once as a parent.
    // Both must succeed.
    for (const std::string& path : {dir.file("a/b\\c/d"), dir.file("a\\b\\c\\d\\"), dir.file("a\\b")}) {
        std::error_code err;
        EXPECT_TRUE(platform::createDirectories(path, 0777, err)) << path << ": " << err.message();
        EXPECT_TRUE(attributesOf(path) & FILE_ATTRIBUTE_DIRECTORY) << path;
    }
}

TEST(CreateDirectories, FailsThroughAFile)
{
    TempDir dir;
    writeFile(dir.file("file"), "x");
    // A directory that exists already is a success, but a file in its place is a failure, both as
    // the last part of the path and as a parent.
    for (const std::string& path : {dir.file("file"), dir.file("file\\sub")}) {
        std::error_code err;
        EXPECT_FALSE(platform::createDirectories(path, 0777, err)) << path;
        EXPECT_TRUE(err) << path;
    }
}

TEST(RemovePath, RemovesFilesReadOnlyOrNotAndEmptyDirectoriesOnly)
{
    TempDir dir;
    struct Case {
        std::string path;
        bool removed;
    };
    writeFile(dir.file("plain.txt"), "x");
    writeFile(dir.file("read-only.txt"), "x");
    // A plain DeleteFileW refuses a file with this attribute, so removePath has to deal with it
    // itself.
    SetFileAttributesW(widen(dir.file("read-only.txt")).c_str(), FILE_ATTRIBUTE_READONLY);
    makeDirectory(dir.file("empty"));
    makeDirectory(dir.file("full"));
    writeFile(dir.file("full\\inside.txt"), "x");
    // Unlike queryPath, removePath takes a missing file for a failure and sets the error.
    const Case cases[] = {
        {dir.file("plain.txt"), true},
        {dir.file("read-only.txt"), true},
        {dir.file("empty"), true},
        {dir.file("full"), false},
        {dir.file("missing.txt"), false},
    };
    for (const Case& c : cases) {
        std::error_code err;
        EXPECT_EQ(platform::removePath(c.path, err), c.removed) << c.path;
        EXPECT_EQ(static_cast<bool>(err), !c.removed) << c.path << ": " << err.message();
        if (c.removed) {
            EXPECT_FALSE(pathExists(c.path)) << c.path;
        }
    }
    // The refused removal of "full" must not have started by emptying it.
    EXPECT_TRUE(pathExists(dir.file("full\\inside.txt")));
}

TEST(RemovePath, KeepsTheReadOnlyAttributeWhenTheFileStays)
{
    TempDir dir;
    std::string path = dir.file("held.txt");
    writeFile(path, "x");
    SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_READONLY);
    // Without FILE_SHARE_DELETE in the sharing mode the file cannot be deleted while this handle
    // is open, so removePath must fail. Even if it takes the attribute off for its attempt, the
    // attribute has to be there again afterwards.
    UniqueHandle held(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
    std::error_code err;
    EXPECT_FALSE(platform::removePath(path, err));
    EXPECT_TRUE(err);
    EXPECT_TRUE(isReadOnly(path));
}

TEST(File, WritesReadsAppendsAndTruncates)
{
    TempDir dir;
    std::string path = dir.file("data.bin");
    writeWith(path, OpenMode::WriteTruncate, 0644, "first");
    writeWith(path, OpenMode::Append, 0644, "+second");
    std::error_code err;
    File reader = File::open(path, OpenMode::Read, 0, err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(readAll(reader), "first+second");
    ASSERT_TRUE(reader.close(err)) << err.message();
    for (OpenMode truncating : {OpenMode::WriteTruncate, OpenMode::ReadWriteTruncate}) {
        // Longer than what is written next, and on purpose: a mode that did not truncate would
        // overwrite three bytes only and leave "newer and longer".
        writeFile(path, "older and longer");
        writeWith(path, truncating, 0644, "new");
        EXPECT_EQ(readFile(path), "new");
    }
    // Append also creates a file that is not there yet.
    writeWith(dir.file("appended-new.txt"), OpenMode::Append, 0644, "created");
    EXPECT_EQ(readFile(dir.file("appended-new.txt")), "created");
}

TEST(File, OwnerWriteBitDecidesReadOnlyAndTheHandleStillWritesInFull)
{
    TempDir dir;
    // More than one transfer's worth would show a short write.
    const std::string content(3 * 1024 * 1024 + 17, 'z');
    struct Case {
        unsigned permissions;
        bool readOnly;
    };
    // Only the bit 0200 counts: 0644 & 0200 is not zero, so the file stays writable, while 0444 &
    // 0200 is zero and makes it read-only. Windows checks the attribute when a file is opened, so
    // the handle that created the file can still write all of the content.
    for (Case c : {Case{0644, false}, Case{0200, false}, Case{0444, true}, Case{0, true}}) {
        std::string path = dir.file("mode-" + std::to_string(c.permissions));
        writeWith(path, OpenMode::ReadWriteTruncate, c.permissions, content);
        EXPECT_EQ(isReadOnly(path), c.readOnly) << std::oct << c.permissions;
        EXPECT_EQ(readFile(path), content) << std::oct << c.permissions;
    }
}

// The unpacking reads what the download has written through a handle of
// its own while the download goes on writing: its reads must not move the
// position the writer writes at, and the written file must be renamable
// while the reader still holds it (the download takes its place).
TEST(File, AHandleReopenedForReadingLeavesTheWriterWhereItWas)
{
    TempDir dir;
    const std::string path = dir.file("archive.part");
    std::error_code err;
    File writer = File::open(path, OpenMode::CreateNew, 0644, err);
    ASSERT_TRUE(writer.isOpen()) << err.message();
    ASSERT_TRUE(writer.write("first-", 6, err)) << err.message();
    File reader = writer.reopenForReading(err);
    ASSERT_TRUE(reader.isOpen()) << err.message();
    char got[6] = {};
    ASSERT_EQ(reader.readAt(0, got, sizeof got, err), 6) << err.message();
    EXPECT_EQ(std::string(got, sizeof got), "first-");
    ASSERT_TRUE(writer.write("second", 6, err)) << err.message();
    ASSERT_TRUE(writer.close(err)) << err.message();
    EXPECT_EQ(readFile(path), "first-second");
    const std::string target = dir.file("archive.zip");
    // Windows renames a file that is open elsewhere only if the other handles share deletion, so
    // this depends on how reopenForReading opened the reader.
    ASSERT_TRUE(platform::replaceFile(path, target, err)) << err.message();
    // The reader's handle belongs to the file, not to its name: after the rename, offset 6 still
    // gives the six bytes written second.
    ASSERT_EQ(reader.readAt(6, got, sizeof got, err), 6) << err.message();
    EXPECT_EQ(std::string(got, sizeof got), "second");
}

TEST(File, AnOpenLogCanBeReadButNotDeleted)
{
    TempDir dir;
    std::string path = dir.file("loader-log.txt");
    std::error_code err;
    File log = File::open(path, OpenMode::Append, 0644, err);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(log.write("line\n", 5, err));
    // Read while the log is still open for appending: the handle must share reading, and the line
    // must be visible without a close.
    EXPECT_EQ(readFile(path), "line\n");
    EXPECT_FALSE(DeleteFileW(widen(path).c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(File, OpeningAMissingFileFailsWithAMessage)
{
    TempDir dir;
    std::error_code err;
    File file = File::open(dir.file("missing.txt"), OpenMode::Read, 0, err);
    EXPECT_FALSE(file.isOpen());
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.message().empty());
}

TEST(Environment, ReadsVariablesAsUtf8)
{
    const std::string longValue(5000, 'v');
    struct Case {
        const wchar_t* value; // nullptr: unset
        std::optional<std::string> expected;
    };
    const std::wstring wideLong(longValue.begin(), longValue.end());
    // Passing nullptr to SetEnvironmentVariableW removes the variable, which must give nullopt,
    // whereas an empty value must give an empty string. The long value shows whether a result too
    // big for a small buffer is still read whole.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {L"", std::string()},
        {L"C:\\Профиль игрока\\AppData\\Roaming", std::string("C:\\Профиль игрока\\AppData\\Roaming")},
        {wideLong.c_str(), longValue},
    };
    for (const Case& c : cases) {
        SetEnvironmentVariableW(L"MIREVAULT_TEST_VALUE", c.value);
        EXPECT_EQ(platform::environmentVariable("MIREVAULT_TEST_VALUE"), c.expected);
    }
    SetEnvironmentVariableW(L"MIREVAULT_TEST_VALUE", nullptr);
}

TEST(ExecutablePath, NamesThisProgram)
{
    std::error_code err;
    std::string path = platform::executablePath(err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(path, selfPath());
    // The comparison with selfPath() alone would also hold if both were wrong in the same way, so
    // the name is checked against fixed text too.
    EXPECT_TRUE(path.ends_with("\\mirevault_windows_tests.exe")) << path;
}
