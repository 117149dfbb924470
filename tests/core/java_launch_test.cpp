/*
 * Checks how the loader picks the launcher and the runtime out of the download results and starts
 * Java with them. findLauncher and archiveTarget are tested on paths alone, then launchJava on its
 * failures and on real starts, where a shell script plays the part of java. On failure launchJava
 * shows a dialog and returns, so those tests run in-process; on success it ends the process, so
 * those run in a child. The started script can outlive that child, so its results are waited for.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "recording_panel.h"
#include "temp_dir.h"
#include "update/java_launch.h"

namespace {

using namespace std::chrono_literals;

// Fills in a result for each path; for these tests the path and the order in the list are what
// count.
std::vector<DownloadResult> results(std::initializer_list<const char*> paths)
{
    std::vector<DownloadResult> list;
    for (const char* path : paths)
        list.push_back({std::string("https://s/") + path, path, true, "", {}});
    return list;
}

TEST(JavaLaunch, LauncherIsTheFirstJarOrWarInListOrder)
{
    struct Case {
        std::vector<DownloadResult> list;
        const char* launcher; // nullptr: none
    };
    // The ending must be at the very end, in lower case and with its dot: "Launcher.JAR",
    // "x.jar.old" and a bare "jar" do not count. With two candidates the earlier one wins,
    // wherever the archive stands.
    const Case cases[] = {
        {results({"/w/loader/runtime.zip", "/w/loader/Launcher.jar"}), "/w/loader/Launcher.jar"},
        {results({"/w/loader/Launcher.jar", "/w/loader/runtime.zip"}), "/w/loader/Launcher.jar"},
        {results({"/w/a.jar", "/w/b.jar"}), "/w/a.jar"},
        {results({"/w/game.war"}), "/w/game.war"},
        {results({"/w/Launcher.JAR", "/w/x.jar.old", "jar"}), nullptr},
        {results({}), nullptr},
    };
    for (const Case& c : cases) {
        // The result points into the list, so the list must outlive it.
        const DownloadResult* found = findLauncher(c.list);
        // A null pointer on either side becomes "(none)", since a std::string cannot be built from
        // null.
        EXPECT_EQ(found ? found->Path : "(none)", c.launcher ? c.launcher : "(none)");
    }
}

TEST(JavaLaunch, ArchivesAreTheZipPathsOnly)
{
    // The target is the path without its ".zip", with separators kept as they are. An empty answer
    // means that the path is no archive, which also holds for ".zip" with nothing before it.
    EXPECT_EQ(archiveTarget("/w/loader/java8-windows-x86-64.zip"), "/w/loader/java8-windows-x86-64");
    EXPECT_EQ(archiveTarget("C:\\Mirevault\\loader/java8-windows-x86-64.zip"), "C:\\Mirevault\\loader/java8-windows-x86-64");
    EXPECT_EQ(archiveTarget("/w/runtime.ZIP"), "");
    EXPECT_EQ(archiveTarget("/w/runtime.zip.part"), "");
    EXPECT_EQ(archiveTarget(".zip"), "");
    EXPECT_EQ(archiveTarget("zip"), "");
}

TEST(JavaLaunch, MissingRuntimeOrLauncherIsShown)
{
    RecordingPanel panel;
    testing::internal::CaptureStderr();
    // The runtime is looked at first: here a launcher is listed, but without a runtime path the
    // call stops there. The next call has a runtime path and fails on the launcher, because ".JAR"
    // does not count.
    launchJava(panel, results({"/w/Launcher.jar"}), "");
    launchJava(panel, results({"/w/runtime.zip", "/w/Launcher.JAR"}), "/w/runtime");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(panel.dialogs, (std::vector<std::string>{"No Java path found.", "No Java launcher found."}));
    EXPECT_NE(log.find("  -> No Java path found.\n"), std::string::npos);
    // The runtime was there: the panel had reached the launch stage.
    EXPECT_EQ(panel.texts[static_cast<int>(PanelLabel::Heading)], "Запуск лаунчера");
}

TEST(JavaLaunch, RuntimeThatCannotStartIsShown)
{
    TempDir runtime;
    RecordingPanel panel;
    testing::internal::CaptureStderr();
    launchJava(panel, results({"/w/Launcher.jar"}), runtime.path().string()); // no bin/java in it
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(panel.dialogs.size(), 1u);
    // The system's reason for the failed start gets back to the loader, so a missing bin/java is
    // shown to the player and does not pass for a launch.
    EXPECT_EQ(panel.dialogs[0], "Error running Java app: No such file or directory");
    EXPECT_NE(log.find("Running /w/Launcher.jar java application.\n"), std::string::npos);
    EXPECT_NE(log.find("Error running Java app: No such file or directory\n"), std::string::npos);
}

TEST(JavaLaunchDeathTest, StartsTheRuntimeWithTheFourArgumentsAndEnds)
{
    TempDir dir;
    std::filesystem::path record = dir.path() / "args";
    std::filesystem::path java = dir.path() / "runtime dir" / "bin" / "java";
    // The script writes its arguments, one to a line, under another name and then renames the
    // file. Once the record exists it is complete, so the wait below cannot read half of it.
    writeFile(java, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() + ".part\"\nmv \"" + record.string() +
                        ".part\" \"" + record.string() + "\"\n");
    ::chmod(java.c_str(), 0755);
    // The spaces here and in "runtime dir" show that paths are passed on whole and not split into
    // words.
    const std::string launcher = dir.path().string() + "/my games/Launcher.jar";
    std::vector<DownloadResult> list = {{"u1", dir.path().string() + "/r.zip", true, "", {}}, {"u2", launcher, false, "", {}}};

    // The environment is set inside the child, so the test process keeps its own.
    EXPECT_EXIT(
        {
            ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
            RecordingPanel panel;
            launchJava(panel, list, (dir.path() / "runtime dir").string());
        },
        testing::ExitedWithCode(0), "Java app launched successfully.");
    // Waits up to 200 times 25 ms, five seconds, because the loader ends without waiting for java.
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(readFile(record), "-Dlauncher.debug=true\n-Dlauncher.stacktrace=true\n-jar\n" + launcher + "\n");
}

// A launcher that says why it stops (a broken JAR's ClassFormatError) says
// it into the work folder's file, replaced at each launch; whatever stood
// at that name is not written through.
TEST(JavaLaunchDeathTest, TheLauncherOutputIsKeptInTheWorkFolder)
{
    TempDir dir;
    TempDir outside;
    const std::filesystem::path work = dir.path() / "Mirevault";
    // The work folder is "Mirevault" under XDG_DATA_HOME, which the child sets to this temporary
    // folder.
    const std::filesystem::path output = work / "launcher-output.txt";
    const std::filesystem::path done = dir.path() / "done";
    const std::filesystem::path java = dir.path() / "runtime" / "bin" / "java";
    // Ends only once the loader is gone: nothing is waited for.
    writeFile(java, "#!/bin/sh\necho \"out: $4\"\necho 'Exception in thread \"main\" java.lang.ClassFormatError' >&2\n"
                    "touch \"" + done.string() + "\"\n");
    ::chmod(java.c_str(), 0755);
    const std::filesystem::path foreign = outside.path() / "foreign.txt";
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"no earlier output", [] {}},
        {"the last launch's output", [&] { writeFile(output, std::string(10000, 'x')); }},
        {"a link to a file outside", [&] {
             writeFile(foreign, "not the loader's");
             std::filesystem::create_directories(work);
             std::filesystem::create_symlink(foreign, output);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder takes away a planted link but not the file it points to.
        std::filesystem::remove_all(work);
        // A mark left by the case before would end the wait at once, before this launch has
        // written its output.
        std::filesystem::remove(done);
        std::filesystem::create_directories(work);
        c.plant();
        const std::vector<DownloadResult> list = {{"u", "/w/Launcher.jar", false, "", {}}};
        EXPECT_EXIT(
            {
                ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
                RecordingPanel panel;
                launchJava(panel, list, (dir.path() / "runtime").string());
            },
            testing::ExitedWithCode(0), "Java app launched successfully.");
        for (int i = 0; i < 400 && !std::filesystem::exists(done); ++i)
            std::this_thread::sleep_for(25ms);
        EXPECT_EQ(readFile(output), "out: /w/Launcher.jar\nException in thread \"main\" java.lang.ClassFormatError\n");
        // The link itself must have been replaced by a plain file; had the output been written
        // through it, the file outside would have changed.
        EXPECT_FALSE(std::filesystem::is_symlink(output));
        // The outside file exists only once the link case has planted it.
        if (std::filesystem::exists(foreign))
            EXPECT_EQ(readFile(foreign), "not the loader's");
    }
}

} // namespace
