/*
 * Tests how the work folder path is chosen on Windows and POSIX, how the home directory is found,
 * and how names are cleared. The path rules take their inputs as arguments, so both run on one
 * platform without touching the environment. The home, directory and deletion tests use the real
 * system: they change HOME, create files and, where permitted, mount a small file system.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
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
    // Unlike the Windows rule, a trailing separator is not doubled: "/data" and "/data/" give the
    // same folder.
    EXPECT_EQ(posixWorkDir("/data", "/home/p"), "/data/Mirevault/");
    EXPECT_EQ(posixWorkDir("/data/", "/home/p"), "/data/Mirevault/");
    EXPECT_EQ(posixWorkDir(std::nullopt, "/home/p"), "/home/p/.local/share/Mirevault/");
    EXPECT_EQ(posixWorkDir("", "/home/p"), "/home/p/.local/share/Mirevault/");
    EXPECT_EQ(posixWorkDir("relative/dir", "/home/p"), "/home/p/.local/share/Mirevault/"); // invalid: ignored
    // No usable home: nothing, never a folder at the file-system root.
    EXPECT_EQ(posixWorkDir(std::nullopt, std::nullopt), "");
    EXPECT_EQ(posixWorkDir("", ""), "");
    EXPECT_EQ(posixWorkDir("relative", "also/relative"), "");
    // An absolute data directory is enough by itself; the home is needed just for the fallback.
    EXPECT_EQ(posixWorkDir("/data", std::nullopt), "/data/Mirevault/");
}

TEST(WorkDir, WithoutHomeTheAccountDatabaseSaysWhere)
{
    const char* saved = std::getenv("HOME");
    // Copied because changing the environment may invalidate the text getenv returned. Afterwards
    // the pointer serves just to tell an unset HOME from an empty one.
    std::string home = saved != nullptr ? saved : "";
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    // A null pointer stands for unset. All three values must lead to the account entry of the
    // effective user, so a relative HOME is ignored rather than resolved against the current
    // directory.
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

// What stands at a name the loader owns goes, whatever it is: a leftover
// folder would otherwise fail every later run, and a link goes itself,
// never what it names.
TEST(DeleteFile, MissingPresentReadOnlyFolderAndLink)
{
    TempDir dir;
    const std::filesystem::path outside = dir.path() / "outside";
    writeFile(outside / "keep", "x");
    std::string present = (dir.path() / "present").string();
    std::string readOnly = (dir.path() / "read-only").string();
    std::string folder = (dir.path() / "folder").string();
    std::string link = (dir.path() / "link").string();
    writeFile(present, "x");
    // On POSIX, removing a name depends on the permissions of its folder, not of the file, so mode
    // 0444 must not stop the deletion.
    writeFile(readOnly, "x");
    ::chmod(readOnly.c_str(), 0444);
    writeFile(std::filesystem::path(folder) / "inside", "x");
    std::filesystem::create_directory_symlink(outside, link);

    // Capturing has to start before the first deletion, since the messages are checked afterwards.
    // They are expected on stderr; stdout is captured and dropped.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    deleteFileIfExists((dir.path() / "missing").string());
    for (const std::string& path : {present, readOnly, folder, link})
        deleteFileIfExists(path);
    std::string log = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    EXPECT_NE(log.find("  -> File '" + (dir.path() / "missing").string() + "' does not exist.\n"), std::string::npos);
    for (const std::string& path : {present, readOnly, folder, link}) {
        EXPECT_NE(log.find("  -> File '" + path + "' deleted successfully.\n"), std::string::npos) << path;
        // symlink_status does not follow links, so this asks whether the name itself is gone,
        // whatever a link there pointed to.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    }
    // Clearing the link must not have emptied the folder behind it.
    EXPECT_EQ(readFile(outside / "keep"), "x");
}

TEST(DeleteFileDeathTest, UndeletableFileIsFatal)
{
    TempDir dir;
    const std::filesystem::path disk = dir.path() / "disk";
    std::filesystem::create_directory(disk);
    // Mounting needs privileges that an ordinary test run may lack, hence the skip.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs was refused; a read-only file system is needed here";
    writeFile(disk / "held", "x");
    // The file has to be written before this remount. A read-only file system makes the deletion
    // fail even for root, whom file permissions would not stop.
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EXIT(deleteFileIfExists((disk / "held").string()), testing::ExitedWithCode(1),
                "  -> Error deleting file '" + (disk / "held").string() + "': Read-only file system");
    ::umount2(disk.c_str(), MNT_DETACH);
}

} // namespace
