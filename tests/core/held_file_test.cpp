// A runtime file the running game holds stops the extraction before its
// first move: the runtime stays whole, of the old release, nothing of the
// run is left beside it, and the next extraction installs the new one. The
// system's answer (Windows only) is stood in for by a query that names the
// held file; tests/windows/e2e/run holds files for real under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files/held_file.h"
#include "files/partial_name.h"
#include "files/unzip.h"
#include "temp_dir.h"
#include "update/disk_space.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;

// The two releases differ in every shared file. "release" has 11 bytes in both, so there only the
// content tells old from new, while "lib/modules" grows from 5000 to 7000 bytes.
const std::map<std::string, std::string> kOld = {
    {"bin/java.exe", "old java"}, {"lib/modules", std::string(5000, 'o')}, {"release", "old release"}};
const std::map<std::string, std::string> kNew = {{"bin/java.exe", "the new java"},
                                                 {"lib/modules", std::string(7000, 'n')},
                                                 {"release", "new release"},
                                                 {"lib/added", "only in the new release"}};

// Entries go in the map's order, sorted by name. The held-file cases rely on this: "bin/java.exe"
// comes first and "release" last.
std::string archiveOf(const fs::path& path, const std::map<std::string, std::string>& files)
{
    std::vector<ZipEntry> entries;
    for (const auto& [name, content] : files)
        entries.push_back({name, content});
    writeArchive(path.string(), entries);
    return path.string();
}

// Gives the tree in the same form as kOld and kNew, with relative paths and forward slashes, so a
// whole install is compared in one step. Files whose names start with a dot are left out, since
// they are no part of a release. Empty directories do not show either.
std::map<std::string, std::string> filesUnder(const fs::path& root)
{
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() != ".unpacked.json" &&
            !entry.path().filename().string().starts_with("."))
            found[fs::relative(entry.path(), root).generic_string()] = readFile(entry.path());
    return found;
}

HolderQuery holding(const std::string& held)
{
    // The path is captured by value because the returned query outlives the argument, which may be
    // a temporary. It is compared as plain text, so it must be spelled just as the extraction
    // spells its targets.
    return [held](const std::string& path) -> std::optional<platform::FileHolder> {
        if (path == held)
            return platform::FileHolder{"java.exe (PID 4242)"};
        return std::nullopt;
    };
}

TEST(HeldRuntime, AHeldFileStopsTheExtractionBeforeAnyMove)
{
    const struct {
        const char* held;
        bool stops;
    } cases[] = {
        {"bin/java.exe", true}, // the first target in archive order
        {"lib/modules", true},
        {"release", true}, // the last
        {"lib/added", false}, // not there yet: nothing to replace
    };
    // Each case starts from a fresh folder with the old release installed, so no case sees what
    // another left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        TempDir dir;
        const fs::path runtime = dir.path() / "runtime";
        // An empty result means the extraction went through; a value names the file that stopped
        // it.
        ASSERT_FALSE(unpackZip(archiveOf(dir.path() / "old.zip", kOld), runtime.string()));
        const std::string newer = archiveOf(dir.path() / "new.zip", kNew);
        // Built from the runtime path in the same way as the extraction's targets, or the query
        // would never match.
        const std::string heldPath = (runtime / c.held).string();

        testing::internal::CaptureStderr();
        std::optional<HeldFile> held = unpackZip(newer, runtime.string(), {}, holding(heldPath));
        testing::internal::GetCapturedStderr();
        // "lib/added" is not in the old release, so there is no file to replace and the extraction
        // completes even though the query would name that path as held.
        if (!c.stops) {
            EXPECT_FALSE(held);
            EXPECT_EQ(filesUnder(runtime), kNew);
            continue;
        }
        ASSERT_TRUE(held);
        EXPECT_EQ(held->path, heldPath);
        EXPECT_EQ(held->program, "java.exe (PID 4242)");
        // False because no file had been moved yet; true is for an update that stopped half-way
        // and is finished on the next start.
        EXPECT_FALSE(held->partly);
        // The case of "release" weighs most here: were each file checked just before its own move,
        // the two earlier ones would already be new by the time the last was found held.
        EXPECT_EQ(filesUnder(runtime), kOld);
        EXPECT_FALSE(fs::exists(runtime.string() + ".staging"));
        EXPECT_FALSE(fs::exists(runtime.string() + ".ahead"));

        // Let go: the next extraction installs the new release.
        ASSERT_FALSE(unpackZip(newer, runtime.string(), {}, holding({})));
        EXPECT_EQ(filesUnder(runtime), kNew);
    }
}

