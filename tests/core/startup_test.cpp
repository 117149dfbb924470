/*
 * Runs the real loader binary against a temporary data folder, with the offscreen Qt platform so
 * that no display is needed, and judges it from outside by its log file, output streams and exit
 * status. The tests wait for the "Downloading files:" line as the sign that startup is done, since
 * a healthy loader goes on running after it. The helpers below supply the environment and reread
 * the log while the process is alive. A fresh TempDir per scenario matters because the log is
 * appended to, so old lines would satisfy a later wait.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "process.h"
#include "temp_dir.h"

namespace {

// getline drops the newline and yields nothing after a final one, so a log ending in "\n" gives no
// empty last element that would fail the timestamp check.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Runs the loader until its pipeline has been handed the window.
ProcessResult runUntilPipelineStarts(const TempDir& data)
{
    std::filesystem::path log = data.path() / "Mirevault" / "loader-log.txt";
    // Rereads the whole log at each call and counts the marker lines in it, since one log can hold
    // several runs.
    auto starts = [&log] {
        std::string text = readFile(log);
        std::size_t count = 0;
        for (std::size_t at = text.find("Downloading files:\n"); at != std::string::npos;
             at = text.find("Downloading files:\n", at + 1))
            ++count;
        return count;
    };
    // Taken before the process starts: on a second run the log already holds one marker, so the
    // wait must last until the count goes from 1 to 2. Looking for the mere presence of the marker
    // would stop that run at once.
    const std::size_t before = starts();
    return runProcess({MIREVAULT_LOADER}, {{"XDG_DATA_HOME", data.path().string()}, {"QT_QPA_PLATFORM", "offscreen"}},
                      std::chrono::seconds(30), [&] { return starts() > before; });
}

TEST(Startup, LogLinesInOrderAndAppendedAcrossRuns)
{
    TempDir data;
    runUntilPipelineStarts(data);
    ProcessResult second = runUntilPipelineStarts(data);

    std::string log = readFile(data.path() / "Mirevault" / "loader-log.txt");
    const std::regex format(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
    std::vector<std::string> messages;
    for (const std::string& line : lines(log)) {
        ASSERT_TRUE(std::regex_match(line, format)) << line;
        // The prefix is 20 characters: 10 for the date, a space, 8 for the time and a space. The
        // regex match above guarantees that the line is that long, so substr cannot throw.
        messages.push_back(line.substr(20));
    }
    const std::vector<std::string> run = {
        "Prepare to start:",
        "  -> Work dir: " + data.path().string() + "/Mirevault/",
        "  -> Application initialized with id!",
        "Checking restart needed:",
        "  -> File '" + std::string(MIREVAULT_LOADER) + "-tmp' does not exist.",
        "  -> Unneeded restarting, go working next!",
        "  -> Theme changed with dark!",
        "Initializing window:",
        "  -> Size: {683 345.6}",
        "  -> Window initialized, setting favicon!",
        "  -> Favicon successfully updated!",
        "Baking window gui:",
        "  -> Prepare background with scrollable content!",
        "  -> Initializing close button!",
        "  -> Initializing header combined element!",
        "  -> Initializing centered elements!",
        "  -> Baking all elements to window canvas!",
        "All elements was successfully baked, running the app!",
        "Downloading files:",
    };
    // Toolkit notices may come between the loader's own lines.
    std::vector<std::string> own;
    // A line found nowhere in the expected list is dropped here, but a missing, repeated or
    // misplaced expected line survives the filter and fails the comparison below.
    for (const std::string& message : messages)
        if (std::find(run.begin(), run.end(), message) != run.end())
            own.push_back(message);
    // The 19 lines twice over, 38 in all: the second run must add to the first run's log, neither
    // truncating it nor mixing with it.
    std::vector<std::string> twice = run;
    twice.insert(twice.end(), run.begin(), run.end());
    EXPECT_EQ(own, twice);
    // Standard output carries the same lines as the file.
    EXPECT_NE(second.out.find("Prepare to start:\n"), std::string::npos);
    EXPECT_NE(second.out.find("Downloading files:\n"), std::string::npos);
}

TEST(Startup, UnusableLogDirectoryEndsTheRunOnStandardError)
{
    TempDir data;
    // A regular file stands where the data directory should be, so no folder can be created
    // beneath it.
    writeFile(data.path() / "not-a-dir", "x");
    ProcessResult result = runProcess({MIREVAULT_LOADER}, {{"XDG_DATA_HOME", (data.path() / "not-a-dir").string()},
                                                           {"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error creating parent directories: .+\n$)")))
        << result.err;
    EXPECT_EQ(result.out, "");
}

std::map<std::string, std::string> offscreenIn(const TempDir& data)
{
    return {{"XDG_DATA_HOME", data.path().string()}, {"QT_QPA_PLATFORM", "offscreen"}};
}

// Reads the file afresh, so it can serve as a polling condition while the loader is still writing.
bool logHas(const TempDir& data, const std::string& text)
{
    return readFile(data.path() / "Mirevault" / "loader-log.txt").find(text) != std::string::npos;
}

TEST(Startup, ClosedStandardStreamsNeverTakeTheLogFile)
{
    // Started with streams closed, the log file must not become standard
    // output (each line would be written twice).
    for (const char* closing : {"1>&- 2>&-", "0<&- 1>&- 2>&-"}) {
        TempDir data;
        // The argument after the command string becomes $0, and exec replaces the shell, so the
        // loader itself runs with the descriptors closed. A newly opened file gets the lowest free
        // descriptor number, which here could be that of a standard stream.
        runProcess({"sh", "-c", std::string("exec \"$0\" ") + closing, MIREVAULT_LOADER}, offscreenIn(data),
                   std::chrono::seconds(30), [&] { return logHas(data, "Downloading files:\n"); });
        std::string log = readFile(data.path() / "Mirevault" / "loader-log.txt");
        for (const char* line : {"Prepare to start:\n", "Baking window gui:\n", "Downloading files:\n"}) {
            std::size_t first = log.find(line);
            ASSERT_NE(first, std::string::npos) << closing;
            // A second hit after the first means the line reached the file both as log and as
            // standard output.
            EXPECT_EQ(log.find(line, first + 1), std::string::npos) << closing << ": " << line;
        }
    }
}

TEST(Startup, BrokenStandardOutputDoesNotEndTheRun)
{
    TempDir data;
    Child child = startChild({"env", "XDG_DATA_HOME=" + data.path().string(), "QT_QPA_PLATFORM=offscreen",
                              MIREVAULT_LOADER});
    ::close(child.stdoutFd); // nobody reads: every write to standard output fails
    // Puts an open descriptor back in the field, so that stopChild does not work with a number
    // already closed.
    child.stdoutFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool reached = false;
    // Up to 300 rounds of 100 ms, about 30 seconds.
    for (int i = 0; i < 300 && !reached; ++i) {
        reached = logHas(data, "Downloading files:\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = 0;
    // With WNOHANG, 0 means the child has not ended. This has to be asked before the SIGKILL
    // below, which would end it in any case.
    bool alive = ::waitpid(child.pid, &status, WNOHANG) == 0;
    ::kill(child.pid, SIGKILL);
    stopChild(child);
    EXPECT_TRUE(reached);
    EXPECT_TRUE(alive) << "ended with status " << status;
}

TEST(Startup, SecondLoaderOnTheSameWorkDirTouchesNothingAndExits)
{
    TempDir data;
    std::filesystem::path workDir = data.path() / "Mirevault";
    std::filesystem::create_directories(workDir);
    int held = ::open((workDir / "loader.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    // An flock belongs to the open file description, so the loader's own open of the same file
    // conflicts with it. The descriptor stays open until the loader has returned, since closing it
    // drops the lock.
    ASSERT_EQ(::flock(held, LOCK_EX), 0); // a loader that is running

    ProcessResult result = runProcess({MIREVAULT_LOADER}, offscreenIn(data), std::chrono::seconds(30));
    ::close(held);
    EXPECT_EQ(result.status, 0);
    std::string log = readFile(workDir / "loader-log.txt");
    EXPECT_NE(log.find("  -> Another loader is already running, exiting.\n"), std::string::npos) << log;
    // In a normal run this line follows the initialization lines, so its absence shows that the
    // second loader stopped before that step.
    EXPECT_EQ(log.find("Checking restart needed:"), std::string::npos) << log;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(workDir), {}), 2); // the lock and the log
}

} // namespace
