// The signed release statement: its exact text, and what the loader holds
// it to before it fetches a file.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "update/accepted_releases.h"
#include "update/one_release.h"
#include "update/release_statement.h"
#include "update/statement_check.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kSum(64, 'c');

ReleaseStatement sample()
{
    return {"/runtime/java.zip", 1234, kSum, 7, *parseUtcTime("2027-01-14T19:00:00Z")};
}

TEST(ReleaseStatement, TheCanonicalTextAndNothingElse)
{
    const std::string text = "mirevault-release 1\npath /runtime/java.zip\nsize 1234\nsha256 " + kSum +
                             "\nrelease 7\nexpires 2027-01-14T19:00:00Z\n";
    EXPECT_EQ(formatStatement(sample()), text);
    ASSERT_TRUE(parseStatement(text));
    EXPECT_EQ(*parseStatement(text), sample());

    auto replaced = [&text](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::string refused[] = {
        "",
        text.substr(0, text.size() - 1),                       // last line unterminated
        text + "extra 1\n",                                    // a seventh line
        replaced("mirevault-release 1", "mirevault-release 2"), // another format
        replaced("path /runtime", "path runtime"),             // not a path
        replaced("size 1234", "size 01234"),                   // not canonical
        replaced("size 1234", "size -1"),
        replaced("size 1234", "size 99999999999999999999"),
        replaced(kSum, std::string(64, 'C')),                  // upper case
        replaced(kSum, std::string(63, 'c')),
        replaced("release 7", "release 7 "),
        replaced("release 7\n", "release 7\r\n"),
        replaced("2027-01-14", "2027-02-30"),                  // no such day
        replaced("19:00:00Z", "19:00:00+01:00"),
        replaced("path", "Path"),
        replaced("size 1234\nsha256", "sha256"),               // a line missing
        // Past what the fields hold, signed, or not canonical.
        replaced("size 1234", "size 9223372036854775808"),     // INT64_MAX + 1
        replaced("size 1234", "size 18446744073709551616"),    // UINT64_MAX + 1
        replaced("size 1234", "size +1234"),
        replaced("size 1234", "size -0"),
        replaced("size 1234", "size 00"),
        replaced("release 7", "release 18446744073709551616"), // UINT64_MAX + 1
        replaced("release 7", "release +7"),
        replaced("release 7", "release -7"),
        replaced("release 7", "release 07"),
        replaced("release 7", "release "),
        replaced("2027-01-14T19:00:00Z", "10000-01-14T19:00:00Z"),
        replaced("2027-01-14T19:00:00Z", "+2027-01-14T19:00:00Z"),
        replaced("2027-01-14T19:00:00Z", "-027-01-14T19:00:00Z"),
        replaced("2027-01-14T19:00:00Z", "+027-01-14T19:00:00Z"),
        replaced("2027-01-14T19:00:00Z", "2027-+1-14T19:00:00Z"),
        replaced("2027-01-14T19:00:00Z", "2027-01-14T24:00:00Z"),
        replaced("2027-01-14T19:00:00Z", "2027-01-14T19:00:60Z"),
    };
    for (const std::string& t : refused)
        EXPECT_FALSE(parseStatement(t)) << t;

    // The largest numbers the fields hold, and the last second of year 9999.
    const struct {
        std::string from, to;
        ReleaseStatement expected;
    } limits[] = {
        {"size 1234", "size 9223372036854775807",
         {"/runtime/java.zip", INT64_MAX, kSum, 7, sample().expires}},
        {"size 1234", "size 0", {"/runtime/java.zip", 0, kSum, 7, sample().expires}},
        {"release 7", "release 18446744073709551615",
         {"/runtime/java.zip", 1234, kSum, UINT64_MAX, sample().expires}},
        {"release 7", "release 9223372036854775808",
         {"/runtime/java.zip", 1234, kSum, 9223372036854775808ULL, sample().expires}},
        {"2027-01-14T19:00:00Z", "9999-12-31T23:59:59Z",
         {"/runtime/java.zip", 1234, kSum, 7, *parseUtcTime("9999-12-31T23:59:59Z")}},
    };
    for (const auto& c : limits) {
        std::optional<ReleaseStatement> parsed = parseStatement(replaced(c.from, c.to));
        ASSERT_TRUE(parsed) << c.to;
        EXPECT_EQ(*parsed, c.expected) << c.to;
        EXPECT_EQ(formatStatement(*parsed), replaced(c.from, c.to)); // and written back the same
    }
}

TEST(ReleaseStatement, UtcTimesAndUrlPaths)
{
    const StatementTime t = *parseUtcTime("2024-02-29T23:59:59Z");
    EXPECT_EQ(formatUtcTime(t), "2024-02-29T23:59:59Z");
    EXPECT_EQ(formatUtcTime(t + 1s), "2024-03-01T00:00:00Z");
    EXPECT_EQ(formatUtcTime(*parseUtcTime("9999-12-31T23:59:59Z")), "9999-12-31T23:59:59Z");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(parseUtcTime("1970-01-02T00:00:00Z")->time_since_epoch())
                  .count(),
              86400);

    struct Case {
        const char* url;
        const char* path;
    } cases[] = {
        {"https://example.org/Launcher.jar", "/Launcher.jar"},
        {"https://example.org:8443/a/b%20c.zip?x=1#f", "/a/b c.zip"},
        {"https://example.org/a%2", "/a%2"},
        {"https://example.org", ""},
        {"example.org/x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathOfUrl(c.url), c.path) << c.url;
}

struct Signer {
    UpdateKey publicKey{};
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    Signer() { crypto_sign_keypair(publicKey.data(), secretKey); }

    static std::string base64(const std::string& bytes)
    {
        std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size(), sodium_base64_VARIANT_ORIGINAL);
        text.resize(text.size() - 1);
        return text;
    }
    std::string sign(const std::string& message) const
    {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), secretKey);
        return base64(signature);
    }
};

