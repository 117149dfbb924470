// Whether a file is held so that it cannot be replaced: as a running Java
// holds its jar (reading shared, deletion not), as a scanner holds a file
// for a moment, and as a program that shares everything does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/holder.h"
#include "platform/platform.h"
#include "support.h"

namespace {

HANDLE openShared(const std::string& path, DWORD sharing)
{
    return CreateFileW(widen(path).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
}

} // namespace

TEST(Holder, TellsAHoldThatOutlastsThePatienceFromOneThatPasses)
{
    const struct {
        const char* name;
        DWORD sharing;           // the holder's
        int releaseAfterMs;      // -1: held throughout
        bool held;
    } cases[] = {
        {"a running program's file: reading shared only", FILE_SHARE_READ, -1, true},
        {"writing shared, deletion not", FILE_SHARE_READ | FILE_SHARE_WRITE, -1, true},
        {"everything shared", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, -1, false},
        {"a scanner's look", FILE_SHARE_READ, 300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("Launcher.jar");
        writeFile(path, "jar");
        HANDLE held = openShared(path, c.sharing);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::thread release;
        if (c.releaseAfterMs >= 0)
            release = std::thread([held, &c] {
                Sleep(static_cast<DWORD>(c.releaseAfterMs));
                CloseHandle(held);
            });
        const auto started = std::chrono::steady_clock::now();
        std::optional<platform::FileHolder> holder = platform::findHolder(path);
        const auto took = std::chrono::steady_clock::now() - started;
        if (release.joinable())
            release.join();
        else
            CloseHandle(held);
        EXPECT_EQ(holder.has_value(), c.held);
        if (c.held) {
            // Waited out the patience first; the program's name is Windows'
            // to give (Wine's Restart Manager knows none).
            EXPECT_GE(took, platform::kHoldPatience);
            std::printf("holder named: '%s'\n", holder->program.c_str());
        }
        // Let go, the same file is free.
        EXPECT_FALSE(platform::findHolder(path));
    }
}

// A running program's own file and a DLL it loaded: no handle holds
// either, so only the file system's refusal to write them shows that they
// cannot be replaced (a runtime update while the game runs).
TEST(Holder, AProgramImageIsHeldThoughNoHandleIsOpen)
{
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        TempDir dir;
        const std::string program = dir.file("java.exe");
        const std::string library = dir.file("jvm.dll");
        const std::string ready = dir.file("ready");
        const std::string go = dir.file("go");
        copyFileTo(selfPath(), program);
        copyFileTo(selfPath(), library);
        for (const std::string& path : {program, library})
            ASSERT_TRUE(!readOnly || SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_READONLY));
        std::error_code err;
        const std::int64_t pid =
            platform::startProcess(program, {"--load-then-wait", library, ready, go}, platform::StartMode::Hidden, err);
        ASSERT_GT(pid, 0) << err.message();
        for (int i = 0; i < 1500 && !pathExists(ready); ++i)
            Sleep(20);
        ASSERT_TRUE(pathExists(ready));

        for (const std::string& path : {program, library}) {
            SCOPED_TRACE(path);
            std::optional<platform::FileHolder> holder = platform::findHolder(path);
            EXPECT_TRUE(holder);
            if (holder)
                std::printf("holder named: '%s'\n", holder->program.c_str());
            if (readOnly)
                continue;
            // What the check foresees: the replacement is refused.
            const std::string partial = path + ".part";
            writeFile(partial, "the next release");
            EXPECT_FALSE(platform::replaceFile(partial, path, err));
            EXPECT_EQ(readFile(path), readFile(selfPath()));
        }
        writeFile(go, "");
        EXPECT_EQ(waitForProcess(pid), std::optional<DWORD>(0));
        // The program ended, both are free.
        for (const std::string& path : {program, library})
            EXPECT_FALSE(platform::findHolder(path)) << path;
    }
}

TEST(Holder, AMissingFileIsNotHeld)
{
    TempDir dir;
    EXPECT_FALSE(platform::findHolder(dir.file("absent")));
}

TEST(Holder, FreeSpaceIsTheVolumes)
{
    TempDir dir;
    std::optional<std::int64_t> free = platform::freeSpace(dir.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0);
}
