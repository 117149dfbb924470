// Upgrades that fetch what changed: the loader rebuilds a file from its
// local copy and the patch the operator's scripts made (scripts/make-patches),
// holds the result to the checks a whole download gets, and fetches the
// whole file whenever the patch is missing or does not hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;

const std::string kScripts = std::string(MIREVAULT_SOURCE_DIR) + "/scripts/";

void runScript(const std::vector<std::string>& argv)
{
    ProcessResult result = runProcess(argv, {}, std::chrono::seconds(120));
    ASSERT_EQ(result.status, 0) << argv[0] << "\n" << result.out << result.err;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

enum class Damage { None, Missing, Cut, Corrupt };

class PatchedUpdate : public testing::TestWithParam<Damage>, protected InstalledLoader {
protected:
    DistributionServer server;

    fs::path served(const std::string& name) const { return server.root() / name; }
    fs::path installed(const std::string& name) const { return workDir() / "loader" / name; }

    void SetUp() override
    {
        // A runtime large enough that a patch is worth it.
        makeGameContent(server.root(), 3000000);
        fs::copy_file(installLoader(configFor(server)), served("Loader.exe"));
        publish(1);
        ASSERT_EQ(runLoader().status, 0) << log();
    }

    void publish(int release)
    {
        runScript({kScripts + "make-patches", server.root().string(), "--release", std::to_string(release)});
        server.reload();
    }

    // The next release: one entry of the runtime and of the launcher
    // changed, the rest of both archives as they were.
    void publishSecondRelease()
    {
        TempDir scratch;
        writeFile(scratch.path() / "release", "Runtime of the Mirevault game client, second release.\n");
        writeFile(scratch.path() / "notes.txt", "second release\n");
        for (const auto& [archive, entry] : {std::pair{"java8-windows-x86-64.zip", "release"},
                                             std::pair{"Launcher.jar", "notes.txt"}})
            runScript({"sh", "-c", "cd \"$1\" && zip -qX \"$2\" \"$3\"", "sh", scratch.path().string(),
                       served(archive).string(), entry});
        publish(2);
    }

    // The launcher's patch, as the server keeps it.
    fs::path launcherPatch() const
    {
        for (const auto& entry : fs::directory_iterator(served("Launcher.jar.patches")))
            return entry.path();
        return {};
    }
};

TEST_P(PatchedUpdate, TheNewFilesAreInstalledWhetherThePatchHoldsOrNot)
{
    publishSecondRelease();
    const fs::path patch = launcherPatch();
    ASSERT_FALSE(patch.empty());
    const std::string patchUrl = server.url("Launcher.jar.patches/" + patch.filename().string());
    std::string bytes = readFile(patch);
    switch (GetParam()) {
    case Damage::None:
        break;
    case Damage::Missing:
        fs::remove(patch);
        break;
    case Damage::Cut:
        writeFile(patch, bytes.substr(0, bytes.size() / 2));
        break;
    case Damage::Corrupt:
        bytes[bytes.size() / 2] ^= 0x40;
        writeFile(patch, bytes);
        break;
    }
    const std::string before = log();
    const std::size_t wholeFetches = count(server.accessLog(), "\"GET /Launcher.jar HTTP");

    ASSERT_EQ(runLoader().status, 0) << log();
    const std::string run = log().substr(log().find(before) == 0 ? before.size() : 0);
    for (const char* name : {"Launcher.jar", "java8-windows-x86-64.zip"})
        EXPECT_EQ(readFile(installed(name)), readFile(served(name))) << name;
    EXPECT_EQ(readFile(installed("java8-windows-x86-64/release")),
              "Runtime of the Mirevault game client, second release.\n");
    // The runtime's own patch held in every case.
    EXPECT_NE(run.find("  -> Patching '" + installed("java8-windows-x86-64.zip").string()), std::string::npos) << run;

    const std::string jarLine = "  -> Patching '" + installed("Launcher.jar").string();
    const std::size_t wholeFetched = count(server.accessLog(), "\"GET /Launcher.jar HTTP") - wholeFetches;
    switch (GetParam()) {
    case Damage::None:
        EXPECT_NE(run.find(jarLine), std::string::npos) << run;
        EXPECT_EQ(wholeFetched, 0u) << server.accessLog();
        break;
    case Damage::Missing:
        EXPECT_NE(run.find("  -> No patch at '" + patchUrl + "'; downloading the whole file.\n"), std::string::npos)
            << run;
        EXPECT_EQ(wholeFetched, 1u) << server.accessLog();
        break;
    case Damage::Cut:
    case Damage::Corrupt:
        EXPECT_NE(run.find("  -> The patch '" + patchUrl + "' could not be used ("), std::string::npos) << run;
        EXPECT_EQ(wholeFetched, 1u) << server.accessLog();
        break;
    }
    EXPECT_FALSE(fs::exists(installed("Launcher.jar").string() + ".part"));
}

// A link that drops while the patch comes costs only the rest of the patch:
// the same patch is resumed where it stopped, and the whole file is never
// asked for.
class PatchOverADroppingLink : public testing::Test, protected InstalledLoader {};

TEST_F(PatchOverADroppingLink, ThePatchIsResumedNotTheWholeFileFetched)
{
    TestServer server;
    makeGameContent(server.root(), 3000000);
    fs::copy_file(installLoader(configFor(server)), server.root() / "Loader.exe"); // the loader is current
    ASSERT_EQ(runLoader().status, 0) << log();

    const fs::path archive = server.root() / "java8-windows-x86-64.zip";
    TempDir scratch;
    fs::copy_file(archive, scratch.path() / "old.zip");
    writeFile(scratch.path() / "release", "Runtime of the Mirevault game client, second release.\n");
    runScript({"sh", "-c", "cd \"$1\" && zip -qX \"$2\" release", "sh", scratch.path().string(), archive.string()});
    const std::string patchName = "java8-windows-x86-64.zip.patches/" + sha256Hex(readFile(scratch.path() / "old.zip")) +
                                  "-" + sha256Hex(readFile(archive)) + ".zst";
    fs::create_directories(server.root() / "java8-windows-x86-64.zip.patches");
    runScript({"zstd", "-q", "--patch-from=" + (scratch.path() / "old.zip").string(), archive.string(), "-o",
               (server.root() / patchName).string()});
    const std::int64_t patchSize = static_cast<std::int64_t>(fs::file_size(server.root() / patchName));
    server.setFaults(R"({"/)" + patchName + R"(": {"drop_at": [)" + std::to_string(patchSize / 2) + "]}}");
    const std::int64_t wholeBefore = server.bytesSent("/java8-windows-x86-64.zip");

    ASSERT_EQ(runLoader().status, 0) << log();
    EXPECT_NE(log().find("  -> Connection trouble with '" + server.url("/" + patchName) + "'"), std::string::npos)
        << log();
    EXPECT_EQ(readFile(workDir() / "loader/java8-windows-x86-64/release"),
              "Runtime of the Mirevault game client, second release.\n");
    EXPECT_EQ(server.bytesSent("/java8-windows-x86-64.zip"), wholeBefore) << "the whole archive was fetched";
    // The half before the drop, then the rest: the patch once, not twice.
    EXPECT_EQ(server.bytesSent("/" + patchName), patchSize);
}

// A patch that never ends: the header of a zstd frame and then empty blocks
// (three bytes each, no output) for as long as the server sends, with an
// announced length past the file's size or with none. It is cut at the
// file's size, and the whole file is fetched.
enum class Endless { AnnouncedLonger, Unannounced };

class EndlessPatch : public testing::TestWithParam<Endless>, protected InstalledLoader {};

TEST_P(EndlessPatch, IsCutAtTheFilesSizeAndTheWholeFileFetched)
{
    TestServer server;
    makeGameContent(server.root(), 3000000);
    fs::copy_file(installLoader(configFor(server)), server.root() / "Loader.exe"); // the loader is current
    ASSERT_EQ(runLoader().status, 0) << log();

    const fs::path jar = server.root() / "Launcher.jar";
    const std::string oldDigest = sha256Hex(readFile(jar));
    TempDir scratch;
    writeFile(scratch.path() / "notes.txt", "second release\n");
    runScript({"sh", "-c", "cd \"$1\" && zip -qX \"$2\" notes.txt", "sh", scratch.path().string(), jar.string()});
    const std::string patchName = "Launcher.jar.patches/" + oldDigest + "-" + sha256Hex(readFile(jar)) + ".zst";
    // Magic number, a frame header with a 1 KiB window, no checksum; the
    // server's zero bytes that follow are empty raw blocks, none the last.
    writeFile(server.root() / patchName, std::string("\x28\xb5\x2f\xfd\x00\x00", 6));
    const std::string fault = GetParam() == Endless::AnnouncedLonger ? R"("announce": 107374182400)"
                                                                     : R"("no_length": true)";
    server.setFaults(R"({"/)" + patchName + R"(": {"endless": true, )" + fault + "}}");
    const std::string before = log();

    ASSERT_EQ(runLoader().status, 0) << log();
    const std::string run = log().substr(before.size());
    EXPECT_NE(run.find("  -> The patch '" + server.url("/" + patchName) + "' could not be used (it is longer than "
                       "the file's " + std::to_string(fs::file_size(jar)) + " bytes); downloading the whole file.\n"),
              std::string::npos)
        << run;
    EXPECT_EQ(readFile(workDir() / "loader/Launcher.jar"), readFile(jar));
    EXPECT_FALSE(fs::exists(workDir() / "loader/Launcher.jar.part"));
}

INSTANTIATE_TEST_SUITE_P(Patches, EndlessPatch, testing::Values(Endless::AnnouncedLonger, Endless::Unannounced),
                         [](const testing::TestParamInfo<Endless>& info) {
                             return info.param == Endless::AnnouncedLonger ? std::string("AnnouncedLonger")
                                                                           : std::string("Unannounced");
                         });

std::string caseName(const testing::TestParamInfo<Damage>& info)
{
    switch (info.param) {
    case Damage::None: return "AsMade";
    case Damage::Missing: return "Missing";
    case Damage::Cut: return "Cut";
    case Damage::Corrupt: return "Corrupt";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Patches, PatchedUpdate,
                         testing::Values(Damage::None, Damage::Missing, Damage::Cut, Damage::Corrupt), caseName);

} // namespace
