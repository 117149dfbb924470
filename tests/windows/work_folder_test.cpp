// What stands at the work folder's name, made with the real calls Wine
// has: nothing, a file, a folder with contents, a file another program
// holds. (Wine keeps no access lists and makes no junctions from Win32;
// the e2e run plants a Linux symbolic link, which Wine shows as a reparse
// point, and tests/core holds the decision's table.)
#include <gtest/gtest.h>

#include <functional>

#include "platform/directory_access.h"
#include "support.h"

namespace {

struct Planted {
    const char* what;
    std::function<void(const std::string& path)> plant;
    const char* movedAs; // nullptr: nothing moved aside
    std::vector<std::pair<std::string, std::string>> keptInside; // relative path, content
};

// What was moved aside next to `path`, by the names the report gives.
std::vector<std::string> asideNames(const platform::WorkFolderReport& report)
{
    std::vector<std::string> names;
    for (const auto& moved : report.movedAside)
        names.push_back(moved.to);
    return names;
}

TEST(WorkFolder, WhatStandsAtTheNameEndsAsAFolderOfItsOwn)
{
    const Planted cases[] = {
        {"nothing", [](const std::string&) {}, nullptr, {}},
        {"a file", [](const std::string& path) { writeFile(path, "planted"); }, "a file", {}},
        {"a folder with contents",
         [](const std::string& path) {
             makeDirectory(path);
             makeDirectory(path + "\\loader");
             makeDirectory(path + "\\loader\\deep");
             writeFile(path + "\\loader-log.txt", "log");
             writeFile(path + "\\loader\\deep\\java.exe", "runtime");
         },
         nullptr,
         {{"loader-log.txt", "log"}, {"loader\\deep\\java.exe", "runtime"}}},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string machine = dir.file("Mirevault");
        c.plant(machine);
        platform::WorkFolderReport report;
        std::error_code err;
        ASSERT_TRUE(platform::protectMachineDirectory(machine + "\\", report, err)) << err.message();
        DWORD attributes = attributesOf(machine);
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_FALSE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        for (const auto& [name, content] : c.keptInside)
            EXPECT_EQ(readFile(machine + "\\" + name), content);
        // The file that asked whether owners are kept (Wine keeps none,
        // so a folder is asked about there) is gone with its handle.
        WIN32_FIND_DATAW probe{};
        HANDLE found = FindFirstFileW(widen(machine + ".probe-*").c_str(), &probe);
        EXPECT_EQ(found, INVALID_HANDLE_VALUE) << narrow(probe.cFileName);
        if (found != INVALID_HANDLE_VALUE)
            FindClose(found);
        if (c.movedAs == nullptr) {
            EXPECT_TRUE(report.movedAside.empty());
            continue;
        }
        ASSERT_EQ(report.movedAside.size(), 1u);
        EXPECT_EQ(report.movedAside[0].from, machine);
        EXPECT_EQ(report.movedAside[0].what, c.movedAs);
        // Beside it, under a name of its own, whole.
        const std::string& aside = report.movedAside[0].to;
        EXPECT_EQ(aside.rfind(machine + ".moved-", 0), 0u) << aside;
        EXPECT_EQ(readFile(aside), "planted");
        // The next run finds its own folder and leaves it alone.
        platform::WorkFolderReport again;
        ASSERT_TRUE(platform::protectMachineDirectory(machine, again, err)) << err.message();
        EXPECT_TRUE(again.movedAside.empty()) << asideNames(again).front();
    }
}

TEST(WorkFolder, AFileThatCannotBeMovedAsideIsAFailureAndStaysWhole)
{
    TempDir dir;
    const std::string machine = dir.file("Mirevault");
    writeFile(machine, "planted");
    // Held without delete sharing, as a user's program can hold it.
    UniqueHandle held(CreateFileW(widen(machine).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
    platform::WorkFolderReport report;
    std::error_code err;
    EXPECT_FALSE(platform::protectMachineDirectory(machine, report, err));
    EXPECT_TRUE(err);
    EXPECT_TRUE(report.movedAside.empty());
    EXPECT_EQ(readFile(machine), "planted");
}

} // namespace
