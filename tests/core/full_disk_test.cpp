#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <map>

#include "files/self_update.h"
#include "files/entry_writer.h"
#include "files/extraction_plan.h"
#include "files/player_failure.h"
#include "files/unzip.h"
#include "platform/directory.h"
#include "files/zip_archive.h"
#include "shown_failure.h"
#include "recording_panel.h"
#include "test_server.h"
#include "update/download.h"

namespace {

namespace fs = std::filesystem;
using testing::ExitedWithCode;

// A file system of its own, too small for what is written to it.
class FullDisk : public testing::Test {
protected:
    TempDir outside;
    TempDir disk;
    bool mounted = false;

    void SetUp() override
    {
        if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "mounting a small tmpfs was refused (" << std::strerror(errno)
                         << "); the full-disk cases need one";
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            ::umount2(disk.path().c_str(), MNT_DETACH);
    }

    static std::string big() { return std::string(1024 * 1024, 'b'); }
};

TEST_F(FullDisk, DownloadKeepsTheWorkingFile)
{
    TestServer server;
    server.serve("Launcher.jar", big());
    const std::string target = (disk.path() / "Launcher.jar").string();
    writeFile(target, "working launcher");

    // A full disk is the player's to put right: shown, not a silent exit.
    EXPECT_EXIT(endAfter([&] {
                    HttpClient client(testCaPem());
                    RecordingPanel panel;
                    downloadFile(panel, client, server.url("/Launcher.jar"), target, 0, "1.00", sha256Hex(big()));
                }),
                ExitedWithCode(kShownStatus), "No space left on device");
    EXPECT_EQ(readFile(target), "working launcher");
    EXPECT_FALSE(fs::exists(partialName(target))); // its space is given back
}

TEST_F(FullDisk, HandOverCopyKeepsTheRunnableLoader)
{
    const std::string source = (outside.path() / "MirevaultLoader-tmp").string();
    const std::string home = (disk.path() / "MirevaultLoader").string();
    writeFile(source, big());
    writeFile(home, "#!/bin/sh\n");
    ::chmod(home.c_str(), 0755);

    EXPECT_EXIT(copyFile(source, home), ExitedWithCode(1),
                "  -> Failed to copy file: " + partialName(home) + ": No space left on device");
    EXPECT_EQ(readFile(home), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(home).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(partialName(home))); // its space is given back
}

// Builds a zip of the given files with the system's zip tool.
std::string zipOf(const fs::path& dir, const std::string& name, const std::map<std::string, std::string>& files)
{
    const fs::path content = dir / (name + ".d");
    for (const auto& [file, data] : files)
        writeFile(content / file, data);
    const fs::path zip = dir / name;
    std::string command = "cd '" + content.string() + "' && zip -q -r '" + zip.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return zip.string();
}

// An upgrade that does not fit is refused up front, from the archive's own
// directory, and shown; every old file stays as it was.
TEST_F(FullDisk, UpgradeThatDoesNotFitKeepsTheInstall)
{
    std::map<std::string, std::string> v1, v2;
    for (int i = 0; i < 10; ++i) {
        v1["lib/f" + std::to_string(i)] = std::string(4096, 'a' + i);
        v2["lib/f" + std::to_string(i)] = std::string(40 * 1024, 'A' + i);
    }
    const std::string dest = (disk.path() / "runtime").string();
    unpackZip(zipOf(outside.path(), "v1.zip", v1), dest);

    EXPECT_EXIT(endAfter([&] { unpackZip(zipOf(outside.path(), "v2.zip", v2), dest); }),
                ExitedWithCode(kShownStatus), "  -> Error, not enough disk space for '" + dest + "'");
    for (const auto& [name, content] : v1)
        EXPECT_EQ(readFile(dest + "/" + name), content) << name;
    EXPECT_FALSE(fs::exists(dest + ".staging"));
}

// A disk that fills while the entries are written, on whichever thread
// meets it (a writer or a flusher): the failure reaches the caller as one
// the player can put right, once every thread has stopped, and nothing
// cut short is left.
TEST_F(FullDisk, WritesPastTheFreeSpaceAreShownFromAnyThread)
{
    std::map<std::string, std::string> files;
    for (int i = 0; i < 8; ++i)
        files["lib/f" + std::to_string(i)] = std::string(64 * 1024, 'a' + i);
    const std::string zip = zipOf(outside.path(), "big.zip", files);
    std::error_code err;
    platform::File zipFile = platform::File::open(zip, platform::OpenMode::Read, 0, err);
    ASSERT_TRUE(zipFile.isOpen()) << err.message();
    Archive archive = openArchive(zipFile);
    const std::string dest = (disk.path() / "runtime").string();
    ExtractionPlan plan = planExtraction(archive.get(), dest, {});
    fs::create_directories(disk.path() / "staging");
    platform::Directory staging = platform::Directory::open(disk.path().string(), "staging", err);
    ASSERT_TRUE(staging.isOpen()) << err.message();
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < plan.writes.size(); ++i) {
        plan.writes[i].staged = std::to_string(i);
        which.push_back(i);
    }

    testing::internal::CaptureStderr();
    std::string shown;
    try {
        writeEntries(archive.get(), staging, plan.writes, which);
    } catch (const PlayerFailure& failure) {
        shown = failure.what();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("на диске закончилось место"), std::string::npos) << shown;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    for (const auto& entry : fs::directory_iterator(disk.path() / "staging"))
        EXPECT_EQ(fs::file_size(entry.path()), 64u * 1024) << entry.path(); // whole, or gone
}

// The record only spares later runs a full check: a record that cannot be
// written is logged and the run goes on.
TEST_F(FullDisk, RecordThatCannotBeWrittenDoesNotStopTheRun)
{
    const std::string dest = (disk.path() / "runtime").string();
    const std::string zip = zipOf(outside.path(), "v1.zip", {{"bin/java", "java"}, {"lib/rt", "rt"}});
    unpackZip(zip, dest);
    fs::remove(dest + ".unpacked");
    // Fill what is left of the disk.
    {
        std::ofstream filler(disk.path() / "filler", std::ios::binary);
        std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            ;
    }
    testing::internal::CaptureStderr();
    unpackZip(zip, dest);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Could not write the extraction record '" + dest + ".unpacked'"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dest + ".unpacked.part"));
    EXPECT_EQ(readFile(dest + "/bin/java"), "java");
}

} // namespace