TEST(StatementCheck, EachCheckRefusesWithItsOwnMessage)
{
    ASSERT_GE(sodium_init(), 0);
    const Signer owner, next, stranger;
    const std::vector<UpdateKey> keys{owner.publicKey, next.publicKey};
    const StatementTime now = sample().expires - 24h;
    const StatementExpectation expected{"https://example.org/runtime/java.zip", "/w/java.zip", 1234, kSum, now, 6};
    const std::string about = "Error, the release statement of '/w/java.zip' file from "
                              "'https://example.org/runtime/java.zip' url";
    const std::string badSignature = "Error, the signature of '/w/java.zip' file from "
                                     "'https://example.org/runtime/java.zip' url is missing or does not match the "
                                     "update key.";

    struct Case {
        const char* what;
        std::function<void(ReleaseStatement&, StatementExpectation&)> change;
        std::string refusal; // empty: accepted
        const Signer* signer = nullptr;
    } cases[] = {
        {"as signed", [](auto&, auto&) {}, ""},
        {"by the next key", [](auto&, auto&) {}, "", &next},
        {"the same release again", [](auto&, auto& e) { e.highestAccepted = 7; }, ""},
        {"no release accepted yet", [](auto&, auto& e) { e.highestAccepted = 0; }, ""},
        {"size not announced", [](auto&, auto& e) { e.size = -1; }, ""},
        {"expired within the clock's skew", [](auto& s, auto& e) { e.now = s.expires + kClockSkew - 1s; }, ""},
        {"another key's", [](auto&, auto&) {}, badSignature, &stranger},
        {"another path", [](auto& s, auto&) { s.path = "/Launcher.jar"; },
         about + " is for another file ('/Launcher.jar')."},
        {"another size", [](auto& s, auto&) { s.size = 99; },
         about + " is for another size (99 bytes, the server announced 1234)."},
        {"another checksum", [](auto& s, auto&) { s.checksum = std::string(64, 'd'); },
         about + " is for another checksum."},
        {"expired", [](auto& s, auto& e) { e.now = s.expires + kClockSkew + 1s; },
         about + " expired at 2027-01-14T19:00:00Z."},
        {"an older release", [](auto&, auto& e) { e.highestAccepted = 8; },
         about + " is for release 7, older than release 8 already installed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseStatement statement = sample();
        StatementExpectation expectation = expected;
        c.change(statement, expectation);
        const std::string text = formatStatement(statement);
        const Signer& signer = c.signer ? *c.signer : owner;
        StatementVerdict verdict = checkStatement(keys, Signer::base64(text), signer.sign(text), expectation);
        EXPECT_EQ(verdict.refusal, c.refusal);
        EXPECT_EQ(verdict.accepted.has_value(), c.refusal.empty());
        if (verdict.accepted) {
            EXPECT_EQ(*verdict.accepted, statement);
        }
    }

    // What no signature can make acceptable.
    const std::string text = formatStatement(sample());
    EXPECT_EQ(checkStatement(keys, "", "", expected).refusal, badSignature);
    EXPECT_EQ(checkStatement(keys, Signer::base64(text), "", expected).refusal, badSignature);
    EXPECT_EQ(checkStatement(keys, Signer::base64(text + "x"), owner.sign(text), expected).refusal, badSignature);
    EXPECT_EQ(checkStatement(keys, Signer::base64("garbage"), owner.sign("garbage"), expected).refusal,
              about + " cannot be read.");
    EXPECT_EQ(checkStatement({}, Signer::base64(text), owner.sign(text), expected).refusal, badSignature);
}

TEST(AcceptedReleases, RaisedOnlyAndADamagedRecordIsEmpty)
{
    TempDir dir;
    std::error_code err;
    const std::string path = acceptedReleasesPath(dir.path().string() + "/");
    EXPECT_TRUE(readAcceptedReleases(path).empty()) << "none yet";
    EXPECT_TRUE(recordAcceptedRelease(path, "https://a/x", 5, err));
    EXPECT_TRUE(recordAcceptedRelease(path, "https://a/y", 2, err));
    EXPECT_TRUE(recordAcceptedRelease(path, "https://a/x", 3, err)); // never lowered
    EXPECT_EQ(readAcceptedReleases(path), (AcceptedReleases{{"https://a/x", 5}, {"https://a/y", 2}}));
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));

    for (const char* damaged : {"", "{", "null", R"({"format":"1","releases":{}})",
                                R"({"format":1,"releases":{"https://a/x":-1}})", R"({"format":1,"releases":[]})"}) {
        std::ofstream(path, std::ios::trunc) << damaged;
        EXPECT_TRUE(readAcceptedReleases(path).empty()) << damaged;
        EXPECT_TRUE(recordAcceptedRelease(path, "https://a/x", 4, err)); // the damage is mended by the next write
        EXPECT_EQ(readAcceptedReleases(path), (AcceptedReleases{{"https://a/x", 4}})) << damaged;
    }
    std::filesystem::remove(path);
    std::filesystem::create_directory(path); // a folder at the name
    EXPECT_TRUE(readAcceptedReleases(path).empty());
    EXPECT_TRUE(recordAcceptedRelease(path, "https://a/x", 1, err));
    EXPECT_EQ(readAcceptedReleases(path), (AcceptedReleases{{"https://a/x", 1}}));

    // A record that cannot be written says so: the file it vouches for must wait.
    std::ofstream(dir.path() / "plain") << "a file where the folder belongs";
    const std::string unwritable = acceptedReleasesPath(dir.path().string() + "/plain/");
    EXPECT_FALSE(recordAcceptedRelease(unwritable, "https://a/x", 2, err));
    EXPECT_TRUE(err);
}

