// A loader built with update keys against the deployment's nginx and the
// operator's own signing scripts: what a current, signed release statement
// vouches for runs; an older release, an expired statement, a statement of
// another file, size or checksum, and a body past its signed size do not.
#include <gtest/gtest.h>

#include <thread>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kScripts = std::string(MIREVAULT_SOURCE_DIR) + "/scripts/";

// A failed ASSERT_EQ leaves only this function, so the caller's next lines still run although the
// test is already marked failed. When it fails inside SetUp, the test body is skipped.
void runScript(const std::vector<std::string>& argv)
{
    ProcessResult result = runProcess(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << "\n" << result.out << result.err;
}

// The value of one file's line in a map file that sign-release wrote
// ("/name" "value";), empty when it has none.
std::string mapValue(const fs::path& map, const std::string& name)
{
    const std::string text = readFile(map);
    // The key takes in both quotes of the name, its leading slash and the value's opening quote,
    // so a name that merely ends or begins like another one does not match. For Loader.exe it
    // reads "/Loader.exe" ".
    const std::string key = "\"/" + name + "\" \"";
    std::size_t at = text.find(key);
    if (at == std::string::npos)
        return {};
    // Now at the first character of the value, which runs up to its closing quote. Base64 holds no
    // quote, so nothing needs unescaping.
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

// Replaces (or with an empty value removes) one file's line.
void setMapValue(const fs::path& map, const std::string& name, const std::string& value)
{
    std::string text = readFile(map);
    const std::string key = "\"/" + name + "\" \"";
    std::size_t at = text.find(key);
    // The count takes the newline too: a line starting at offset 10 with its newline at 60 loses
    // 51 characters and leaves no empty line. On a last line without a newline, npos + 1 wraps to
    // 0 and the count becomes huge, which erase cuts down to the end of the text.
    if (at != std::string::npos)
        text.erase(at, text.find('\n', at) + 1 - at);
    // The new line goes to the end, wherever the old one stood. The old one is erased first, so a
    // name keeps a single line.
    if (!value.empty())
        text += key + value + "\";\n";
    writeFile(map, text);
}

std::string base64Of(const fs::path& file)
{
    // Without -w0 the output would be wrapped, and a line break would split the value in the map
    // and in the header made from it.
    ProcessResult result = runProcess({"base64", "-w0", file.string()});
    return result.out;
}

// Each test starts from a complete release 1, signed with the operator's key, and a loader that
// pins that key and the next one. A test then changes files under the server's root, calls sign()
// for a new release or edits the two maps by hand, and runs the loader. Edits to the maps must be
// followed by server.reload(), which sign() and publishStatement() do themselves.
class SignedRelease : public testing::Test, protected InstalledLoader {
protected:
    DistributionServer server;
    TempDir keys;      // the operator's, never in a repository
    TempDir nextKeys;  // the key the operator moves to
    TempDir strangers; // someone else's key
    // Kept so that the self-update test can offer the first loader again after the installed one
    // has been replaced.
    fs::path built;

    void SetUp() override
    {
        // Each directory gets its own update-key.pem and update-key.pub.pem, so the three keys are
        // told apart only by where they lie.
        for (const TempDir* dir : {&keys, &nextKeys, &strangers})
            runScript({kScripts + "make-signing-key", dir->path().string()});
        makeGameContent(server.root());
        // The loader takes several public keys joined by a semicolon. The stranger's key is left
        // out, which is what makes its signatures worthless here.
        built = installLoader(configFor(server), (keys.path() / "update-key.pub.pem").string() + ";" +
                                                     (nextKeys.path() / "update-key.pub.pem").string());
        // The served loader is the very one installed, so ordinary runs find nothing to update in
        // it. It must be in place before sign(), or it would have no statement of its own.
        fs::copy_file(built, server.root() / "Loader.exe");
        sign();
    }

    // Signs everything under the server's root as the next release. The number goes up by one with
    // each call: SetUp makes release 1, and a test's first call makes release 2. An empty key
    // stands for the operator's own, and options follow the key and the directory on the command
    // line.
    void sign(const std::vector<std::string>& options = {}, const fs::path& key = {})
    {
        std::vector<std::string> argv{kScripts + "sign-release",
                                      (key.empty() ? keys.path() / "update-key.pem" : key).string(),
                                      server.root().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        runScript(argv);
        server.reload();
    }

    // A statement written by hand and signed with the operator's key.
    void publishStatement(const std::string& name, const std::string& text)
    {
        // Holds the statement and its signature only until both have been copied into the maps,
        // and goes away with the function.
        TempDir scratch;
        writeFile(scratch.path() / "statement", text);
        // The word "sh" after the script fills $0, so the key becomes $1 and the directory $2;
        // passing them as arguments spares quoting the paths. With -rawin openssl takes the
        // statement itself as input, not a digest of it.
        runScript({"sh", "-c", "openssl pkeyutl -sign -inkey \"$1\" -rawin -in \"$2/statement\" > \"$2/signature\"",
                   "sh", (keys.path() / "update-key.pem").string(), scratch.path().string()});
        // The same bytes that were signed are published. Encoding the text anew from another
        // source could differ by a byte and fail the signature check instead of the check under
        // test.
        setMapValue(server.root() / ".statements", name, base64Of(scratch.path() / "statement"));
        setMapValue(server.root() / ".signatures", name, base64Of(scratch.path() / "signature"));
        server.reload();
    }

    fs::path jar() const { return workDir() / "loader/Launcher.jar"; }

    // Runs the loader to its end, or until the log holds the line.
    int run(const std::string& stopAtLine = {})
    {
        // With a line given, the loader is stopped when the line appears, so the status then says
        // nothing about success. Tests that pass a line look at the log and the files instead.
        int status = runLoader(stopAtLine).status;
        std::this_thread::sleep_for(300ms); // the launcher's JVM, if any, lets go of the files
        return status;
    }

    // The loader's later runs (a hand-over) are started by the loader itself.
    bool waitForLaunch() const
    {
        // 1200 polls of 50 ms give the launch about 60 seconds. Polling is needed because run()
        // returns when the first loader process ends, while the launch is made by the one it
        // handed over to.
        for (int i = 0; i < 1200; ++i) {
            if (fs::exists(record()))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string badSignature(const std::string& local, const std::string& name) const
    {
        return "  -> Error, the signature of '" + local + "' file from '" + server.url(name) +
               "' url is missing or does not match the update key.\n";
    }
    // Only the start of the message. The caller adds the reason, which is how a test pins down the
    // check that failed and not just the refusal.
    std::string aboutStatement(const std::string& local, const std::string& name) const
    {
        return "  -> Error, the release statement of '" + local + "' file from '" + server.url(name) + "' url";
    }
    std::string releaseRecord() const { return readFile(workDir() / "releases.json"); }
};

TEST_F(SignedRelease, RunsColdAndWarmAndRemembersTheRelease)
{
    EXPECT_EQ(run(), 0) << log();
    EXPECT_NE(log().find("Java app launched successfully.\n"), std::string::npos) << log();
    EXPECT_EQ(readFile(jar()), readFile(server.root() / "Launcher.jar"));
    // The record maps a file's full url to the number of the release last accepted for it.
    EXPECT_NE(releaseRecord().find("\"" + server.url("Launcher.jar") + "\":1"), std::string::npos)
        << releaseRecord();
    // The log keeps growing from run to run, so the second run is judged only by what follows this
    // offset. The first run did download files, and a search from the start would find them.
    const std::size_t before = log().size();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(log().find("Downloading file '", before), std::string::npos) << log().substr(before);
}

TEST_F(SignedRelease, TheNextKeyPinnedBesideTheOldOneIsTrusted)
{
    writeFile(server.root() / "Launcher.jar", "signed with the next key");
    // The statement is as good as any other except for its key, so acceptance shows that the
    // second pinned key counts on its own.
    sign({}, nextKeys.path() / "update-key.pem");
    EXPECT_EQ(run(), 0) << log();
    EXPECT_EQ(readFile(jar()), "signed with the next key");
}

TEST_F(SignedRelease, EachRefusalSaysWhichCheckFailedAndTheWorkingFileStays)
{
    ASSERT_EQ(run(), 0) << log();
    const std::string working = readFile(jar());
    const std::string local = jar().string();
    const fs::path served = server.root() / "Launcher.jar";

    // The publish step spoils one thing in a release that was just signed properly, and line is
    // the exact message expected for it.
    struct Case {
        const char* what;
        std::function<void()> publish;
        std::string line;
    } cases[] = {
        {"no statement", [&] {
             setMapValue(server.root() / ".statements", "Launcher.jar", "");
             server.reload();
         }, badSignature(local, "Launcher.jar")},
        {"another key's", [&] { sign({}, strangers.path() / "update-key.pem"); }, badSignature(local, "Launcher.jar")},
        {"another file's", [&] {
             // Statement and signature move together, so the signature still verifies and only the
             // path inside the statement is wrong. Moving the statement alone would fail earlier,
             // at the signature.
             for (const char* map : {".statements", ".signatures"})
                 setMapValue(server.root() / map, "Launcher.jar", mapValue(server.root() / map, "Loader.exe"));
             server.reload();
         }, aboutStatement(local, "Launcher.jar") + " is for another file ('/Loader.exe').\n"},
        {"changed after signing", [&] {
             // Flipping one bit of the last byte keeps the length, so the size check passes and
             // the checksum has to catch it.
             std::string bytes = readFile(served);
             bytes.back() ^= 1;
             writeFile(served, bytes);
             server.reload();
         }, aboutStatement(local, "Launcher.jar") + " is for another checksum.\n"},
        {"grown after signing", [&] {
             writeFile(served, readFile(served) + "!");
             server.reload();
         }, ""}, // the line is made below: it names both sizes
        {"expired", [&] {
             // Path, size and checksum are right and release 99 is newer than anything installed,
             // which leaves the expiry date as the only ground for refusal.
             const std::string bytes = readFile(served);
             publishStatement("Launcher.jar", "mirevault-release 1\npath /Launcher.jar\nsize " +
                                                  std::to_string(bytes.size()) + "\nsha256 " + sha256Hex(bytes) +
                                                  "\nrelease 99\nexpires 2020-01-01T00:00:00Z\n");
         }, aboutStatement(local, "Launcher.jar") + " expired at 2020-01-01T00:00:00Z.\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The content must differ from the installed launcher, or the loader would have nothing to
        // fetch and no statement to refuse.
        const std::string offered = working + c.what; // a new launcher to offer
        writeFile(served, offered);
        // Signing again also undoes what the previous case did to the maps, so each case starts
        // from a sound release.
        sign();
        c.publish();
        // With a working file of 1000 bytes, adding "grown after signing" gives 1019 signed bytes,
        // and the extra "!" makes the server announce 1020.
        if (c.line.empty())
            c.line = aboutStatement(local, "Launcher.jar") + " is for another size (" +
                     std::to_string(offered.size()) + " bytes, the server announced " +
                     std::to_string(offered.size() + 1) + ").\n";
        run(c.line); // the dialog waits for the player; the test stops here
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        EXPECT_EQ(readFile(jar()), working);
        EXPECT_FALSE(fs::exists(local + ".part"));
    }
    // Every case signed at least one more release and the last offered number 99, yet the record
    // must still say 1. Remembering a refused number would lock out genuine releases below it.
    EXPECT_NE(releaseRecord().find("\"" + server.url("Launcher.jar") + "\":1"), std::string::npos)
        << "a refused release is not remembered: " << releaseRecord();
}

TEST_F(SignedRelease, AnOlderReleaseWithItsOwnValidStatementIsRefused)
{
    ASSERT_EQ(run(), 0) << log();
    const std::string first = readFile(jar());
    // Saved whole before the next sign() rewrites the maps, so the old release can be replayed
    // with its genuine signatures.
    const std::string statements = readFile(server.root() / ".statements");
    const std::string signatures = readFile(server.root() / ".signatures");

    writeFile(server.root() / "Launcher.jar", "the second release");
    sign();
    ASSERT_EQ(run(), 0) << log();
    ASSERT_EQ(readFile(jar()), "the second release");

    // The attacker's server: the first release's file, with its statement.
    writeFile(server.root() / "Launcher.jar", first);
    // The saved maps are put back as they were. Calling sign() here would give the old file a new,
    // higher release number and there would be nothing to refuse.
    writeFile(server.root() / ".statements", statements);
    writeFile(server.root() / ".signatures", signatures);
    server.reload();
    const std::string line = aboutStatement(jar().string(), "Launcher.jar") +
                             " is for release 1, older than release 2 already installed.\n";
    run(line);
    EXPECT_NE(log().find(line), std::string::npos) << log();
    EXPECT_EQ(readFile(jar()), "the second release");
}

// A release being published: the launcher and the loader already carry
// release 2's statements, the runtime's answer is still release 1's. No run
// installs such a mix: it waits for the release to come whole and then
// installs all of it, or, when it never does, says so and installs nothing.
TEST_F(SignedRelease, FilesOfTwoReleasesAreNeverInstalledTogether)
{
    const fs::path statements = server.root() / ".statements", signatures = server.root() / ".signatures";
    const std::string runtime = "java8-windows-x86-64.zip";
    const std::string firstStatement = mapValue(statements, runtime), firstSignature = mapValue(signatures, runtime);
    writeFile(server.root() / "Launcher.jar", "the second release");
    sign(); // release 2, every file
    const std::string secondStatement = mapValue(statements, runtime);
    const std::string secondSignature = mapValue(signatures, runtime);
    // If both releases had the same statement for the runtime, putting the old one back would make
    // no mix and the test would prove nothing.
    ASSERT_NE(firstStatement, secondStatement);
    // Changes the runtime's lines alone and reloads once after both, so the server is not asked to
    // reload with a statement beside the other release's signature.
    auto runtimeOf = [&](const std::string& statement, const std::string& signature) {
        setMapValue(statements, runtime, statement);
        setMapValue(signatures, runtime, signature);
        server.reload();
    };
    runtimeOf(firstStatement, firstSignature);
    const std::string waiting = "  -> The server announces files of releases 1 and 2 at once: a release is being "
                                "published; checking again in ";
    const std::string gaveUp = "  -> Error, the server still announces files of releases 1 and 2: a release is "
                               "being published. Nothing was installed.\n";

    // Still a mix when the waiting allowed is spent.
    runLoader(gaveUp, {{"MIREVAULT_RETRY_WAIT_SECONDS", "3"}});
    EXPECT_NE(log().find(waiting), std::string::npos) << log();
    EXPECT_NE(log().find(gaveUp), std::string::npos) << log();
    // The launcher's own statement is valid for release 2, but it is held back as well: one file
    // of another release stops the whole installation.
    EXPECT_FALSE(fs::exists(jar()));
    EXPECT_FALSE(fs::exists(workDir() / "loader" / runtime));
    EXPECT_FALSE(fs::exists(record())) << "nothing launched";

    // Whole while the loader waits: all of release 2 is installed.
    std::map<std::string, std::string> env = environment();
    env["MIREVAULT_RETRY_WAIT_SECONDS"] = "60";
    bool published = false;
    // The callback serves as a hook into the running loader. It returns false each time, so it
    // never asks for the process to be stopped, and the flag keeps it from publishing twice.
    ProcessResult result = runProcess({loader.string()}, env, 60s, [&] {
        if (!published && log().find(waiting) != std::string::npos) {
            runtimeOf(secondStatement, secondSignature);
            published = true;
        }
        return false;
    });
    ASSERT_TRUE(published) << log();
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_EQ(readFile(jar()), "the second release");
    // The runtime is a std::string and the other name a literal; c_str() gives the list the single
    // element type it needs.
    for (const std::string name : {"Launcher.jar", runtime.c_str()})
        EXPECT_NE(releaseRecord().find("\"" + server.url(name) + "\":2"), std::string::npos) << releaseRecord();
}

TEST_F(SignedRelease, ADamagedOrMissingRecordOfReleasesCostsOnlyItsMemory)
{
    ASSERT_EQ(run(), 0) << log();
    const fs::path record = workDir() / "releases.json";
    // The first text is not valid JSON, the second parses but holds a release as a string, and the
    // third case has no file at all, as before a first run. A null line means that no message is
    // looked for.
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* line; // logged by the run, when any
    } cases[] = {
        {"garbage", [&] { writeFile(record, "{\"format\": 1, \"releases\": [}"); },
         "  -> The record of accepted releases '"},
        {"a number that is not one", [&] { writeFile(record, R"({"format":1,"releases":{"x":"2"}})"); },
         "  -> The record of accepted releases '"},
        {"missing", [&] { fs::remove(record); }, nullptr},
    };
    // Counts along with sign(): SetUp made release 1, so the three cases expect 2, 3 and 4.
    int release = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        const std::string offered = std::string("release after ") + c.what;
        writeFile(server.root() / "Launcher.jar", offered);
        sign();
        ++release;
        const std::size_t before = log().size();
        EXPECT_EQ(run(), 0) << log().substr(before);
        EXPECT_EQ(readFile(jar()), offered);
        if (c.line) {
            EXPECT_NE(log().find(c.line, before), std::string::npos) << log().substr(before);
        }
        // The record must have been written anew with the current number, so protection against
        // older releases resumes from this run on.
        EXPECT_NE(releaseRecord().find("\"" + server.url("Launcher.jar") + "\":" + std::to_string(release)),
                  std::string::npos)
            << releaseRecord();
    }
}

TEST_F(SignedRelease, TheLoaderUpdatesItselfOnlyForward)
{
    const std::string statements = readFile(server.root() / ".statements");
    const std::string signatures = readFile(server.root() / ".signatures");
    // Bytes appended to the executable change its size and checksum but do not stop it from
    // running, and it has to run, since it takes over after the update.
    const std::string newer = readFile(built) + std::string(4096, '\x01');
    writeFile(server.root() / "Loader.exe", newer);
    fs::permissions(server.root() / "Loader.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    sign();

    EXPECT_EQ(run(), 0) << log();
    // The exit status above belongs to the old loader. Only the launch record shows that the new
    // one started and got as far as the launcher.
    ASSERT_TRUE(waitForLaunch()) << log();
    EXPECT_NE(log().find("  -> Loader updated successfully: "), std::string::npos) << log();
    EXPECT_EQ(sha256Hex(readFile(loader)), sha256Hex(newer)) << "the newer loader is in place";

    // The first release's loader with its own statement: refused.
    fs::remove(record());
    // copy_file fails when the target exists unless told to overwrite, and the newer loader is
    // still lying there.
    fs::copy_file(built, server.root() / "Loader.exe", fs::copy_options::overwrite_existing);
    writeFile(server.root() / ".statements", statements);
    writeFile(server.root() / ".signatures", signatures);
    server.reload();
    const std::size_t before = log().size();
    // The loader fetches its own update to a "-tmp" name beside itself, so that is the local file
    // the message names.
    const std::string line = aboutStatement(loader.string() + "-tmp", "Loader.exe") +
                             " is for release 1, older than release 2 already installed.\n";
    run(line);
    EXPECT_NE(log().find(line, before), std::string::npos) << log().substr(before);
    EXPECT_EQ(sha256Hex(readFile(loader)), sha256Hex(newer));
    EXPECT_FALSE(fs::exists(loader.string() + "-tmp"));
    // Searched from the offset, since the first half of the test did restart the loader.
    EXPECT_EQ(log().find("Restarting application:", before), std::string::npos);
}

// A server that sends more than it signed: the fault server, carrying the
// statements sign-release made, with bytes past the end of the launcher.
class SignedBody : public testing::Test, protected InstalledLoader {};

TEST_F(SignedBody, LongerThanItsSignedSizeIsCutAndRefused)
{
    TempDir keys;
    runScript({kScripts + "make-signing-key", keys.path().string()});
    TestServer server;
    makeGameContent(server.root());
    const fs::path built = installLoader(configFor(server), (keys.path() / "update-key.pub.pem").string());
    // Must come before sign-release, so that this file has a statement in the maps too.
    fs::copy_file(built, server.root() / "Loader.exe"); // the loader is current
    runScript({kScripts + "sign-release", (keys.path() / "update-key.pem").string(), server.root().string()});
    // Builds a JSON fragment for setFaults. This server does not read the maps itself, so their
    // values are handed to it as response headers for each file.
    auto signedHeaders = [&](const std::string& name) {
        return R"("headers": {"X-Release-Statement": ")" + mapValue(server.root() / ".statements", name) +
               R"(", "X-Signature-Ed25519": ")" + mapValue(server.root() / ".signatures", name) + R"("})";
    };
    const fs::path jar = workDir() / "loader/Launcher.jar";
    const std::string line = "  -> Error, '" + jar.string() + "' file from '" + server.url("/Launcher.jar") +
                             "' url is longer than its signed size of " +
                             std::to_string(fs::file_size(server.root() / "Launcher.jar")) + " bytes.\n";
    // With and without no_length the outcome must be the same: the signed size is the limit,
    // whatever the response says of its length.
    for (const char* extra : {R"("trailing": 300000, "no_length": "GET")", R"("trailing": 300000)"}) {
        SCOPED_TRACE(extra);
        server.setFaults("{\"/Loader.exe\": {" + signedHeaders("Loader.exe") + "}, \"/java8-windows-x86-64.zip\": {" +
                         signedHeaders("java8-windows-x86-64.zip") + "}, \"/Launcher.jar\": {" +
                         signedHeaders("Launcher.jar") + ", " + extra + "}}");
        runLoader(line); // the dialog waits for the player; the test stops here
        EXPECT_NE(log().find(line), std::string::npos) << log();
        EXPECT_FALSE(fs::exists(jar));
        EXPECT_FALSE(fs::exists(jar.string() + ".part"));
        // Without this the second pass would find the first pass's line in the log and succeed, or
        // stop the loader, before anything had been tested.
        fs::remove(workDir() / "loader-log.txt");
    }
}

} // namespace
