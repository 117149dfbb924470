/*
 * Checks that a logged message stays one line whatever control characters it holds, by capturing
 * standard error. One test hands messages straight to logLine and compares the escaped text; the
 * other gets there through getFileSize, with a line feed and a carriage return in the local file's
 * name and a request that fails. Both count line feeds in the capture, and the one that ends the
 * line must be the only one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/log.h"
#include "recording_panel.h"
#include "temp_dir.h"
#include "update/freshness.h"

namespace {

// Before the log file is open every line goes to standard error.
std::string written(std::string_view message)
{
    testing::internal::CaptureStderr();
    logLine(message);
    return testing::internal::GetCapturedStderr();
}

TEST(LogLine, ControlCharactersAreWrittenAsEscapesSoEveryMessageStaysOneLine)
{
    struct Case {
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {"  -> Work dir: C:\\Mirevault\\ \xc3\xbc", "  -> Work dir: C:\\Mirevault\\ \xc3\xbc"},
        {"a.jar\n2026/01/01 00:00:00 Java app launched successfully.",
         "a.jar\\n2026/01/01 00:00:00 Java app launched successfully."},
        {"cr\rtab\tend\n", "cr\\rtab\\tend\\n"},
        {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
        {"\x1b[2Jclear\x1f del\x7f", "\\x1b[2Jclear\\x1f del\\x7f"},
    };
    for (const Case& c : cases) {
        std::string out = written(c.message);
        // The time stamp takes 20 characters: 10 for the date, 8 for the time and a space after
        // each. The assertion stops the test first, since substr(20) throws on anything shorter.
        ASSERT_GT(out.size(), 20u) << c.line;
        // "YYYY/MM/DD HH:MM:SS ", the message, one line feed.
        EXPECT_EQ(out.substr(20), c.line + "\n");
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
}

TEST(LogLine, AHostileFileNameCannotForgeALine)
{
    TempDir local;
    RecordingPanel panel;
    HttpClient client;
    const std::string path = (local.path() / "a\n2026/01/01 00:00:00 Java app launched successfully.\r").string();
    testing::internal::CaptureStderr();
    FreshnessResult result = getFileSize(panel, client, "https://127.0.0.1:1/f", path);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.failed());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("/a\\n2026/01/01 00:00:00 Java app launched successfully.\\r' file size from"),
              std::string::npos)
        << log;
}

} // namespace
