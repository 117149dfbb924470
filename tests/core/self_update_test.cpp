/*
 * Tests how a running loader replaces itself: the naming of the temporary copy, the file copy
 * between the two names, and the update check against a server. The name functions are checked as
 * pure string work, and the copy is checked on real files in a temporary directory. The update
 * tests share a fixture that runs the check against a local HTTP server and keeps the panel calls
 * and the stderr log for the assertions. The last test starts a separate probe program, because
 * the path being tested belongs to a running process.
 */
#include <gtest/gtest.h>

#include "files/self_update.h"
#include "platform/platform.h"
#include "process.h"
#include "recording_panel.h"
#include "test_server.h"

namespace {

TEST(HandOverNames, WindowsAndPosixForms)
{
    // Only one of temporary and home is compared per row, chosen by isTemporary; the other stays
    // empty.
    struct Case {
        std::string running;
        std::string_view suffix;
        std::string temporary;
        bool isTemporary;
        std::string home; // for temporary copies
    };
    // The marker goes before the suffix, so "Reloade.exe" becomes "Reloade-tmp.exe". A name
    // without the exact suffix gets marker and suffix appended; the match is case-sensitive, hence
    // "Loader.EXE-tmp.exe". "-tmp.ex" is one character shorter than "-tmp.exe", which exercises
    // the length check. With an empty suffix the marker simply ends the name.
    const Case cases[] = {
        {"D:\\Games\\MirevaultLoader.exe", ".exe", "D:\\Games\\MirevaultLoader-tmp.exe", false, ""},
        {"D:\\Games\\MirevaultLoader-tmp.exe", ".exe", "", true, "D:\\Games\\MirevaultLoader.exe"},
        {"C:\\Reloade.exe", ".exe", "C:\\Reloade-tmp.exe", false, ""},
        {"C:\\Reloade-tmp.exe", ".exe", "", true, "C:\\Reloade.exe"},
        {"C:\\Loader", ".exe", "C:\\Loader-tmp.exe", false, ""},
        {"C:\\Loader.EXE", ".exe", "C:\\Loader.EXE-tmp.exe", false, ""},
        {"-tmp.ex", ".exe", "-tmp.ex-tmp.exe", false, ""},
        {"/opt/mirevault/MirevaultLoader", "", "/opt/mirevault/MirevaultLoader-tmp", false, ""},
        {"/opt/mirevault/MirevaultLoader-tmp", "", "", true, "/opt/mirevault/MirevaultLoader"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isTemporaryCopy(c.running, c.suffix), c.isTemporary) << c.running;
        if (c.isTemporary)
            EXPECT_EQ(homeName(c.running, c.suffix), c.home) << c.running;
        else
            EXPECT_EQ(temporaryName(c.running, c.suffix), c.temporary) << c.running;
    }
}

TEST(CopyFile, ReplacesTheDestinationWithARunnableCopy)
{
    TempDir dir;
    const std::string source = (dir.path() / "new").string();
    const std::string destination = (dir.path() / "old").string();
    writeFile(source, "new loader");
    // The order matters little to the result, but the second pass must delete the copy left by the
    // first to reach the missing-destination case.
    for (bool present : {true, false}) {
        if (present)
            writeFile(destination, "old loader, longer than the new one");
        else
            std::filesystem::remove(destination);
        testing::internal::CaptureStderr();
        copyFile(source, destination);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(destination), "new loader");
        EXPECT_NE(std::filesystem::status(destination).permissions() & std::filesystem::perms::owner_exec,
                  std::filesystem::perms::none);
        EXPECT_NE(log.find(present ? "  -> File '" + destination + "' deleted successfully.\n"
                                   : "  -> File '" + destination + "' does not exist.\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("  -> File '" + source + "' copied to '" + destination + "' successfully.\n"),
                  std::string::npos);
        // No ".part" file may remain beside the destination after a successful copy.
        EXPECT_FALSE(std::filesystem::exists(destination + ".part"));
    }
}

// The check runs against this very test program, whose temporary name
// receives the download.
class LoaderUpdate : public testing::Test {
protected:
    TestServer server;
    HttpClient client{testCaPem()};
    RecordingPanel panel;
    std::string temporary;
    std::string log;

