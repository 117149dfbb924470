// What the loader does with whatever stands at C:\Mirevault, decided from
// what a handle to it showed. Windows keeps the access lists that make
// these cases; the choice itself is plain data and is checked here.
#include <gtest/gtest.h>

#include "platform/work_folder_decision.h"

namespace {

using platform::AllowedEntry;
using platform::ContentStep;
using platform::FoundKind;
using platform::WorkFolderFinding;
using platform::WorkFolderStep;

constexpr std::uint32_t kFullControl = 0x001f01ff;
constexpr std::uint32_t kReadExecute = 0x001200a9;
constexpr std::uint32_t kModify = 0x001301bf;

struct FolderCase {
    const char* what;
    WorkFolderFinding found;
    WorkFolderStep expected;
};

TEST(WorkFolderDecision, EachThingAtTheNameGetsItsStep)
{
    // kind, owner trusted, list protected, others may change, lists kept
    const FolderCase cases[] = {
        {"absent", {FoundKind::Absent, false, false, true, true}, WorkFolderStep::Create},
        {"made by the loader", {FoundKind::Directory, true, true, false, true}, WorkFolderStep::Use},
        {"an earlier release's, Administrators without the list", {FoundKind::Directory, true, false, true, true},
         WorkFolderStep::TakeOver},
        {"Administrators', protected, but users may write", {FoundKind::Directory, true, true, true, true},
         WorkFolderStep::TakeOver},
        {"Administrators', unprotected, nobody else may write", {FoundKind::Directory, true, false, false, true},
         WorkFolderStep::TakeOver},
        {"owned by a user", {FoundKind::Directory, false, false, true, true}, WorkFolderStep::MoveAside},
        {"owned by a user who copied the protected list", {FoundKind::Directory, false, true, false, true},
         WorkFolderStep::MoveAside},
        {"a junction", {FoundKind::ReparsePoint, false, false, true, true}, WorkFolderStep::MoveAside},
        {"a junction owned by the Administrators", {FoundKind::ReparsePoint, true, true, false, true},
         WorkFolderStep::MoveAside},
        {"a symbolic link", {FoundKind::ReparsePoint, true, false, true, true}, WorkFolderStep::MoveAside},
        {"a file at the name", {FoundKind::File, true, true, false, true}, WorkFolderStep::MoveAside},
        {"a file system without lists, the loader's own folder", {FoundKind::Directory, true, false, false, false},
         WorkFolderStep::Use},
        {"a file system without lists, open to others", {FoundKind::Directory, true, false, true, false},
         WorkFolderStep::TakeOver},
        {"a file system without lists, a link", {FoundKind::ReparsePoint, true, false, false, false},
         WorkFolderStep::MoveAside},
    };
    for (const FolderCase& c : cases)
        EXPECT_EQ(platform::decideWorkFolder(c.found), c.expected) << c.what;
}

TEST(WorkFolderDecision, InsideATakenOverFolderLinksGoAndNothingIsFollowed)
{
    const std::pair<FoundKind, ContentStep> cases[] = {
        {FoundKind::ReparsePoint, ContentStep::Remove}, // a junction deeper inside
        {FoundKind::Directory, ContentStep::TakeOverAndWalk},
        {FoundKind::File, ContentStep::TakeOver},
        {FoundKind::Absent, ContentStep::Skip},
    };
    for (const auto& [kind, expected] : cases)
        EXPECT_EQ(platform::decideContentEntry(kind), expected) << static_cast<int>(kind);
}

struct ListCase {
    const char* what;
    bool present;
    std::vector<AllowedEntry> allowed;
    bool othersMayChange;
};

TEST(WorkFolderDecision, AListIsJudgedByWhatItLetsOthersDo)
{
    const ListCase cases[] = {
        {"the loader's own", true, {{true, kFullControl}, {true, kFullControl}, {false, kReadExecute}}, false},
        {"inherited from C:\\ (Authenticated Users may modify)",
         true,
         {{true, kFullControl}, {true, kFullControl}, {false, kReadExecute}, {false, kModify}},
         true},
        {"a user may only add folders", true, {{true, kFullControl}, {false, 0x4}}, true},
        {"a user may change the list", true, {{true, kFullControl}, {false, 0x00040000}}, true},
        {"a user may write through a generic right", true, {{false, 0x40000000}}, true},
        {"no list at all: everyone may do anything", false, {}, true},
        {"an empty list: nobody may do anything", true, {}, false},
    };
    for (const ListCase& c : cases)
        EXPECT_EQ(platform::othersMayChange(c.present, c.allowed), c.othersMayChange) << c.what;
}

TEST(WorkFolderDecision, AFolderMovedAsideKeepsItsNameWithATag)
{
    EXPECT_EQ(platform::asideName("C:\\Mirevault\\", "20261217-212158-1a2b3c4d"),
              "C:\\Mirevault.moved-20261217-212158-1a2b3c4d");
    EXPECT_EQ(platform::asideName("C:\\Mirevault", "x"), "C:\\Mirevault.moved-x");
}

} // namespace
