// Downloads through a link that fails: what is kept, what is asked for
// again, how long the loader keeps trying, and when it gives up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "files/partial_name.h"
#include "files/unpack_ahead.h"
#include "recording_panel.h"
#include "test_server.h"
#include "update/content_range.h"
#include "update/download.h"
#include "update/freshness.h"
#include "update/resume_record.h"
#include "update/retry.h"
#include "zip_maker.h"

namespace {

using namespace std::chrono_literals;

std::string patterned(std::size_t size, int seed)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7 + i / 4096) % 251);
    return content;
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class Resume : public testing::Test {
protected:
    static constexpr std::size_t kSize = 3 * 1048576 + 4321;
    const std::string content = patterned(kSize, 1);
    TestServer server;
    HttpClient client{testCaPem()};
    RecordingPanel panel;
    TempDir local;
    std::string log;

    void SetUp() override { server.serve("f", content); }

    // Quick waits, so the tests spend their time on the transfers.
    void retrying(std::chrono::milliseconds budget = 20s, std::chrono::milliseconds first = 20ms)
    {
        RetryPolicy policy;
        policy.waitBudget = budget;
        policy.firstWait = first;
        client.setRetryPolicy(policy);
    }
    std::string target() const { return (local.path() / "file").string(); }

    // One run's check and download, as the pipeline does them.
    std::int64_t run(const std::string& name = "f", UnpackAhead* ahead = nullptr)
    {
        const std::string url = server.url("/" + name);
        const std::string path = name == "f" ? target() : (local.path() / name).string();
        testing::internal::CaptureStderr();
        FreshnessResult check = getFileSize(panel, client, url, path);
        std::int64_t result = check.failed() ? -1
                                             : downloadFile(panel, client, url, path, 0, "3.00", check.checksum,
                                                            check.remote, ahead);
        log += testing::internal::GetCapturedStderr();
        return result;
    }
};

