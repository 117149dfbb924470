// The work directory, the deletion helper and the log file on Windows.
#include <gtest/gtest.h>

#include "files/work_dir.h"
#include "platform/platform.h"
#include "support.h"

namespace {

// Gives an empty string when the call fails. The size passed in counts characters, the terminating
// null included.
std::string userName()
{
    wchar_t name[256];
    DWORD size = 256;
    return GetUserNameW(name, &size) ? narrow(name) : std::string();
}

// The child's log lines, each without its date and time.
std::vector<std::string> deleteInChild(const std::string& path, DWORD expectedStatus)
{
    // A deletion that fails ends the process that tried it, so each one runs in a child. The
    // status check doesn't stop the test, so the lines are still returned for the caller to
    // compare.
    ChildResult child = runSelf({"--delete", path});
    EXPECT_EQ(child.exitCode, expectedStatus) << child.output;
    return logMessages(child.output);
}

} // namespace

TEST(WorkDir, ADriveRootGivesTheFixedDirectory)
{
    EXPECT_EQ(getWorkDir(), "C:\\Mirevault\\");
}

TEST(WorkDir, FallbacksUseTheRealAppDataAndAccount)
{
    std::optional<std::string> appData = platform::environmentVariable("APPDATA");
    ASSERT_TRUE(appData && !appData->empty());
    std::optional<std::string> account = platform::accountName();
    ASSERT_TRUE(account);
    std::size_t slash = account->find('\\');
    ASSERT_NE(slash, std::string::npos) << *account;
    EXPECT_GT(slash, 0u) << *account;
    EXPECT_EQ(account->substr(slash + 1), userName());

    EXPECT_EQ(windowsWorkDir(false, appData, account), *appData + "\\Mirevault\\");
    // An APPDATA that is set but empty counts as none, and the path is built from the account:
    // PC\ann gives C:\Mirevault\Users\PC\ann\AppData\Roaming\\Mirevault\, with the doubled
    // backslash kept.
    EXPECT_EQ(windowsWorkDir(false, std::string(), account),
              "C:\\Mirevault\\Users\\" + *account + "\\AppData\\Roaming\\\\Mirevault\\");
}

TEST(WorkDir, CheckDirExistsAnswersForDirectoriesOnly)
{
    TempDir dir;
    writeFile(dir.file("file.txt"), "x");
    struct Case {
        std::string path;
        bool directory;
    };
    // The last two differ in what is absent, the name itself or the folder above it; Windows
    // reports these as different errors.
    for (const Case& c : {Case{"C:\\", true}, Case{dir.path(), true}, Case{dir.file("file.txt"), false},
                          Case{dir.file("missing"), false}, Case{dir.file("missing\\deeper"), false}})
        EXPECT_EQ(checkDirExists(c.path), c.directory) << c.path;
}

TEST(DeleteFileIfExists, RemovesWhatIsThereAndLogsEitherWay)
{
    TempDir dir;
    std::string readOnly = dir.file("read-only.exe");
    writeFile(readOnly, "x");
    // Windows refuses to delete a file while it has this attribute.
    SetFileAttributesW(widen(readOnly).c_str(), FILE_ATTRIBUTE_READONLY);
    std::string missing = dir.file("missing.exe");
    struct Case {
        std::string path;
        std::string message;
    };
    for (const Case& c : {Case{readOnly, "  -> File '" + readOnly + "' deleted successfully."},
                          Case{missing, "  -> File '" + missing + "' does not exist."}}) {
        EXPECT_EQ(deleteInChild(c.path, 0), std::vector<std::string>{c.message});
        EXPECT_FALSE(pathExists(c.path));
    }
}

TEST(DeleteFileIfExists, AFileHeldByAnotherProcessIsFatal)
{
    TempDir dir;
    // Held as the image of a running program.
    RunningCopy copy = startRunningCopy(dir, "running.exe");
    const std::string& running = copy.path;
    // Held open without delete sharing.
    std::string open = dir.file("open.txt");
    writeFile(open, "x");
    UniqueHandle holder(CreateFileW(widen(open).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(holder.get(), INVALID_HANDLE_VALUE);

    for (const std::string& path : {running, open}) {
        std::vector<std::string> lines = deleteInChild(path, 1);
        // Stops the test here, since lines[0] is read below.
        ASSERT_EQ(lines.size(), 1u);
        std::string start = "  -> Error deleting file '" + path + "': ";
        EXPECT_TRUE(lines[0].starts_with(start)) << lines[0];
        // The reason comes in the system's own language, so only its presence and form are
        // checked. Windows ends its message texts with CR LF, which would break the log line.
        EXPECT_GT(lines[0].size(), start.size()) << "no error text";
        EXPECT_EQ(lines[0].find('\r'), std::string::npos);
        EXPECT_TRUE(isUtf8(lines[0])) << lines[0];
        EXPECT_TRUE(pathExists(path)) << path;
    }
    // The failed deletion must leave the program running, able to end normally with 0.
    EXPECT_EQ(endRunningCopy(copy), std::optional<DWORD>(0));
}

TEST(OpenLog, EveryRunAppendsToTheSameFile)
{
    TempDir dir;
    // Not created here, so the first run starts without the folder. The closing backslash matters:
    // the file name is appended to it directly below.
    std::string workDir = dir.file("Mirevault data\\");
    for (const char* message : {"first run", "second run"}) {
        ChildResult child = runSelf({"--log", workDir, message});
        EXPECT_EQ(child.exitCode, 0u) << child.output;
        // A child's output holds its own message alone, while the file gathers both in order.
        EXPECT_EQ(logMessages(child.output), std::vector<std::string>{message});
    }
    EXPECT_EQ(logMessages(readFile(workDir + "loader-log.txt")), (std::vector<std::string>{"first run", "second run"}));
}
