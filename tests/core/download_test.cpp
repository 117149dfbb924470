/*
 * Drives downloadFile against a local test server whose faults are set per address, and checks its
 * result, the file on disk, the panel calls and the log together. A success returns the file's
 * size and a failure returns -1 with one dialog, whose text is also logged. The later tests cover
 * what may stand at the temporary name, and patches that turn a local copy into the new file,
 * where a patch that fails must end in a whole download within the same call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "process.h"
#include "recording_panel.h"
#include "test_server.h"
#include "update/download.h"
#include "update/resume_record.h"

namespace {

// Every test gets a new fixture, so files, dialogs and recorded calls do not carry over between
// tests. Within one test they do, which is why tests that loop over cases clear the dialogs before
// each round.
class Download : public testing::Test {
protected:
    TestServer server;
    HttpClient client{testCaPem()};
    RecordingPanel panel;
    TempDir local;
    std::string log;

    // Keeps the stderr of the latest call in log, replacing that of the call before. It opens a
    // capture itself, so the caller must not have one open.
    std::int64_t download(const std::string& name, std::int64_t before, const std::string& total,
                          const std::string& checksum)
    {
        testing::internal::CaptureStderr();
        std::int64_t result = downloadFile(panel, client, server.url("/" + name), target(), before, total, checksum);
        log = testing::internal::GetCapturedStderr();
        return result;
    }
    // The "sub" folder does not exist at first: unless a test has written the target beforehand,
    // downloadFile has to create it.
    std::string target() const { return (local.path() / "sub" / "file").string(); }
    // Picks the progress texts out of the recorded calls, in order, without their 8-character
    // "status: " prefix.
    std::vector<std::string> statusLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& call : panel.calls)
            if (call.rfind("status: ", 0) == 0)
                lines.push_back(call.substr(8));
        return lines;
    }
};

TEST(ProgressText, MegabytesTotalAndSpeed)
{
    // The first number is the overall position, while the speed comes from the last two arguments:
    // 1048576 bytes in 0.5 s is 2.00 MB/s, whatever the position.
    EXPECT_EQ(progressText(51 * 1048576LL, "75.00", 1048576, 0.5), "51.00 MB / 75.00 MB 2.00 MB/s");
    EXPECT_EQ(progressText(0, "0.00", 0, 0.0), "0.00 MB / 0.00 MB 0.00 MB/s"); // no time yet: no inf, no nan
    // The total is shown as passed, so "3.5" is not padded to two decimals. One byte in a
    // nanosecond is 1e9 bytes a second, and divided by 1048576 that gives 953.67.
    EXPECT_EQ(progressText(1536 * 1024, "3.5", 1, 1e-9), "1.50 MB / 3.5 MB 953.67 MB/s");
    EXPECT_EQ(megabytesText(75 * 1048576LL), "75.00");
    EXPECT_EQ(megabytesText(0), "0.00");
    EXPECT_EQ(megabytesText(10485760), "10.00");
}

TEST_F(Download, WritesVerifiesAndReportsProgressAfterEveryRead)
{
    std::string content(3 * 1048576 + 12345, '\0');
    // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
    // block written twice or in the wrong place would show in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    server.serve("big", content);
    server.setFaults(R"({"/big": {"rate": 4000000}})"); // arrives in many reads
    const std::int64_t before = 50 * 1048576LL;

    EXPECT_EQ(download("big", before, "75.00", sha256Hex(content)), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(readFile(target()), content);
    // The bar counts this file alone, 3158073 bytes, while the status text adds the 50 MB fetched
    // before it and so ends at 53.01 MB.
    EXPECT_DOUBLE_EQ(panel.barValue, static_cast<double>(content.size()));
    std::vector<std::string> lines = statusLines();
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines.back().rfind(megabytesText(before + static_cast<std::int64_t>(content.size())) + " MB / 75.00 MB ", 0), 0u)
        << lines.back();
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("nan"), std::string::npos) << line;
    EXPECT_NE(log.find("Downloading file '" + target() + "' from '" + server.url("/big") + "':\n"), std::string::npos);
    EXPECT_NE(log.find("  -> File '" + target() + "' from '" + server.url("/big") + "' successfully downloaded!\n"),
              std::string::npos);
    EXPECT_TRUE(panel.dialogs.empty());
}

TEST_F(Download, EmptyBodyGivesAnEmptyFile)
{
    server.serve("empty", "");
    // Zero is a success here, distinct from -1, and a status line is still reported although no
    // byte arrives.
    EXPECT_EQ(download("empty", 0, "0.00", sha256Hex("")), 0);
    EXPECT_TRUE(std::filesystem::exists(target()));
    EXPECT_EQ(std::filesystem::file_size(target()), 0u);
    ASSERT_FALSE(statusLines().empty());
    EXPECT_EQ(statusLines().back(), "0.00 MB / 0.00 MB 0.00 MB/s");
}

TEST_F(Download, ErrorStatusLeavesTheLocalFileAlone)
{
    writeFile(target(), "old content");
    server.setFaults(R"({"/gone": {"status": 404}})");
    // The status is judged before the target is touched, so an error page cannot replace the file.
    EXPECT_EQ(download("gone", 0, "1.00", "x"), -1);
    EXPECT_EQ(readFile(target()), "old content");
    ASSERT_EQ(panel.dialogs.size(), 1u);
    EXPECT_EQ(panel.dialogs[0], "Error, server returned status code 404 Not Found for '" + server.url("/gone") + "' url.");
    EXPECT_NE(log.find("  -> " + panel.dialogs[0] + "\n"), std::string::npos);
}

TEST_F(Download, VerifiedFileReplacesTheOldOneAndNothingIsLeftBeside)
{
    writeFile(target(), "old content");
    server.serve("f", "new payload");
    // 11 is the length of "new payload". The bytes go to the partial name first, and that name
    // must be gone once the file is in place.
    EXPECT_EQ(download("f", 0, "0.00", sha256Hex("new payload")), 11);
    EXPECT_EQ(readFile(target()), "new payload");
    EXPECT_FALSE(std::filesystem::exists(partialName(target())));
}

TEST_F(Download, ChecksumMismatchOrNoneIsRefusedAndTheWorkingFileStays)
{
    writeFile(target(), "working file");
    server.serve("f", "payload");
    // The server announces, on the check and on the download alike, a
    // checksum of other bytes, or none.
    const struct {
        const char* fault;
        std::string expected;
    } cases[] = {{R"({"/f": {"checksum": "wrong"}})", sha256Hex("payloadx")}, {R"({"/f": {"checksum": "none"}})", ""}};
    // The expected checksum passed in agrees with what the server announces, so in the first case
    // it is the received bytes that fail to match. A missing checksum is refused as well, not
    // taken as permission to skip the check.
    for (const auto& [fault, expected] : cases) {
        server.setFaults(fault);
        panel.dialogs.clear();
        EXPECT_EQ(download("f", 0, "0.00", expected), -1);
        EXPECT_EQ(readFile(target()), "working file");
        EXPECT_FALSE(std::filesystem::exists(partialName(target()))); // unverified bytes are not kept
        ASSERT_EQ(panel.dialogs.size(), 1u);
        const std::string& message = panel.dialogs[0];
        EXPECT_NE(message.find(target()), std::string::npos);
        EXPECT_NE(message.find(server.url("/f")), std::string::npos);
        EXPECT_NE(message.find("checksum"), std::string::npos);
        EXPECT_NE(log.find("  -> " + message + "\n"), std::string::npos);
    }
}

TEST_F(Download, LostShortOrStalledBodyIsANetworkFailureAndTheWorkingFileStays)
{
    writeFile(target(), "working file");
    std::string content(2 * 1048576, 'z');
    server.serve("f", content);
    // A short limit keeps the stalled case to about two seconds of waiting.
    client.setStallLimit(std::chrono::seconds(2));
    // The body is 2097152 bytes. The first two faults end or freeze it after 300000, and the third
    // announces 3000000, so the body ends before the announced length. What one round leaves on
    // disk is not removed before the next.
    for (const char* fault : {R"({"/f": {"drop_after": 300000}})", R"({"/f": {"stall_after": 300000}})",
                              R"({"/f": {"length": 3000000}})"}) {
        server.setFaults(fault);
        panel.dialogs.clear();
        EXPECT_EQ(download("f", 0, "2.00", sha256Hex(content)), -1) << fault;
        ASSERT_EQ(panel.dialogs.size(), 1u) << fault;
        // Only the start is compared, since the rest is the transport's own text and differs by
        // fault.
        std::string prefix = "Error downloading '" + target() + "' file from '" + server.url("/f") + "' url: ";
        EXPECT_EQ(panel.dialogs[0].rfind(prefix, 0), 0u) << panel.dialogs[0];
        EXPECT_NE(log.find("  -> " + panel.dialogs[0] + "\n"), std::string::npos);
        EXPECT_EQ(readFile(target()), "working file") << fault;
        // What arrived is kept for a later attempt, with what it belongs to.
        EXPECT_TRUE(std::filesystem::exists(partialName(target()))) << fault;
        EXPECT_TRUE(std::filesystem::exists(resumeRecordName(target()))) << fault;
    }
}

// A body that trickles in would hold the player for hours: below the
// floor it is a stall like any other, while a slow link that keeps moving
// is waited for.
TEST_F(Download, ABodyBelowTheFloorIsAStallWhileASlowOneCompletes)
{
    const std::string content(12000, 'q');
    server.serve("f", content);
    client.setStallLimit(std::chrono::seconds(2));
    // The rates are tied to the floor, eight times it and a quarter of it, so they follow a change
    // of the constant. The body must still last longer than the two-second limit at the slower
    // rate, or it would arrive before it could count as stalled.
    const struct {
        int rate; // bytes a second
        bool completes;
    } cases[] = {{8 * static_cast<int>(HttpClient::kStallFloor), true},
                 {static_cast<int>(HttpClient::kStallFloor) / 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // The first case leaves a finished file, which would make the check for no file in the
        // second one fail.
        std::filesystem::remove(target());
        server.setFaults(R"({"/f": {"rate": )" + std::to_string(c.rate) + "}}");
        panel.dialogs.clear();
        std::int64_t result = download("f", 0, "0.01", sha256Hex(content));
        if (c.completes) {
            EXPECT_EQ(result, static_cast<std::int64_t>(content.size()));
            EXPECT_TRUE(panel.dialogs.empty());
            EXPECT_EQ(readFile(target()), content);
        } else {
            EXPECT_EQ(result, -1);
            ASSERT_EQ(panel.dialogs.size(), 1u);
            EXPECT_EQ(panel.dialogs[0].rfind("Error downloading '" + target() + "' file from '", 0), 0u)
                << panel.dialogs[0];
            EXPECT_FALSE(std::filesystem::exists(target()));
        }
    }
}

TEST_F(Download, InterimAnswersAreNotTakenForTheAnswer)
{
    server.serve("f", "payload");
    server.setFaults(R"({"/f": {"interim": [100, 103]}})");
    TransferError error;
    // The status and the checksum header must come from the final 200, not from the 100 or 103
    // sent ahead of it. The download afterwards takes the same path with a body.
    std::optional<HttpResponse> head = client.head(server.url("/f"), error);
    ASSERT_TRUE(head) << error.text;
    EXPECT_EQ(head->status(), 200);
    EXPECT_EQ(head->header("X-Checksum-SHA256"), sha256Hex("payload"));
    head.reset();
    EXPECT_EQ(download("f", 0, "0.00", sha256Hex("payload")), 7);
    EXPECT_EQ(readFile(target()), "payload");
}

TEST_F(Download, RedirectToPlainHttpIsRefused)
{
    server.serve("f", "payload");
    server.setFaults(R"({"/plain": {"redirect": "http://127.0.0.1:)" + std::to_string(server.port()) + R"(/f"}})");
    // The checksum passed is the right one for the payload. The refusal is reported with the same
    // dialog opening as a network failure, and no target appears.
    EXPECT_EQ(download("plain", 0, "0.00", sha256Hex("payload")), -1);
    ASSERT_EQ(panel.dialogs.size(), 1u);
    EXPECT_EQ(panel.dialogs[0].rfind("Error downloading '", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(target()));
}

// Whatever stands at the download's temporary name or in place of one of
// its folders in the work directory (a leftover folder, a FIFO, a link
// planted to send the bytes elsewhere) is cleared; nothing is written
// outside, and nothing hangs.
TEST_F(Download, WhatStandsAtTheLoadersOwnNamesIsClearedNotFollowed)
{
    // With XDG_DATA_HOME pointing at data, the folder work becomes the loader's own work
    // directory, inside which it may clear what is in its way. The folder outside stands for the
    // player's other files.
    const std::filesystem::path data = local.path() / "data";
    const std::filesystem::path work = data / "Mirevault";
    const std::filesystem::path outside = local.path() / "outside";
    writeFile(outside / "victim", "not yours");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    server.serve("f", "payload");

    // Each case plants its obstacle after the target's folder has been made. Opening a FIFO for
    // writing normally blocks until a reader comes, so a download that opened it as it stands
    // would hang.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& target)> plant;
    } cases[] = {
        {"link at the temporary name",
         [&](const auto& target) { std::filesystem::create_symlink(outside / "victim", partialName(target.string())); }},
        {"folder at the temporary name", [&](const auto& target) { writeFile(partialName(target.string()) + "/x", "x"); }},
        {"FIFO at the temporary name", [&](const auto& target) { ::mkfifo(partialName(target.string()).c_str(), 0644); }},
        {"link as its folder", [&](const auto& target) {
             // The real folder has to go first, as a link cannot be created over it. The target's
             // path then leads into outside.
             std::filesystem::remove_all(target.parent_path());
             std::filesystem::create_directory_symlink(outside, target.parent_path());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and does not follow it, so the folder outside survives
        // the cleanup between rounds.
        std::filesystem::remove_all(work);
        // The file is named "victim" like the one outside, so writing through a linked folder
        // would overwrite that file and be noticed.
        const std::filesystem::path target = work / "loader" / "victim";
        std::filesystem::create_directories(target.parent_path());
        c.plant(target);
        testing::internal::CaptureStderr();
        EXPECT_EQ(downloadFile(panel, client, server.url("/f"), target.string(), 0, "0.00", sha256Hex("payload")), 7);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(target), "payload");
        EXPECT_FALSE(std::filesystem::is_symlink(target.parent_path()));
        // symlink_status looks at the name itself. A plain exists would follow a link and miss one
        // whose target is gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(partialName(target.string()))));
        EXPECT_EQ(readFile(outside / "victim"), "not yours");
        // One entry means that no file, not even a temporary one, was created next to the victim.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
    }
    ::unsetenv("XDG_DATA_HOME");
}

} // namespace

namespace {

// A patch is held to the download's limits: one that never ends, with a
// length past the file's or none, is cut at the file's size, and the whole
// file is fetched in the same call.
TEST_F(Download, APatchLongerThanTheFileIsCutAtItsSizeAndTheWholeFileFetched)
{
    const std::string old = "the copy the player has\n";
    const std::string next(300000, 'n');
    // A zstd frame's header (1 KiB window, no checksum); the server's zero
    // bytes after it are empty blocks, none of them the last.
    const std::string patch = "f.patches/" + sha256Hex(old) + "-" + sha256Hex(next) + ".zst";
    server.serve("f", next);
    // The length is given because the header contains zero bytes, at which a plain string literal
    // would be cut after four.
    server.serve(patch, std::string("\x28\xb5\x2f\xfd\x00\x00", 6));
    // The first case announces 100 GiB, which is known to be too long from the start. The second
    // gives no length, so the excess can be noticed only while reading.
    for (const char* length : {R"("announce": 107374182400)", R"("no_length": true)"}) {
        SCOPED_TRACE(length);
        // The previous round replaced the target with the new content, and the patch's name holds
        // the old content's checksum, so the old copy must be put back.
        writeFile(target(), old);
        server.setFaults(R"({"/)" + patch + R"(": {"endless": true, )" + length + "}}");
        RemoteCopy announced;
        announced.size = static_cast<std::int64_t>(next.size());
        announced.checksum = sha256Hex(next);
        testing::internal::CaptureStderr();
        // Called directly because the fixture's download() has no parameter for the announced
        // copy.
        const std::int64_t result =
            downloadFile(panel, client, server.url("/f"), target(), 0, "0.29", announced.checksum, announced);
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, static_cast<std::int64_t>(next.size()));
        // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
        EXPECT_TRUE(readFile(target()) == next);
        EXPECT_NE(log.find("  -> The patch '" + server.url("/" + patch) +
                           "' could not be used (it is longer than the file's 300000 bytes); downloading the whole "
                           "file.\n"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(panel.dialogs.empty());
        EXPECT_FALSE(std::filesystem::exists(partialName(target())));
    }
}

// Another program shortens the local copy while the patch is applied to
// it: on POSIX the mapped copy's missing pages would end the loader with a
// signal. The patch falls back like a damaged one instead.
TEST_F(Download, ACopyShortenedWhileItIsPatchedFallsBackToTheWholeFile)
{
    // A fixed seed gives the same bytes on every run. Random bytes hardly compress, so a small
    // patch has to take nearly everything from the old copy.
    std::mt19937 random(7);
    std::string old(2 * 1048576, '\0');
    for (char& c : old)
        c = static_cast<char>(random());
    std::string next = old;
    // Flips bits in 11 single bytes, at 1000, 201000 and so on up to 2001000. XOR with a nonzero
    // value is sure to change each one.
    for (std::size_t at = 1000; at < next.size(); at += 200000)
        next[at] = static_cast<char>(next[at] ^ 0x55);
    writeFile(local.path() / "old", old);
    writeFile(local.path() / "next", next);
    const std::string patch = "f.patches/" + sha256Hex(old) + "-" + sha256Hex(next) + ".zst";
    // The zstd tool writes the patch straight into the server's folder and does not create missing
    // directories.
    std::filesystem::create_directories(server.root() / "f.patches");
    ProcessResult made = runProcess({"zstd", "-q", "--patch-from=" + (local.path() / "old").string(),
                                     (local.path() / "next").string(), "-o", (server.root() / patch).string()});
    ASSERT_EQ(made.status, 0) << made.err;
    server.serve("f", next);
    // Slow enough that most of it is decoded after the copy was cut.
    server.setFaults(R"({"/)" + patch + R"(": {"rate": 100}})");
    writeFile(target(), old);
    // Lets the thread stop waiting if the download ends without the partial file having been seen.
    std::atomic<bool> done = false;
    std::thread shortener([&] {
        // The partial file's appearance is the sign that work on the download has begun, so the
        // cut falls in the middle of it.
        while (!done && !std::filesystem::exists(partialName(target())))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Cuts the file in place. Deleting or replacing it would leave an existing mapping intact
        // and not produce the case.
        std::filesystem::resize_file(target(), 0);
    });
    RemoteCopy announced;
    announced.size = static_cast<std::int64_t>(next.size());
    announced.checksum = sha256Hex(next);
    testing::internal::CaptureStderr();
    const std::int64_t result =
        downloadFile(panel, client, server.url("/f"), target(), 0, "2.00", announced.checksum, announced);
    log = testing::internal::GetCapturedStderr();
    // Must be set before join, or a thread still waiting for the partial file would never finish.
    done = true;
    shortener.join();
    EXPECT_EQ(result, static_cast<std::int64_t>(next.size())) << log;
    EXPECT_TRUE(readFile(target()) == next);
    EXPECT_NE(log.find("' could not be used (its local copy was shortened while it was read); downloading the "
                       "whole file.\n"),
              std::string::npos)
        << log;
}

} // namespace
