/*
 * Checks how the need for a download is decided: a local file's size and SHA-256 are compared with
 * what an HTTPS test server announces for it. A test gives the server content and, as JSON, faults
 * for single paths; check then makes one getFileSize call, keeps its stderr in log and returns the
 * result, while the panel collects the dialogs shown. A failed check is told by -1 bytes and a
 * dialog. The tests at the end cover the hashing alone, including digests computed in advance and
 * reused while their file is unchanged.
 */
#include <gtest/gtest.h>

#include "recording_panel.h"
#include "test_server.h"
#include "update/freshness.h"

namespace {

// The panel gathers dialogs over a whole test, while log holds the stderr of the last check only.
// A test that counts dialogs after several failing checks has to clear them in between.
class Freshness : public testing::Test {
protected:
    TestServer server;
    HttpClient client{testCaPem()};
    RecordingPanel panel;
    TempDir local;
    std::string log;

    // The slow-answer test delays the server by 6, so this limit of five seconds must stay below
    // that delay or the test no longer times out.
    void SetUp() override { client.setTimeLimit(std::chrono::milliseconds(5000)); }

    FreshnessResult check(const std::string& name, const std::string& localName = "file")
    {
        // Googletest allows one stderr capture at a time, so check cannot be called inside another
        // capture.
        testing::internal::CaptureStderr();
        FreshnessResult result = getFileSize(panel, client, server.url("/" + name), (local.path() / localName).string());
        log = testing::internal::GetCapturedStderr();
        return result;
    }
    // The added newline pins the end of the line: "remote: 4096" does not match a logged "remote:
    // 40960". The start is not pinned.
    bool logged(const std::string& line) const { return log.find(line + "\n") != std::string::npos; }
};

const std::string kContent(4096, 'a');

TEST_F(Freshness, MissingLocalFileNeedsTheAnnouncedLength)
{
    // A missing local file counts as size 0, so 0 against 4096 settles it by size. The announced
    // checksum is still handed back in the result.
    server.serve("f", kContent);
    FreshnessResult result = check("f");
    EXPECT_EQ(result.bytes, 4096);
    EXPECT_FALSE(result.current);
    EXPECT_EQ(result.checksum, sha256Hex(kContent));
    EXPECT_TRUE(logged("  -> Local file size: 0, remote: 4096"));
    EXPECT_TRUE(logged("  -> Size differed, need download the file!"));
    EXPECT_TRUE(panel.dialogs.empty());
}

TEST_F(Freshness, SameFileIsCurrent)
{
    server.serve("f", kContent);
    writeFile(local.path() / "file", kContent);
    FreshnessResult result = check("f");
    // Zero bytes alone does not mean up to date: an empty remote file with no local copy gives 0
    // as well. Callers must look at current.
    EXPECT_EQ(result.bytes, 0);
    EXPECT_TRUE(result.current);
    EXPECT_TRUE(logged("  -> Local file SHA256 checksum: " + sha256Hex(kContent)));
    EXPECT_TRUE(logged("  -> Remote file SHA256 checksum: " + sha256Hex(kContent)));
    EXPECT_TRUE(logged("  -> File size on server and local are the same. Skipping download."));
}

std::string upper(std::string text)
{
    // Passing a negative char to toupper is undefined, hence the cast to unsigned char first.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(Freshness, SameSizeWithAnotherChecksumNeedsDownload)
{
    server.serve("f", kContent);
    writeFile(local.path() / "file", kContent);
    writeFile(local.path() / "other", std::string(4096, 'b'));
    // All local files here have the served size of 4096 bytes, so the checksum alone decides.
    // announced is the value expected back in the result and in the log, empty when the server
    // sends none.
    struct Case {
        const char* fault;
        const char* localName;
        std::string announced;
    };
    const Case cases[] = {
        {R"({})", "other", sha256Hex(kContent)},                        // local content differs
        {R"({"/f": {"checksum": "none"}})", "file", ""},                // no header: never current
        {R"({"/f": {"checksum": "upper"}})", "file", upper(sha256Hex(kContent))}, // compared byte for byte
    };
    for (const Case& c : cases) {
        server.setFaults(c.fault);
        FreshnessResult result = check("f", c.localName);
        EXPECT_EQ(result.bytes, 4096) << c.fault;
        EXPECT_FALSE(result.current) << c.fault;
        EXPECT_EQ(result.checksum, c.announced) << c.fault;
        EXPECT_TRUE(logged("  -> Remote file SHA256 checksum: " + c.announced)) << c.fault;
        EXPECT_TRUE(logged("  -> Checksums differed, need download the file!")) << c.fault;
    }
}

TEST_F(Freshness, ErrorStatusesAreShownAndStopTheCheck)
{
    server.serve("f", kContent);
    for (const char* status : {"304 Not Modified", "404 Not Found", "500 Internal Server Error"}) {
        // The first three characters of the status are the number, so "404 Not Found" becomes
        // {"/f": {"status": 404}}.
        server.setFaults(std::string(R"({"/f": {"status": )") + std::string(status, 3) + "}}");
        // Without this the second status would find two dialogs and fail the count below.
        panel.dialogs.clear();
        FreshnessResult result = check("f");
        std::string message = "Error, server returned status code " + std::string(status) + " for '" +
                              server.url("/f") + "' url.";
        EXPECT_EQ(result.bytes, -1);
        ASSERT_EQ(panel.dialogs.size(), 1u);
        EXPECT_EQ(panel.dialogs[0], message);
        EXPECT_TRUE(logged("  -> " + message));
    }
}

TEST_F(Freshness, MissingReasonPhraseUsesTheStandardOne)
{
    server.serve("f", kContent);
    server.setFaults(R"({"/f": {"status": 404, "reason": ""}})");
    check("f");
    ASSERT_EQ(panel.dialogs.size(), 1u);
    // The server sends no phrase, so "Not Found" has to come from the code number.
    EXPECT_NE(panel.dialogs[0].find("status code 404 Not Found for"), std::string::npos);
}

TEST_F(Freshness, UnreachableServerIsShownWithTheClientError)
{
    std::string path = (local.path() / "file").string();
    testing::internal::CaptureStderr();
    // Called directly because check can only build addresses on the test server; this one points
    // at a loopback port where no server is expected.
    FreshnessResult result = getFileSize(panel, client, "https://127.0.0.1:1/f", path);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.bytes, -1);
    ASSERT_EQ(panel.dialogs.size(), 1u);
    std::string prefix = "Error checking '" + path + "' file size from 'https://127.0.0.1:1/f' url: ";
    // rfind with position 0 tries the start only, so this is a "starts with" test. The reason
    // after the prefix comes from the client and is only required not to be empty.
    EXPECT_EQ(panel.dialogs[0].rfind(prefix, 0), 0u) << panel.dialogs[0];
    EXPECT_GT(panel.dialogs[0].size(), prefix.size());
    EXPECT_TRUE(logged("  -> " + panel.dialogs[0]));
}

TEST_F(Freshness, AnswerSlowerThanTheTimeLimitFails)
{
    server.serve("f", kContent);
    server.setFaults(R"({"/f": {"head_delay": 6}})");
    EXPECT_EQ(check("f").bytes, -1);
    ASSERT_EQ(panel.dialogs.size(), 1u);
    EXPECT_EQ(panel.dialogs[0].rfind("Error checking '", 0), 0u);
    // Leaving out the first letter accepts both "Timed out" and "timed out".
    EXPECT_NE(panel.dialogs[0].find("imed out"), std::string::npos) << panel.dialogs[0];
}

TEST_F(Freshness, AnswerWithoutLengthIsAServerError)
{
    server.serve("f", kContent);
    server.setFaults(R"({"/f": {"no_length": true}})");
    // An absent length gives -1 and not 0, which keeps it apart from a file announced as empty.
    EXPECT_EQ(check("f").bytes, -1);
    ASSERT_EQ(panel.dialogs.size(), 1u);
    EXPECT_EQ(panel.dialogs[0], "Error, server returned no file size for '" + server.url("/f") + "' url.");
}

TEST_F(Freshness, AnnouncedZeroLengthIsComparedLikeAnyOther)
{
    server.serve("empty", "");
    // No local file: it must be fetched, and nothing crashes.
    FreshnessResult missing = check("empty");
    EXPECT_EQ(missing.bytes, 0);
    EXPECT_FALSE(missing.current);
    // A non-empty local file is never current against an empty one.
    writeFile(local.path() / "file", "stale");
    FreshnessResult stale = check("empty");
    EXPECT_FALSE(stale.current);
    EXPECT_TRUE(logged("  -> Size differed, need download the file!"));
    // An empty local file with the right checksum is current.
    writeFile(local.path() / "file", "");
    EXPECT_TRUE(check("empty").current);
}

TEST_F(Freshness, RedirectsOnlyToHttps)
{
    server.serve("f", kContent);
    // Both redirects lead to the same host, port and path; the second differs in its scheme alone.
    server.setFaults(R"({"/moved": {"redirect": ")" + server.url("/f") + R"("},
                         "/plain": {"redirect": "http://127.0.0.1:)" + std::to_string(server.port()) + R"(/f"}})");
    FreshnessResult followed = check("moved");
    // 4096 is the length of the file at the end of the redirect, not of the redirecting answer.
    EXPECT_EQ(followed.bytes, 4096);
    EXPECT_TRUE(panel.dialogs.empty());
    EXPECT_EQ(check("plain").bytes, -1);
    ASSERT_EQ(panel.dialogs.size(), 1u);
    EXPECT_NE(panel.dialogs[0].find("http"), std::string::npos);
}

