// The real loader on a real X server (Xvfb) meeting failures the player can
// put right, or at least tell the administrators about: a runtime archive
// from the server that the extraction refuses, a disk filled by another
// program mid-run, a game folder the loader may not write. Each ends in the
// error dialog over the window, the failure's line in the log, and nothing
// of the new files in place; none ends with the window simply gone.
#include <gtest/gtest.h>

#include <functional>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
#include "small_volume.h"
#include "test_server.h"
#include "x_display.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kArchive = "java8-windows-x86-64.zip";

// Builds an archive with Python's zipfile; the script gets the path.
void pythonZip(const fs::path& path, const std::string& script)
{
    ProcessResult made = runProcess({"python3", "-c", "import os, sys, zipfile\n" + script, path.string()});
    ASSERT_EQ(made.status, 0) << made.err;
}

class ShownFailure : public testing::Test, protected InstalledLoader {
protected:
    TestServer server;
    XDisplay x;

    void SetUp() override
    {
        makeGameContent(server.root());
        fs::copy_file(installLoader(configFor(server)), server.root() / "Loader.exe"); // current at first
    }

    std::map<std::string, std::string> onScreen(std::map<std::string, std::string> extra = {}) const
    {
        std::map<std::string, std::string> env = environment();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["DISPLAY"] = x.name();
        for (auto& [name, value] : extra)
            env[name] = value;
        return env;
    }

    // Runs the loader on the screen until its log holds the line and the
    // dialog is up (then it is ended: the dialog waits for the player), or
    // until it ends. With a pause point, `atPause` runs while it is stopped
    // there. True when the dialog came up.
    bool runUntilDialog(const std::string& line, std::map<std::string, std::string> pauseAt = {},
                        const std::function<void()>& atPause = {})
    {
        if (!pauseAt.empty())
            pauseAt["LD_PRELOAD"] = MIREVAULT_PAUSE_SHIM;
        RunningProcess run({loader.string()}, onScreen(pauseAt), data.path() / "output");
        if (atPause) {
            EXPECT_TRUE(run.waitUntilStopped(120s)) << log();
            atPause();
            run.resume();
        }
        bool shown = false;
        const int status = run.wait(120s, [&] {
            shown = shown || (log().find(line) != std::string::npos && errorDialogShown(x));
            return shown;
        });
        EXPECT_TRUE(shown) << "exit status " << status << "\n" << log();
        EXPECT_NE(log().find(line), std::string::npos) << log();
        return shown;
    }
};

TEST_F(ShownFailure, ArchiveTheExtractionRefusesIsShown)
{
    const fs::path good = server.root() / "good.zip";
    writeArchive(good.string(), {{"bin/java", "#!/bin/sh\n"}, {"release", "Runtime\n"}});
    const std::string goodBytes = readFile(good);
    const fs::path slip = server.root() / "slip.zip";
    writeArchive(slip.string(), {{"release", "Runtime\n"}, {"../outside", "not for here\n"}});
    const fs::path runtime = workDir() / "loader" / "java8-windows-x86-64";
    const struct {
        const char* name;
        std::string archive;
        std::string line;
    } cases[] = {
        {"not a ZIP", std::string(2000, 'x'), "  -> Error opening zip archive: Not a zip archive"},
        {"data before the first header", std::string(1000, 'j') + goodBytes, "  -> Error opening zip archive: "},
        {"a name that leaves the folder", readFile(slip),
         "  -> Zip slip vulnerability detected: " + (workDir() / "loader" / "outside").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(workDir());
        server.serve(kArchive, c.archive); // its checksum announced with it
        runUntilDialog(c.line);
        EXPECT_EQ(log().find("Java app launched successfully."), std::string::npos);
        EXPECT_FALSE(fs::exists(runtime / "release"));
        EXPECT_FALSE(fs::exists(workDir() / "loader" / "outside"));
    }
}

// Another program fills the disk while the runtime is written: the write
// that fails is shown, and nothing of the new runtime takes its place.
TEST_F(ShownFailure, DiskFilledDuringTheExtractionIsShown)
{
    SmallVolume volume(workDir() / "loader", "8m");
    if (!volume.mounted())
        GTEST_SKIP() << "mounting a small tmpfs was refused (" << volume.error() << ")";
    // Data descriptors keep the unpacking ahead out of it: the extraction
    // writes the entry itself, in pieces.
    fs::remove(server.root() / kArchive);
    pythonZip(server.root() / kArchive,
              "with open(sys.argv[1], 'wb') as f:\n"
              "    class Stream:\n"
              "        def write(self, b): return f.write(b)\n"
              "        def flush(self): f.flush()\n"
              "    with zipfile.ZipFile(Stream(), 'w', zipfile.ZIP_STORED) as z:\n"
              "        z.writestr('release', 'Runtime\\n')\n"
              "        z.writestr('lib/modules', os.urandom(2 * 1024 * 1024))\n");
    const std::string staging = (workDir() / "loader" / "java8-windows-x86-64.staging").string();
    runUntilDialog("  -> Error writing file in zip: ", {{"MIREVAULT_PAUSE_AT_FILE", ".staging/1"}},
                   [&] { volume.fill(); });
    EXPECT_NE(log().find(": No space left on device"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(workDir() / "loader" / "java8-windows-x86-64" / "lib" / "modules"));
}

// The game folder turned read-only (a volume mounted so, or a folder that is
// not the player's) after an install whose runtime was then removed.
TEST_F(ShownFailure, FolderTheLoaderMayNotWriteIsShown)
{
    SmallVolume volume(workDir() / "loader", "8m");
    if (!volume.mounted())
        GTEST_SKIP() << "mounting a small tmpfs was refused (" << volume.error() << ")";
    ASSERT_EQ(runLoader().status, 0) << log();
    const fs::path runtime = workDir() / "loader" / "java8-windows-x86-64";
    fs::remove_all(runtime);
    fs::remove(runtime.string() + ".unpacked");
    ASSERT_EQ(volume.makeReadOnly(), "");
    const std::size_t before = log().size();
    runUntilDialog("  -> Error creating directory for file " + runtime.string() + ".staging: Read-only file system");
    EXPECT_EQ(log().find("Java app launched successfully.", before), std::string::npos);
}

// An archive whose directory says it unpacks to more than the volume has
// free (a 400 MiB entry of zeros in an archive of about 400 KiB) is refused
// before its first file is written; its download was small and fitted.
TEST_F(ShownFailure, ArchiveThatUnpacksPastTheFreeSpaceIsRefusedBeforeItsFirstFile)
{
    SmallVolume volume(workDir() / "loader", "100m");
    if (!volume.mounted())
        GTEST_SKIP() << "mounting a small tmpfs was refused (" << volume.error() << ")";
    fs::remove(server.root() / kArchive);
    pythonZip(server.root() / kArchive,
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    z.writestr('release', 'Runtime\\n')\n"
              "    with z.open('lib/modules', 'w') as f:\n"
              "        for _ in range(400): f.write(bytes(1 << 20))\n");
    ASSERT_LT(fs::file_size(server.root() / kArchive), 1u << 20);
    const fs::path runtime = workDir() / "loader" / "java8-windows-x86-64";
    runUntilDialog("  -> Error, not enough disk space for '" + runtime.string() + "'");
    EXPECT_NE(log().find("unpacking 400.00 MB"), std::string::npos) << log();
    EXPECT_NE(log().find("successfully downloaded!"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(runtime));
    EXPECT_FALSE(fs::exists(runtime.string() + ".staging"));
}

} // namespace