// The dialog is checked by the parts that matter and the log line as a whole. An empty program
// name turns into "another program", and partly changes the text to say that the next start
// finishes the update.
TEST(HeldRuntime, TheMessagesNameTheFileAndTheProgramWhenKnown)
{
    const struct {
        HeldFile held;
        std::vector<std::string> dialog;
        std::string log;
    } cases[] = {
        {{"C:\\Mirevault\\loader/Launcher.jar", "Java(TM) Platform SE binary (PID 12)", false},
         {"'C:\\Mirevault\\loader/Launcher.jar'", "программой Java(TM) Platform SE binary (PID 12)",
          "Закройте игру"},
         "  -> Error, 'C:\\Mirevault\\loader/Launcher.jar' file is held by Java(TM) Platform SE binary (PID 12) "
         "and cannot be replaced. Close the game and start the loader again."},
        {{"/x/lib/modules", "", false},
         {"'/x/lib/modules'", "другой программой", "Закройте игру"},
         "  -> Error, '/x/lib/modules' file is held by another program and cannot be replaced. Close the game "
         "and start the loader again."},
        {{"/x/lib/modules", "", true},
         {"'/x/lib/modules'", "при следующем запуске", "Закройте игру"},
         "  -> Error, '/x/lib/modules' file is held by another program; the update stopped half-way and is "
         "finished on the next start. Close the game and start the loader again."},
    };
    for (const auto& c : cases) {
        const std::string dialog = heldFileMessage(c.held);
        for (const std::string& part : c.dialog)
            EXPECT_NE(dialog.find(part), std::string::npos) << dialog << " lacks " << part;
        EXPECT_EQ(heldFileLogLine(c.held), c.log);
    }
}

TEST(DiskSpaceNeed, KeptPartsCountAsFetchedWithAMarginInProportion)
{
    TempDir dir;
    const std::string file = (dir.path() / "file.bin").string();
    // With this size, downloads plus margin would overflow a signed 64-bit number, so the total is
    // expected to stop at the maximum.
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    // The margin follows what is still to be fetched, not the full size: with 400 of 1000 bytes
    // kept it is worked out from 600. A part of 1500 bytes for a file of 1000 cannot be continued,
    // so the whole 1000 count again. For 160 MiB the proportional share is 10 MiB, a sixteenth.
    const struct {
        const char* name;
        std::int64_t part; // bytes kept beside the file; -1: none
        std::int64_t size;
        std::int64_t downloads;
        std::int64_t margin;
    } cases[] = {
        {"nothing kept", -1, 1000, 1000, kSpaceMarginFloor + 1000 / kSpaceMarginShare},
        {"a kept part", 400, 1000, 600, kSpaceMarginFloor + 600 / kSpaceMarginShare},
        {"a part longer than the file goes", 1500, 1000, 1000, kSpaceMarginFloor + 1000 / kSpaceMarginShare},
        {"a runtime of 160 MiB", -1, 160LL << 20, 160LL << 20, kSpaceMarginFloor + (10LL << 20)},
        {"a size beyond any disk", -1, kMost, kMost, kSpaceMarginFloor + kMost / kSpaceMarginShare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same file name, so a part left by the case before would be counted in
        // this one.
        fs::remove(partialName(file));
        if (c.part >= 0)
            writeFile(partialName(file), std::string(static_cast<std::size_t>(c.part), 'p'));
        SpaceNeed need = spaceNeeded({{file, c.size}});
        EXPECT_EQ(need.downloads, c.downloads);
        EXPECT_EQ(need.unpacked, 0);
        EXPECT_EQ(need.margin, c.margin);
        // The sum is worked out only for the ordinary sizes, which keeps the test's own arithmetic
        // from overflowing.
        EXPECT_EQ(need.total(), c.size == kMost ? kMost : c.downloads + c.margin);
    }
}

// An extraction needs room for the files it writes, at the sizes the
// archive's directory gives, less what was unpacked ahead and only moves.
TEST(DiskSpaceNeed, UnpackingCountsTheFilesWrittenLessThoseUnpackedAhead)
{
    std::vector<FileJob> writes(3);
    writes[0].size = 400LL << 20;
    writes[1].size = 1000;
    writes[2].size = 24;
    AheadEntries none;
    SpaceNeed need = unpackingNeed(writes, none);
    EXPECT_EQ(need.downloads, 0);
    // The two small files make up the 1024: 1000 + 24.
    EXPECT_EQ(need.unpacked, (400LL << 20) + 1024);
    EXPECT_EQ(need.margin, spaceMargin(need.unpacked));

    AheadEntries ahead;
    ahead[0].size = 1000;
    // 1000 bytes are already unpacked, which leaves 24 of the 1024 beside the 400 MiB.
    EXPECT_EQ(unpackingNeed(writes, ahead).unpacked, (400LL << 20) + 24);
    ahead[1].size = 500LL << 20;
    // Now 500 MiB + 1000 bytes lie ready against 400 MiB + 1024 to be written. The totals are set
    // against each other, not file by file, and the need stops at 0 instead of going negative.
    EXPECT_EQ(unpackingNeed(writes, ahead).unpacked, 0);
    // Even an extraction that writes nothing asks for the fixed part of the margin.
    EXPECT_EQ(unpackingNeed({}, none).total(), kSpaceMarginFloor);
}

} // namespace
