#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "process.h"
#include "temp_dir.h"

namespace {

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
    auto starts = [&log] {
        std::string text = readFile(log);
        std::size_t count = 0;
        for (std::size_t at = text.find("Downloading files:\n"); at != std::string::npos;
             at = text.find("Downloading files:\n", at + 1))
            ++count;
        return count;
    };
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
    for (const std::string& message : messages)
        if (std::find(run.begin(), run.end(), message) != run.end())
            own.push_back(message);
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
    writeFile(data.path() / "not-a-dir", "x");
    ProcessResult result = runProcess({MIREVAULT_LOADER}, {{"XDG_DATA_HOME", (data.path() / "not-a-dir").string()},
                                                           {"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error creating parent directories: .+\n$)")))
        << result.err;
    EXPECT_EQ(result.out, "");
}

} // namespace
