// The real loader unpacking an upgrade while another program of the
// player's works against it: the folder its files are written to swapped
// for a link mid-extraction, an installed file given a second name outside.
// Nothing outside the work folder may change, and the runtime installed is
// wholly the archive's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <thread>

#include "distribution.h"
#include "process.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kArchive = "java8-windows-x86-64.zip";

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Every regular file below root, by its path under root, with its bytes.
std::map<std::string, std::string> treeOf(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            tree[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    return tree;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class HostileExtraction : public testing::Test {
protected:
    DistributionServer server;
    TempDir install;
    TempDir data;
    TempDir outside;
    fs::path loader;

    fs::path work() const { return data.path() / "Mirevault"; }
    fs::path runtime() const { return work() / "loader" / "java8-windows-x86-64"; }
    fs::path record() const { return data.path() / "launch"; }
    std::string log() const { return readFile(work() / "loader-log.txt"); }

    void SetUp() override
    {
        makeGameContent(server.root());
        loader = buildLoaderVariant(configFor(server), install.path() / "variant");
        fs::copy_file(loader, server.root() / "Loader.exe"); // the loader is current
        server.reload();
    }

    std::unique_ptr<RunningProcess> start(const std::map<std::string, std::string>& pause = {})
    {
        std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.path().string()},
                                                  {"QT_QPA_PLATFORM", "offscreen"},
                                                  {"MIREVAULT_LAUNCH_RECORD", record().string()},
                                                  {"MIREVAULT_LAUNCHER_NO_WINDOW", "1"}};
        if (!pause.empty()) {
            env.insert(pause.begin(), pause.end());
            env["LD_PRELOAD"] = MIREVAULT_PAUSE_SHIM;
        }
        return std::make_unique<RunningProcess>(std::vector<std::string>{loader.string()}, env,
                                                data.path() / "output");
    }

    // The run must launch the game and show no error (a dialog would wait
    // for the player: the run is ended there).
    void finish(RunningProcess& run)
    {
        const std::size_t before = log().size();
        auto errorShown = [&] { return log().find("  -> Error", before) != std::string::npos; };
        int status = run.wait(180s, errorShown);
        EXPECT_FALSE(errorShown()) << log();
        EXPECT_EQ(status, 0) << log();
        EXPECT_NE(log().find("Java app launched successfully.\n", before), std::string::npos) << log();
        if (status == 0) {
            EXPECT_TRUE(waitUntil([&] { return fs::exists(record()); }, 60s)) << log();
        }
        fs::remove(record());
    }

    void expectNothingOutside()
    {
        EXPECT_TRUE(fs::is_empty(outside.path())) << "the loader wrote outside its folder\n" << log();
    }
};

TEST_F(HostileExtraction, TheStagingFolderSwappedForALinkMidExtractionSendsNothingOutside)
{
    { // the release the player has
        std::unique_ptr<RunningProcess> first = start();
        finish(*first);
    }
    // The upgrade: a runtime of many new files, its archive already on the
    // player's machine (a run fetched it and stopped before unpacking), so
    // the extraction writes every file itself. The largest comes first: it
    // is the first written, and the rest are written after it.
    std::vector<ZipEntry> entries = {
        {"lib/modules", randomBytes(2 * 1024 * 1024, 1), ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE},
        {"bin/java", readFile(runtime() / "bin" / "java"), ZIP_OPSYS_UNIX, 0100755u << 16},
        {"release", "Runtime of the Mirevault game client, second release.\n"},
    };
    for (int i = 0; i < 40; ++i)
        entries.push_back({"lib/part-" + std::to_string(i), randomBytes(1000 + 100 * i, 100 + i)});
    writeArchive((server.root() / kArchive).string(), entries);
    fs::copy_file(server.root() / kArchive, work() / "loader" / kArchive, fs::copy_options::overwrite_existing);
    server.reload();

    // Stopped right after its first write into the first staged file; then
    // the staging folder is moved aside and its name made a link outside.
    const fs::path staging = runtime().string() + ".staging";
    std::unique_ptr<RunningProcess> upgrade = start({{"MIREVAULT_PAUSE_AT_FILE", ".staging/0"}});
    ASSERT_TRUE(upgrade->waitUntilStopped(120s)) << log();
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(staging))) << log();
    fs::rename(staging, runtime().string() + ".staging-moved");
    fs::create_directory_symlink(outside.path(), staging);
    upgrade->resume();
    finish(*upgrade);

    expectNothingOutside();
    std::map<std::string, std::string> expected;
    for (const ZipEntry& entry : entries)
        expected[entry.name] = entry.content;
    EXPECT_TRUE(treeOf(runtime()) == expected) << "the installed runtime is not the upgrade's\n" << log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << "the link at the staging name stayed";
}

TEST_F(HostileExtraction, AnInstalledFileWithASecondNameOutsideIsReplacedNotChanged)
{
    {
        std::unique_ptr<RunningProcess> first = start();
        finish(*first);
    }
    // bin/java made a second name of a file outside with the same bytes and
    // other permissions; the record that vouched for it is gone.
    const fs::path java = runtime() / "bin" / "java";
    const fs::path twin = outside.path() / "java";
    const std::string bytes = readFile(java);
    writeFile(twin, bytes);
    fs::permissions(twin, fs::perms(0644));
    fs::remove(java);
    fs::create_hard_link(twin, java);
    fs::remove(runtime().string() + ".unpacked");

    std::unique_ptr<RunningProcess> again = start();
    finish(*again);

    struct stat outsideFile {};
    struct stat installed {};
    ASSERT_EQ(::stat(twin.c_str(), &outsideFile), 0);
    ASSERT_EQ(::lstat(java.c_str(), &installed), 0);
    EXPECT_EQ(outsideFile.st_mode & 07777, 0644u) << "the file outside was changed through its second name";
    EXPECT_EQ(readFile(twin), bytes);
    EXPECT_EQ(outsideFile.st_nlink, 1u);
    EXPECT_NE(installed.st_ino, outsideFile.st_ino);
    EXPECT_EQ(installed.st_nlink, 1u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(installed.st_mode & 0777, 0755u & ~mask);
    EXPECT_EQ(readFile(java), bytes);
}

} // namespace