    void SetUp() override
    {
        std::error_code err;
        temporary = temporaryName(platform::executablePath(err), platform::kExecutableSuffix);
    }
    // The download lands beside the test executable, outside any TempDir, so it has to be deleted
    // here. Removing a file that was never created is not an error.
    void TearDown() override { std::filesystem::remove(temporary); }

    // Returns true only when the loader is reported as current; both a failed download and a
    // missing server copy give false. Each call overwrites log.
    bool update(const std::string& name)
    {
        testing::internal::CaptureStderr();
        bool current = doLoaderUpdate(panel, client, server.url("/" + name));
        log = testing::internal::GetCapturedStderr();
        return current;
    }
};

TEST_F(LoaderUpdate, ServerCopyThatFailsVerificationIsNeverStarted)
{
    // 10485760 bytes is 10 * 1024 * 1024, which is why the log and panel show 10.00 MB.
    server.serve("Loader.exe", std::string(10485760, 'L'));
    server.setFaults(R"({"/Loader.exe": {"checksum": "wrong"}})");
    EXPECT_FALSE(update("Loader.exe"));

    // An assertion rather than an expectation, since the indexing below needs these entries.
    ASSERT_GE(panel.calls.size(), 3u);
    EXPECT_EQ(panel.calls[0], "status: 0 MB / 10.00 MB");
    EXPECT_EQ(panel.calls[1], "reset: 10485760");
    EXPECT_NE(log.find("  -> Loading file from URL: " + server.url("/Loader.exe") + "\n"), std::string::npos);
    EXPECT_NE(log.find("  -> Loader size: 10.00 MB.\n"), std::string::npos);
    ASSERT_EQ(panel.dialogs.size(), 1u);
    EXPECT_NE(panel.dialogs[0].find("checksum"), std::string::npos);
    // A restart would leave its log line, and hiding the panel would be recorded; neither may
    // appear after a failed checksum.
    EXPECT_EQ(log.find("Restarting application:"), std::string::npos);
    EXPECT_EQ(std::find(panel.calls.begin(), panel.calls.end(), "hide"), panel.calls.end());
}

TEST_F(LoaderUpdate, MissingServerCopyIsShownAndNothingIsFetched)
{
    EXPECT_FALSE(update("Loader.exe"));
    ASSERT_EQ(panel.dialogs.size(), 1u);
    EXPECT_EQ(panel.dialogs[0], "Error, server returned status code 404 Not Found for '" +
                                    server.url("/Loader.exe") + "' url.");
    EXPECT_TRUE(panel.calls.empty());
    EXPECT_EQ(server.requests().find("\"GET\""), std::string::npos) << server.requests();
}

TEST_F(LoaderUpdate, SameCopyIsLatest)
{
    std::error_code err;
    // Serving the test program's own bytes makes the server copy identical to the running file.
    server.serve("Loader.exe", readFile(platform::executablePath(err)));
    EXPECT_TRUE(update("Loader.exe"));
    EXPECT_NE(log.find("Checking updates for loader:\n"), std::string::npos);
    EXPECT_NE(log.find("  -> The loader is latest version!\n"), std::string::npos);
    EXPECT_TRUE(panel.calls.empty());
}

// Once the running file has been replaced (a pending hand-over), the system
// marks the path; the hand-over must still work with the real name.
TEST(RunningPath, IsTheFileNameOnceTheFileIsReplaced)
{
    TempDir dir;
    const std::filesystem::path copy = dir.path() / "MirevaultLoader";
    std::filesystem::copy_file(MIREVAULT_RUNNING_PATH_PROBE, copy);
    ProcessResult result = runProcess({copy.string()}, {}, std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0);
    // The closing bracket makes the match exact: anything the system appended to the path would
    // come before it and fail the search.
    EXPECT_NE(result.out.find("running path: [" + copy.string() + "]"), std::string::npos) << result.out;
}

} // namespace