TEST_F(Resume, ALaterRunAsksOnlyForTheRestOfWhatAnEarlierOneKept)
{
    // The first run fails at once (no retries) with 40 % of the file kept.
    server.setFaults(R"({"/f": {"drop_at": [1300000]}})");
    ASSERT_EQ(run(), -1);
    ASSERT_EQ(panel.dialogs.size(), 1u);
    ASSERT_EQ(std::filesystem::file_size(partialName(target())), 1300000u);
    std::optional<ResumeRecord> record = readResumeRecord(resumeRecordName(target()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->checksum, sha256Hex(content));
    EXPECT_EQ(record->size, static_cast<std::int64_t>(kSize));
    EXPECT_FALSE(record->validator.empty());

    panel.clear();
    ASSERT_EQ(run(), static_cast<std::int64_t>(kSize)) << log;
    EXPECT_TRUE(panel.dialogs.empty());
    EXPECT_EQ(readFile(target()), content);
    EXPECT_FALSE(std::filesystem::exists(partialName(target())));
    EXPECT_FALSE(std::filesystem::exists(resumeRecordName(target())));
    EXPECT_NE(server.requests().find(R"("range": "bytes=1300000-")"), std::string::npos) << server.requests();
    EXPECT_NE(log.find("  -> Resuming '" + target() + "' at byte 1300000 of " + std::to_string(kSize) + ".\n"),
              std::string::npos);
    EXPECT_EQ(server.bytesSent("/f"), static_cast<std::int64_t>(kSize));
    // The bar and the status line start from the kept bytes and end at the file.
    EXPECT_DOUBLE_EQ(panel.barValue, static_cast<double>(kSize));
}

TEST_F(Resume, DropsWithinARunAreResumedWithoutADialog)
{
    retrying();
    server.setFaults(R"({"/f": {"drop_at": [100000, 900000, 1700000, 2500000, 3100000]}})");
    ASSERT_EQ(run(), static_cast<std::int64_t>(kSize)) << log;
    EXPECT_TRUE(panel.dialogs.empty());
    EXPECT_EQ(readFile(target()), content);
    EXPECT_EQ(count(log, "  -> Connection trouble with '" + server.url("/f") + "': "), 5u) << log;
    EXPECT_EQ(count(log, "  -> Resuming '"), 5u);
    EXPECT_EQ(server.bytesSent("/f"), static_cast<std::int64_t>(kSize)); // nothing fetched twice
    EXPECT_NE(std::find(panel.calls.begin(), panel.calls.end(), "status: Переподключение к серверу..."),
              panel.calls.end());
    EXPECT_DOUBLE_EQ(panel.barValue, static_cast<double>(kSize));
}

// What is left of an earlier run, and what becomes of it.
TEST_F(Resume, AKeptPartIsUsedOnlyWhenItBelongsToTheCopyOnOffer)
{
    const std::string checksum = sha256Hex(content);
    const std::int64_t size = static_cast<std::int64_t>(kSize);
    const std::string url = server.url("/f");
    const struct {
        const char* name;
        std::string part;
        std::string record; // written as is; empty: none
        bool resumed;
    } cases[] = {
        {"its own beginning", content.substr(0, 1000000), formatResumeRecord({url, checksum, size, ""}), true},
        {"the whole file", content, formatResumeRecord({url, checksum, size, ""}), true},
        {"another checksum", content.substr(0, 1000000), formatResumeRecord({url, std::string(64, 'a'), size, ""}),
         false},
        {"another address", content.substr(0, 1000000), formatResumeRecord({url + "x", checksum, size, ""}), false},
        {"longer than the file", content + "more", formatResumeRecord({url, checksum, size, ""}), false},
        {"no record", content.substr(0, 1000000), "", false},
        {"a damaged record", content.substr(0, 1000000), R"({"format": "1", "size": null})", false},
        {"a record that is not JSON", content.substr(0, 1000000), "\x01\x02garbage", false},
        // Bytes lost in a power cut: zeros where data was. Found only at the
        // end; then the file is fetched whole, with no dialog.
        {"zeros for bytes", std::string(1000000, '\0'), formatResumeRecord({url, checksum, size, ""}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target());
        { std::ofstream(partialName(target()), std::ios::binary) << c.part; }
        std::filesystem::remove(resumeRecordName(target()));
        if (!c.record.empty())
            std::ofstream(resumeRecordName(target()), std::ios::binary) << c.record;
        std::int64_t before = server.bytesSent("/f");
        panel.clear();
        log.clear();
        ASSERT_EQ(run(), size) << log;
        EXPECT_TRUE(panel.dialogs.empty());
        EXPECT_EQ(readFile(target()), content);
        EXPECT_FALSE(std::filesystem::exists(partialName(target())));
        EXPECT_FALSE(std::filesystem::exists(resumeRecordName(target())));
        std::int64_t fetched = server.bytesSent("/f") - before;
        if (c.resumed && c.part == content.substr(0, c.part.size()))
            EXPECT_EQ(fetched, size - static_cast<std::int64_t>(c.part.size()));
        else if (c.resumed)
            EXPECT_NE(log.find("does not hold; downloading it whole"), std::string::npos) << log;
        else
            EXPECT_EQ(fetched, size);
    }
}

// Servers that cannot, or will not, send the rest.
TEST_F(Resume, AServerThatSendsTheWholeFileOrAnotherCopyStartsItOver)
{
    retrying();
    for (const char* fault : {R"({"/f": {"drop_at": [1000000], "ranges": false}})",
                              R"({"/f": {"drop_at": [1000000], "etag": false}})"}) {
        SCOPED_TRACE(fault);
        std::filesystem::remove(target());
        server.setFaults(fault);
        panel.clear();
        log.clear();
        std::int64_t before = server.bytesSent("/f");
        ASSERT_EQ(run(), static_cast<std::int64_t>(kSize)) << log;
        EXPECT_TRUE(panel.dialogs.empty());
        EXPECT_EQ(readFile(target()), content);
        std::int64_t fetched = server.bytesSent("/f") - before;
        EXPECT_LE(fetched, static_cast<std::int64_t>(kSize) + 1000000);
        // The bar never counts a byte twice.
        EXPECT_DOUBLE_EQ(panel.barValue, static_cast<double>(kSize));
    }
}

// What is unpacked while an archive arrives comes from the bytes that are
// verified in the end, however the download went.
TEST_F(Resume, AnArchiveIsUnpackedAheadFromTheBytesThatAreVerified)
{
    std::mt19937 random(7);
    auto noise = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        return bytes;
    };
    const std::vector<ZipEntry> entries = {{"a", noise(900000)},
                                           {"b/", ""},
                                           {"b/c", noise(700000), ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE},
                                           {"d", noise(1200000)}};
    TempDir source;
    writeArchive((source.path() / "a.zip").string(), entries);
    const std::string archive = readFile(source.path() / "a.zip");
    server.serve("a.zip", archive);
    const struct {
        const char* name;
        const char* faults;
        bool earlierRunKeptSome;
    } cases[] = {
        {"drops within the run", R"({"/a.zip": {"drop_at": [1000, 700000, 1600000]}})", false},
        {"a server that sends it whole again", R"({"/a.zip": {"drop_at": [1000000], "ranges": false}})", false},
        {"a later run going on from what an earlier one kept", R"({"/a.zip": {"drop_at": [1500000]}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(local.path() / "a.zip");
        server.setFaults(c.faults);
        log.clear();
        if (c.earlierRunKeptSome) {
            retrying(0ms);
            UnpackAhead first((local.path() / "a.ahead").string(), 1 << 30);
            ASSERT_EQ(run("a.zip", &first), -1);
            server.setFaults("{}");
        }
        retrying();
        UnpackAhead ahead((local.path() / "a.ahead").string(), 1 << 30);
        ASSERT_EQ(run("a.zip", &ahead), static_cast<std::int64_t>(archive.size())) << log;
        ASSERT_EQ(readFile(local.path() / "a.zip"), archive);
        AheadEntries unpacked = ahead.finish();
        ASSERT_EQ(unpacked.size(), 3u);
        for (std::uint64_t index : {0, 2, 3})
            EXPECT_EQ(readFile(unpacked[index].path), entries[index].content) << index;
    }
}

// A kept part that is a link, or a file with a second name elsewhere, is
// never added to: the added bytes would land outside the work directory.
TEST_F(Resume, AKeptPartWithAnotherNameIsNeverWrittenTo)
{
    TempDir elsewhere;
    const std::string victim = (elsewhere.path() / "victim").string();
    const std::string kept = content.substr(0, 1000000);
    const std::string record = formatResumeRecord({server.url("/f"), sha256Hex(content), static_cast<std::int64_t>(kSize), ""});
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a second name", [&] { std::filesystem::create_hard_link(victim, partialName(target())); }},
        {"a link", [&] { std::filesystem::create_symlink(victim, partialName(target())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target());
        std::filesystem::remove(partialName(target()));
        { std::ofstream(victim, std::ios::binary | std::ios::trunc) << kept; }
        { std::ofstream(resumeRecordName(target()), std::ios::binary) << record; }
        c.plant();
        const std::int64_t before = server.bytesSent("/f");
        log.clear();
        ASSERT_EQ(run(), static_cast<std::int64_t>(kSize)) << log;
        EXPECT_EQ(readFile(target()), content);
        EXPECT_EQ(std::filesystem::hard_link_count(target()), 1u);
        EXPECT_EQ(readFile(victim), kept);
        EXPECT_EQ(server.bytesSent("/f") - before, static_cast<std::int64_t>(kSize)); // fetched whole
    }
}

// Nothing past the size the check announced is written, with or without
// a signed size: the server is asked once more, then the file is refused.
TEST_F(Resume, ABodyLongerThanAnnouncedIsCutThere)
{
    const std::string url = server.url("/f");
    for (const char* fault : {R"({"/f": {"trailing": 100000}})",
                              R"({"/f": {"trailing": 400000000, "no_length": "GET"}})"}) {
        SCOPED_TRACE(fault);
        server.setFaults(fault);
        std::filesystem::remove(target());
        panel.clear();
        log.clear();
        ASSERT_EQ(run(), -1) << log;
        ASSERT_EQ(panel.dialogs.size(), 1u) << log;
        EXPECT_EQ(panel.dialogs[0], "Error, downloaded '" + target() + "' file from '" + url +
                                        "' url does not match the checksum announced by the server.");
        EXPECT_NE(log.find("  -> '" + url + "' sends more than the " + std::to_string(kSize) + " bytes announced.\n"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(std::filesystem::exists(target()));
        EXPECT_FALSE(std::filesystem::exists(partialName(target())));
        EXPECT_FALSE(std::filesystem::exists(resumeRecordName(target())));
    }
}

// A kept part is read back far faster than any inflater takes it: it is
// handed over at the unpacking's pace, so a resumed archive is unpacked
// ahead as far as one fetched whole.
TEST_F(Resume, AResumedArchiveIsUnpackedAheadAsFarAsAFreshOne)
{
    std::mt19937 random(11);
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 16; ++i) {
        // Sixteen letters: deflated to about half, inflated at full speed.
        std::string text(1048576, '\0');
        for (char& c : text)
            c = "abcdefghijklmnop"[random() % 16];
        entries.push_back({"lib/part" + std::to_string(i), text});
    }
    TempDir source;
    writeArchive((source.path() / "a.zip").string(), entries);
    const std::string archive = readFile(source.path() / "a.zip");
    ASSERT_GT(archive.size(), 6u * 1048576); // more than the unpacking holds back at once
    server.serve("a.zip", archive);
    // The earlier run kept all but the last MiB.
    server.setFaults(R"({"/a.zip": {"drop_at": [)" + std::to_string(archive.size() - 1048576) + "]}}");
    retrying(0ms);
    ASSERT_EQ(run("a.zip"), -1);
    server.setFaults("{}");
    retrying();
    UnpackAhead ahead((local.path() / "a.ahead").string(), 1 << 30);
    ASSERT_EQ(run("a.zip", &ahead), static_cast<std::int64_t>(archive.size())) << log;
    EXPECT_NE(log.find("  -> Resuming '"), std::string::npos) << log;
    AheadEntries unpacked = ahead.finish();
    EXPECT_EQ(unpacked.size(), entries.size());
    for (const auto& [index, entry] : unpacked)
        EXPECT_EQ(readFile(entry.path), entries[index].content) << index;
}

TEST(ContentRange, OnlyTheRestOfThePartToTheFilesLastByte)
{
    constexpr std::int64_t kFile = 1000;
    const struct {
        const char* value;
        bool continues;
        std::int64_t file = kFile; // -1: the size is not known
    } cases[] = {
        {"bytes 400-999/1000", true},
        {"bytes 400-999/*", true},
        {"bytes 400-499/1000", false}, // not the rest of the file
        {"bytes 400-998/1000", false},
        {"bytes 400-999/1000", true, -1},
        {"bytes 400-999/*", false, -1},
        {"bytes 400-499/1000", false, -1},
        {"bytes 400-499/500", true, -1},
        {"bytes 401-999/1000", false},
        {"bytes 400-1000/1000", false},
        {"bytes 400-999/1001", false},
        {"bytes 400-399/1000", false},
        {"bytes 0400-999/1000", true},
        {"bytes +400-999/1000", false},
        {"bytes -400-999/1000", false},
        {"bytes 400-9223372036854775807/1000", false},
        {"bytes 400-9223372036854775808/1000", false},
        {"bytes 400-99999999999999999999999/1000", false},
        {"bytes 400-999/18446744073709551616", false},
        {"items 400-999/1000", false},
        {"bytes 400-999", false},
        {"bytes 400-999/1000 ", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(continuesPart(c.value, 400, c.file), c.continues) << c.value << " of " << c.file;
}

TEST_F(Resume, TransientAnswersAreRetriedHonouringRetryAfterAndPersistentOnesShowThePartsMessage)
{
    retrying(3s);
    const std::string url = server.url("/f");
    const struct {
        const char* name;
        std::string fault;
        bool heals;
        std::string dialog; // when it does not
    } cases[] = {
        {"503 twice on the download", R"({"/f": {"status": 503, "retry_after": "1", "times": 2, "method": "GET"}})",
         true, ""},
        {"502 once on the check", R"({"/f": {"status": 502, "times": 1, "method": "HEAD"}})", true, ""},
        {"503 that stays", R"({"/f": {"status": 503, "method": "GET"}})", false,
         "Error, server returned status code 503 Service Unavailable for '" + url + "' url."},
        {"a wait longer than allowed", R"({"/f": {"status": 429, "retry_after": "3600", "method": "GET"}})", false,
         "Error, server returned status code 429 Too Many Requests for '" + url + "' url."},
        {"404 is final", R"({"/f": {"status": 404, "method": "GET"}})", false,
         "Error, server returned status code 404 Not Found for '" + url + "' url."},
        {"a check that stays 500", R"({"/f": {"status": 500, "method": "HEAD"}})", false,
         "Error, server returned status code 500 Internal Server Error for '" + url + "' url."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target());
        TestServer fresh; // its request counts start at zero
        fresh.serve("f", content);
        fresh.setFaults(c.fault);
        panel.clear();
        log.clear();
        testing::internal::CaptureStderr();
        FreshnessResult check = getFileSize(panel, client, fresh.url("/f"), target());
        std::int64_t result = check.failed() ? -1
                                             : downloadFile(panel, client, fresh.url("/f"), target(), 0, "3.00",
                                                            check.checksum, check.remote);
        log = testing::internal::GetCapturedStderr();
        if (c.heals) {
            EXPECT_EQ(result, static_cast<std::int64_t>(kSize)) << log;
            EXPECT_TRUE(panel.dialogs.empty());
            EXPECT_NE(log.find("  -> Connection trouble with '" + fresh.url("/f") + "': status code 5"),
                      std::string::npos)
                << log;
            continue;
        }
        std::string expected = c.dialog;
        std::size_t port = expected.find(url);
        expected.replace(port, url.size(), fresh.url("/f"));
        EXPECT_EQ(result, -1);
        ASSERT_EQ(panel.dialogs.size(), 1u) << log;
        EXPECT_EQ(panel.dialogs[0], expected);
        EXPECT_NE(log.find("  -> " + expected + "\n"), std::string::npos);
        if (c.fault.find("404") != std::string::npos || c.fault.find("3600") != std::string::npos) {
            EXPECT_EQ(log.find("Connection trouble"), std::string::npos) << log;
        }
        EXPECT_FALSE(std::filesystem::exists(target()));
    }
}

TEST_F(Resume, AServerThatCannotBeReachedIsTriedWithinTheBudgetThenShown)
{
    retrying(2s, 500ms);
    const std::string url = "https://127.0.0.1:1/f";
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    FreshnessResult check = getFileSize(panel, client, url, target());
    const auto waited = std::chrono::steady_clock::now() - start;
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(check.failed());
    ASSERT_EQ(panel.dialogs.size(), 1u);
    EXPECT_EQ(panel.dialogs[0].rfind("Error checking '" + target() + "' file size from '" + url + "' url: ", 0), 0u);
    EXPECT_GE(count(log, "  -> Connection trouble with '" + url + "': "), 2u) << log;
    EXPECT_GE(waited, 1500ms); // it did wait, most of what it was allowed
}

// The server's copy changed between the check and the download (a release
// going out, a cache still holding the old copy).
TEST_F(Resume, ACopyThatChangedOnTheServerIsCheckedOnceMoreAndThatAnswerHolds)
{
    const std::string old = patterned(kSize, 2);
    ASSERT_EQ(downloadFile(panel, client, server.url("/f"), target(), 0, "3.00", sha256Hex(old)),
              static_cast<std::int64_t>(kSize));
    EXPECT_TRUE(panel.dialogs.empty());
    EXPECT_EQ(readFile(target()), content);
    EXPECT_EQ(count(server.requests(), R"("method": "HEAD")"), 1u);
}

TEST(RetryAfter, DelaySecondsAndHttpDates)
{
    const auto now = std::chrono::system_clock::from_time_t(784111777); // Sun, 06 Nov 1994 08:49:37 GMT
    const struct {
        const char* value;
        std::optional<std::chrono::milliseconds> wait;
    } cases[] = {
        {"120", 120s},
        {" 0 ", 0s},
        {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
        {"Sun, 06 Nov 1994 08:49:00 GMT", 0s}, // already past: at once
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 06 Xyz 1994 08:50:07 GMT", std::nullopt},
        {"1.5", std::nullopt},
        {"0120", 120s},
        {"+5", std::nullopt},
        {"- 5", std::nullopt},
        // Numbers no clock holds: a day, which no budget allows, so the loader gives up.
        {"86399", 86399s},
        {"86400", kLongestRetryAfter},
        {"9223372036854775807", kLongestRetryAfter},
        {"9223372036854775808", kLongestRetryAfter},
        {"18446744073709551616", kLongestRetryAfter},
        {"99999999999999999999999999999999", kLongestRetryAfter},
        {"Mon, 07 Nov 1994 08:49:36 GMT", 86399s},
        {"Mon, 07 Nov 1994 08:49:37 GMT", kLongestRetryAfter},
        {"Fri, 31 Dec 9999 23:59:59 GMT", kLongestRetryAfter},
        {"Sat, 01 Jan 0000 00:00:00 GMT", 0s},
        {"Sat, 01 Jan 10000 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:-1:00 GMT", std::nullopt},
        {"Sun, 31 Feb 1994 08:50:07 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:50:07 GMT", std::nullopt},
        {"Sun, +6 Nov 1994 08:50:07 GMT", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseRetryAfter(c.value, now), c.wait) << c.value;
    // Between whole seconds of the clock the date is still counted from now.
    EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:50:07 GMT", now + 250ms), 29750ms);
}

TEST(Backoff, WaitsGrowWithinTheBudgetAndProgressStartsThemOver)
{
    RetryPolicy policy;
    policy.waitBudget = 10s;
    policy.firstWait = 1s;
    policy.attemptsWithoutProgress = 4;
    Backoff backoff(policy);
    std::chrono::milliseconds total{0};
    std::vector<std::chrono::milliseconds> waits;
    for (auto wait = backoff.nextWait(false, std::nullopt); wait; wait = backoff.nextWait(false, std::nullopt)) {
        waits.push_back(*wait);
        total += *wait;
    }
    ASSERT_EQ(waits.size(), 3u); // the fourth fruitless failure is shown
    EXPECT_TRUE(waits[0] >= 500ms && waits[0] <= 1s);
    EXPECT_TRUE(waits[1] >= 1s && waits[1] <= 2s);
    EXPECT_TRUE(waits[2] >= 2s && waits[2] <= 4s);
    EXPECT_LE(total, 10s);

    Backoff progressing(policy);
    for (int i = 0; i < 20 && total < 10s; ++i) {
        std::optional<std::chrono::milliseconds> wait = progressing.nextWait(true, std::nullopt);
        if (!wait)
            break;
        EXPECT_LE(*wait, 1s); // bytes arrived: the wait starts over
    }
    EXPECT_FALSE(Backoff(policy).nextWait(false, 11s)); // asked to wait past the budget
    EXPECT_EQ(Backoff(policy).nextWait(false, 3s), 3s);
    RetryPolicy none;
    EXPECT_FALSE(Backoff(none).nextWait(false, std::nullopt));
}

// Failures of one request on a clock of the test's own: every attempt
// takes as long as the case says and fails. The waits are drawn at random,
// so each case's numbers come out the same at either end of the draw.
TEST(Backoff, TheDeadlineCountsStallsAndWaitsFromTheFirstFailure)
{
    RetryPolicy player;
    player.waitBudget = 60s;
    player.deadline = 120s;
    player.stallLimit = 30s;
    RetryPolicy patient = player;
    patient.waitBudget = 600s;
    RetryPolicy unbounded = player;
    unbounded.deadline = 0s;
    const struct {
        const char* name;
        RetryPolicy policy;
        std::chrono::milliseconds attempt; // how long each attempt runs before it fails
        bool progressed;                   // whether it brought bytes
        std::optional<std::chrono::milliseconds> retryAfter;
        std::size_t waits;                 // before the failure is shown
        std::chrono::milliseconds shownBy; // from the first failure
    } cases[] = {
        {"a request never answered stalls each time", player, 30s, false, std::nullopt, 3, 97s},
        {"a body below the floor brings bytes, then stalls", player, 30s, true, std::nullopt, 3, 93s},
        {"half the file again and again, then a stall", player, 36s, true, std::nullopt, 3, 111s},
        {"a Retry-After past the last start", patient, 0s, false, 95s, 0, 0s},
        {"a Retry-After of a day", patient, 0s, false, kLongestRetryAfter, 0, 0s},
        {"quick failures: six fruitless attempts, as before", player, 0s, false, std::nullopt, 5, 31s},
        {"no deadline: the waiting alone is bounded", unbounded, 30s, false, std::nullopt, 5, 181s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::chrono::steady_clock::time_point now{};
        const auto first = now;
        Backoff backoff(c.policy, [&now] { return now; });
        std::size_t waits = 0;
        while (std::optional<std::chrono::milliseconds> wait = backoff.nextWait(c.progressed, c.retryAfter)) {
            ++waits;
            now += *wait;
            // No attempt starts so late that its stall would end past the deadline.
            if (c.policy.deadline > 0s) {
                EXPECT_LE(now - first, c.policy.deadline - c.policy.stallLimit);
            }
            now += c.attempt;
        }
        EXPECT_EQ(waits, c.waits);
        EXPECT_LE(now - first, c.shownBy);
        if (c.policy.deadline > 0s && c.attempt <= c.policy.stallLimit) {
            EXPECT_LE(now - first, c.policy.deadline);
        }
    }
}

// A slow link that drops now and then, each time after bringing the file
// further, is never cut off by the deadline; the same bytes again are.
TEST(Backoff, NewBytesAtALiveLinksPaceStartTheDeadlineOver)
{
    RetryPolicy policy;
    policy.waitBudget = 600s;
    policy.deadline = 120s;
    policy.stallLimit = 30s;
    for (bool advancing : {true, false}) {
        SCOPED_TRACE(advancing);
        std::chrono::steady_clock::time_point now{};
        Backoff backoff(policy, [&now] { return now; });
        int attempts = 0;
        while (attempts < 20 && backoff.nextWait(true, std::nullopt, advancing)) {
            ++attempts;
            now += 100s; // each attempt runs this long before the link drops
        }
        EXPECT_EQ(attempts == 20, advancing) << attempts;
    }
}

TEST_F(Resume, ASlowLinkThatDropsNowAndThenFinishes)
{
    // Drops further apart than the whole deadline allows, each after new bytes.
    RetryPolicy policy;
    policy.waitBudget = 20s;
    policy.firstWait = 20ms;
    policy.deadline = 2s;
    policy.stallLimit = 1s;
    client.setRetryPolicy(policy);
    server.setFaults(R"({"/f": {"rate": 400000, "drop_at": [700000, 2200000]}})");
    ASSERT_EQ(run(), static_cast<std::int64_t>(kSize)) << log;
    EXPECT_TRUE(panel.dialogs.empty());
    EXPECT_EQ(count(log, "  -> Resuming '"), 2u) << log;
    EXPECT_EQ(readFile(target()), content);
}

TEST(RetryPolicy, ThePlayersDeadlineAndStallFollowTheSetting)
{
    const struct {
        const char* setting; // nullptr: not set
        std::chrono::milliseconds deadline;
        std::chrono::seconds stall;
    } cases[] = {
        {nullptr, 120s, 30s}, {"120", 120s, 30s}, {"600", 600s, 30s}, {"8", 8s, 2s},   {"4", 4s, 1s},
        {"3", 120s, 30s},     {"3601", 120s, 30s}, {"-8", 120s, 30s}, {"+8", 120s, 30s}, {"", 120s, 30s},
        {"99999999999999999999", 120s, 30s},
    };
    const char* name = "MIREVAULT_RETRY_DEADLINE_SECONDS";
    const char* before = std::getenv(name);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(not set)");
        if (c.setting)
            ::setenv(name, c.setting, 1);
        else
            ::unsetenv(name);
        RetryPolicy policy = playerRetryPolicy();
        EXPECT_EQ(policy.deadline, c.deadline);
        EXPECT_EQ(policy.stallLimit, c.stall);
    }
    if (saved)
        ::setenv(name, saved->c_str(), 1);
    else
        ::unsetenv(name);
}

} // namespace
