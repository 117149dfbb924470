#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "files/delete_file.h"
#include "files/work_dir.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

struct WindowsCase {
    bool driveRoot;
    std::optional<std::string> appData;
    std::optional<std::string> account;
    std::string expected;
};

TEST(WorkDir, WindowsRuleTable)
{
    const WindowsCase cases[] = {
        {true, "D:\\Profiles\\player\\AppData\\Roaming", "PC\\player", "C:\\Mirevault\\"},
        {false, "D:\\Profiles\\player\\AppData\\Roaming", "PC\\player",
         "D:\\Profiles\\player\\AppData\\Roaming\\Mirevault\\"},
        {false, "D:\\Profiles\\player\\AppData\\Roaming\\", std::nullopt,
         "D:\\Profiles\\player\\AppData\\Roaming\\\\Mirevault\\"},
        {false, "", "PC\\player", "C:\\Mirevault\\Users\\PC\\player\\AppData\\Roaming\\\\Mirevault\\"},
        {false, std::nullopt, "PC\\player", "C:\\Mirevault\\Users\\PC\\player\\AppData\\Roaming\\\\Mirevault\\"},
        {false, "", std::nullopt, "C:\\Mirevault\\"},
    };
    for (const WindowsCase& c : cases)
        EXPECT_EQ(windowsWorkDir(c.driveRoot, c.appData, c.account), c.expected);
}

TEST(WorkDir, PosixRuleEndsWithSeparator)
{
    EXPECT_EQ(posixWorkDir("/data", "/home/p"), "/data/Mirevault/");
    EXPECT_EQ(posixWorkDir("/data/", "/home/p"), "/data/Mirevault/");
    EXPECT_EQ(posixWorkDir(std::nullopt, "/home/p"), "/home/p/.local/share/Mirevault/");
    EXPECT_EQ(posixWorkDir("", "/home/p"), "/home/p/.local/share/Mirevault/");
    EXPECT_EQ(posixWorkDir("relative/dir", "/home/p"), "/home/p/.local/share/Mirevault/"); // invalid: ignored
    // No usable home: nothing, never a folder at the file-system root.
    EXPECT_EQ(posixWorkDir(std::nullopt, std::nullopt), "");
    EXPECT_EQ(posixWorkDir("", ""), "");
    EXPECT_EQ(posixWorkDir("relative", "also/relative"), "");
    EXPECT_EQ(posixWorkDir("/data", std::nullopt), "/data/Mirevault/");
}

TEST(WorkDir, WithoutHomeTheAccountDatabaseSaysWhere)
{
    const char* saved = std::getenv("HOME");
    std::string home = saved != nullptr ? saved : "";
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative"}) {
        if (value == nullptr)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", value, 1);
        EXPECT_EQ(platform::homeDirectory(), std::optional<std::string>(entry->pw_dir)) << (value ? value : "unset");
    }
    if (saved != nullptr)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(WorkDir, DirectoryTestTellsFilesFromDirectories)
{
    TempDir dir;
    writeFile(dir.path() / "file", "x");
    EXPECT_TRUE(checkDirExists(dir.path().string()));
    EXPECT_FALSE(checkDirExists((dir.path() / "file").string()));
    EXPECT_FALSE(checkDirExists((dir.path() / "missing").string()));
    EXPECT_FALSE(checkDirExists((dir.path() / "file" / "below").string())); // a file as parent is "not found"
}

TEST(DeleteFile, MissingPresentAndReadOnly)
{
    TempDir dir;
    std::string present = (dir.path() / "present").string();
    std::string readOnly = (dir.path() / "read-only").string();
    writeFile(present, "x");
    writeFile(readOnly, "x");
    ::chmod(readOnly.c_str(), 0444);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    deleteFileIfExists((dir.path() / "missing").string());
    deleteFileIfExists(present);
    deleteFileIfExists(readOnly);
    std::string log = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    EXPECT_NE(log.find("  -> File '" + (dir.path() / "missing").string() + "' does not exist.\n"), std::string::npos);
    EXPECT_NE(log.find("  -> File '" + present + "' deleted successfully.\n"), std::string::npos);
    EXPECT_NE(log.find("  -> File '" + readOnly + "' deleted successfully.\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(present));
    EXPECT_FALSE(std::filesystem::exists(readOnly));
}

TEST(DeleteFileDeathTest, UndeletableFileIsFatal)
{
    TempDir dir;
    std::filesystem::path full = dir.path() / "full";
    writeFile(full / "inside", "x"); // a non-empty directory cannot be removed
    EXPECT_EXIT(deleteFileIfExists(full.string()), testing::ExitedWithCode(1),
                "  -> Error deleting file '" + full.string() + "': Directory not empty");
}

} // namespace
