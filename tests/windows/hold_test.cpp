// Files that another program holds for a moment, as a virus scanner or the
// search indexer does with what was just written or renamed: the loader's
// writes, replacements and removals wait for them, and say so once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "support.h"

namespace {

std::vector<std::string> holds;

void noteHold(const std::string& path, std::chrono::milliseconds, bool succeeded)
{
    holds.push_back(path + (succeeded ? ": went on" : ": gave up"));
}

// Opens the file as a scanner does: reading shared, writing and deleting not.
HANDLE holdLikeAScanner(const std::string& path)
{
    return CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

} // namespace

TEST(PassingHolds, AreWaitedForAndReportedOnce)
{
    platform::setHoldObserver(&noteHold);
    const struct {
        const char* name;
        std::function<bool(const TempDir&, std::error_code&)> operation;
        const char* after; // the target's content once it went through; empty: gone
    } cases[] = {
        {"replace", [](const TempDir& d, std::error_code& e) { return platform::replaceFile(d.file("new"), d.file("target"), e); }, "new"},
        {"remove", [](const TempDir& d, std::error_code& e) { return platform::removePath(d.file("target"), e); }, ""},
        {"write", [](const TempDir& d, std::error_code& e) {
             platform::File file = platform::File::open(d.file("target"), platform::OpenMode::WriteTruncate, 0666, e);
             return file.isOpen() && file.write("written", 7, e) && file.close(e);
         }, "written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("target"), "old");
        writeFile(dir.file("new"), "new");
        holds.clear();
        HANDLE held = holdLikeAScanner(dir.file("target"));
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::thread scanner([held] {
            Sleep(300); // a scanner's look at a new file
            CloseHandle(held);
        });
        std::error_code err;
        EXPECT_TRUE(c.operation(dir, err)) << err.message();
        scanner.join();
        if (std::string(c.after).empty())
            EXPECT_EQ(GetFileAttributesW(widen(dir.file("target")).c_str()), INVALID_FILE_ATTRIBUTES);
        else
            EXPECT_EQ(readFile(dir.file("target")), c.after);
        EXPECT_EQ(holds, std::vector<std::string>{dir.file("target") + ": went on"});
    }

    // A hold that outlasts the patience (a running game's) fails as before,
    // with its own error, once the patience has run out.
    TempDir dir;
    writeFile(dir.file("target"), "old");
    writeFile(dir.file("new"), "new");
    holds.clear();
    HANDLE held = holdLikeAScanner(dir.file("target"));
    const auto started = std::chrono::steady_clock::now();
    std::error_code err;
    EXPECT_FALSE(platform::replaceFile(dir.file("new"), dir.file("target"), err));
    EXPECT_GE(std::chrono::steady_clock::now() - started, platform::kHoldPatience);
    // Windows says either, depending on how the holder opened the file.
    EXPECT_TRUE(err.value() == ERROR_SHARING_VIOLATION || err.value() == ERROR_ACCESS_DENIED) << err.message();
    CloseHandle(held);
    EXPECT_EQ(readFile(dir.file("target")), "old");
    EXPECT_EQ(holds, std::vector<std::string>{dir.file("target") + ": gave up"});
    platform::setHoldObserver(nullptr);
}