TEST(Sha256, DigestOfAFileAsLowerCaseHex)
{
    TempDir dir;
    writeFile(dir.path() / "abc", "abc");
    EXPECT_EQ(calculateSHA256((dir.path() / "abc").string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that cannot be opened ends the process with status 1, so the call is made in a child
    // process.
    EXPECT_EXIT(calculateSHA256((dir.path() / "missing").string()), testing::ExitedWithCode(1),
                "  -> Failed to open file: No such file or directory");
}

} // namespace

namespace {

TEST(HashAhead, AKnownChecksumCountsOnlyWhileItsFileIsUnchanged)
{
    TempDir dir;
    const std::string file = (dir.path() / "Launcher.jar").string();
    writeFile(file, "one");
    // The missing path and the directory are passed over without an error, which leaves one digest
    // of the three paths.
    KnownDigests known = hashAhead({file, (dir.path() / "missing").string(), dir.path().string()},
                                   std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(currentSHA256(file, known), sha256Hex("one"));

    writeFile(file, "two"); // same size, other bytes, a later time
    // Both contents are three bytes long and two quick writes can get the same timestamp, so the
    // time is moved on by an hour to make the change visible. The stored digest of "one" must then
    // be dropped and the file read again.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_EQ(currentSHA256(file, known), sha256Hex("two"));

    EXPECT_TRUE(hashAhead({file}, std::chrono::steady_clock::now()).empty()); // no time left
}

} // namespace