// What makes a run wait for a release being published: only the numbers of
// statements a pinned key signed for the file's own address.
TEST(OneRelease, OnlyStatementsSignedForTheirOwnFileCount)
{
    ASSERT_GE(sodium_init(), 0);
    const Signer owner, stranger;
    const StatementTime now = *parseUtcTime("2027-01-01T00:00:00Z");
    auto announced = [](const std::string& url, const Signer& by, std::uint64_t release,
                        const std::string& forPath = {}, StatementTime expires = sample().expires) {
        ReleaseStatement statement = sample();
        statement.path = forPath.empty() ? pathOfUrl(url) : forPath;
        statement.release = release;
        statement.expires = expires;
        const std::string text = formatStatement(statement);
        RemoteCopy remote;
        remote.size = statement.size;
        remote.checksum = statement.checksum;
        remote.statement = Signer::base64(text);
        remote.signature = by.sign(text);
        return AnnouncedFile{url, remote};
    };
    const std::vector<UpdateKey> keys{owner.publicKey};
    const AnnouncedFile jar = announced("https://a/Launcher.jar", owner, 12);
    const AnnouncedFile runtime = announced("https://a/java.zip", owner, 12);
    const AnnouncedFile loader = announced("https://a/Loader.exe", owner, 12);
    const AnnouncedFile unsigned_{"https://a/other.zip", {}};

    EXPECT_EQ(announcedReleases(keys, {jar, runtime, loader, unsigned_}, now), (std::set<std::uint64_t>{12}));
    EXPECT_EQ(announcedReleases(keys, {jar, announced("https://a/java.zip", owner, 13), loader}, now),
              (std::set<std::uint64_t>{12, 13}));
    // A statement the download would refuse is the download's to report.
    AnnouncedFile grown = announced("https://a/java.zip", owner, 13);
    grown.remote.size += 1;
    const AnnouncedFile refused[] = {
        announced("https://a/java.zip", stranger, 13),                  // not the owner's
        announced("https://a/java.zip", owner, 13, "/Launcher.jar"),     // for another file
        announced("https://a/java.zip", owner, 13, {}, now - std::chrono::hours(1)), // expired
        grown,                                                            // for another size
    };
    for (const AnnouncedFile& file : refused)
        EXPECT_EQ(announcedReleases(keys, {jar, file}, now), (std::set<std::uint64_t>{12})) << file.remote.statement;
    EXPECT_TRUE(announcedReleases({}, {jar, announced("https://a/java.zip", owner, 13)}, now).empty())
        << "no keys pinned";

    EXPECT_EQ(releaseListText({12, 13}), "12 and 13");
    EXPECT_EQ(releaseListText({12, 13, 14}), "12, 13 and 14");
    EXPECT_EQ(mixedReleasesLogLine({12, 13}),
              "  -> Error, the server still announces files of releases 12 and 13: a release is being published. "
              "Nothing was installed.");
    EXPECT_NE(mixedReleasesMessage({12, 13}).find("(12 и 13)"), std::string::npos);
}

} // namespace
