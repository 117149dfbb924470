// What the loader does with whatever stands at C:\Mirevault, decided from
// what a handle to it showed. Windows keeps the access lists that make
// these cases; the choice itself is plain data and is checked here.
#include <gtest/gtest.h>

#include "platform/work_folder_decision.h"

namespace {

using platform::Account;
using platform::AllowedEntry;
using platform::ContentStep;
using platform::FoundKind;
using platform::WorkFolderFinding;
using platform::WorkFolderStep;

// The three masks differ in the bits that matter to the list test below. kFullControl holds both
// 0x4 and 0x00040000, kModify holds 0x4 but not 0x00040000, and kReadExecute holds neither.
constexpr std::uint32_t kFullControl = 0x001f01ff;
constexpr std::uint32_t kReadExecute = 0x001200a9;
constexpr std::uint32_t kModify = 0x001301bf;

// The rows fill this by position, and so does the finding inside it. Three of the finding's five
// values are plain bools, so swapping two of them in the struct would still compile and would
// quietly change what a row means.
struct FolderCase {
    const char* what;
    WorkFolderFinding found;
    WorkFolderStep expected;
};

// For a folder on a file system that keeps lists, the owner is weighed first: an owner other than
// Administrators or SYSTEM means MoveAside, however good the list looks. With Administrators as
// owner, the list must be protected and closed to others to give Use; missing either one gives
// TakeOver. A file or a link is moved aside whatever its owner, and without lists the owner of a
// folder no longer counts.
TEST(WorkFolderDecision, EachThingAtTheNameGetsItsStep)
{
    constexpr Account kAdmins = Account::Administrators;
    constexpr Account kOwnSid = Account::RunningAccount;
    // kind, owner, list protected, others may change, lists kept
    const FolderCase cases[] = {
        {"absent", {FoundKind::Absent, Account::Unknown, false, true, true}, WorkFolderStep::Create},
        {"made by the loader", {FoundKind::Directory, kAdmins, true, false, true}, WorkFolderStep::Use},
        {"SYSTEM's, with the list", {FoundKind::Directory, Account::System, true, false, true}, WorkFolderStep::Use},
        {"an earlier release's, Administrators without the list", {FoundKind::Directory, kAdmins, false, true, true},
         WorkFolderStep::TakeOver},
        {"Administrators', protected, but users may write", {FoundKind::Directory, kAdmins, true, true, true},
         WorkFolderStep::TakeOver},
        {"Administrators', unprotected, nobody else may write", {FoundKind::Directory, kAdmins, false, false, true},
         WorkFolderStep::TakeOver},
        {"owned by a user", {FoundKind::Directory, Account::Other, false, true, true}, WorkFolderStep::MoveAside},
        {"owned by a user who copied the protected list", {FoundKind::Directory, Account::Other, true, false, true},
         WorkFolderStep::MoveAside},
        // The elevated loader's own account is the player's: a program
        // started without elevation made this folder first.
        {"owned by the running account, with the protected list", {FoundKind::Directory, kOwnSid, true, false, true},
         WorkFolderStep::MoveAside},
        {"owned by the running account, rights inherited from the drive",
         {FoundKind::Directory, kOwnSid, false, true, true}, WorkFolderStep::MoveAside},
        {"an owner that cannot be read", {FoundKind::Directory, Account::Unknown, true, false, true},
         WorkFolderStep::MoveAside},
        {"a junction", {FoundKind::ReparsePoint, Account::Other, false, true, true}, WorkFolderStep::MoveAside},
        {"a junction owned by the Administrators", {FoundKind::ReparsePoint, kAdmins, true, false, true},
         WorkFolderStep::MoveAside},
        {"a symbolic link", {FoundKind::ReparsePoint, kAdmins, false, true, true}, WorkFolderStep::MoveAside},
        {"a file at the name", {FoundKind::File, kAdmins, true, false, true}, WorkFolderStep::MoveAside},
        // Wine: every file reads as the running account's, with a list made
        // from its mode bits, whoever made it.
        {"a file system without lists, a folder", {FoundKind::Directory, kOwnSid, false, true, false},
         WorkFolderStep::Use},
        {"a file system without lists, a file", {FoundKind::File, kOwnSid, false, true, false},
         WorkFolderStep::MoveAside},
        {"a file system without lists, a link", {FoundKind::ReparsePoint, kOwnSid, false, false, false},
         WorkFolderStep::MoveAside},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // text tells which row it was.
    for (const FolderCase& c : cases)
        EXPECT_EQ(platform::decideWorkFolder(c.found), c.expected) << c.what;
}

// Inside the folder the kind alone picks the step; no owner or list is passed. A link is removed
// as an entry, so the walk does not reach what it points to.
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
    // False means that there is no list, which is not the same as a list without entries: the last
    // two rows both have an empty vector and expect opposite answers.
    bool present;
    std::vector<AllowedEntry> allowed;
    bool othersMayChange;
};

// One entry with a changing right is enough, wherever it stands. In the inherited case
// Account::Other comes first with kReadExecute and again with kModify, so a check that stopped at
// the first entry for an account would wrongly answer false. Full control for Administrators and
// SYSTEM does not count, while the running account does.
TEST(WorkFolderDecision, AListIsJudgedByWhatItLetsOthersDo)
{
    constexpr Account kAdmins = Account::Administrators;
    constexpr Account kSystem = Account::System;
    // The masks 0x4, 0x00040000 and 0x40000000 are single bits, and each must be enough alone. The
    // last is in none of the three constants above, so comparing with those would miss it.
    const ListCase cases[] = {
        {"the loader's own", true, {{kAdmins, kFullControl}, {kSystem, kFullControl}, {Account::Other, kReadExecute}},
         false},
        {"inherited from C:\\ (Authenticated Users may modify)",
         true,
         {{kAdmins, kFullControl}, {kSystem, kFullControl}, {Account::Other, kReadExecute}, {Account::Other, kModify}},
         true},
        {"the running account may modify (what its programs without elevation may too)",
         true,
         {{kAdmins, kFullControl}, {kSystem, kFullControl}, {Account::RunningAccount, kModify}},
         true},
        {"the running account may only read", true, {{kAdmins, kFullControl}, {Account::RunningAccount, kReadExecute}},
         false},
        {"a user may only add folders", true, {{kAdmins, kFullControl}, {Account::Other, 0x4}}, true},
        {"a user may change the list", true, {{kAdmins, kFullControl}, {Account::Other, 0x00040000}}, true},
        {"a user may write through a generic right", true, {{Account::Other, 0x40000000}}, true},
        {"no list at all: everyone may do anything", false, {}, true},
        {"an empty list: nobody may do anything", true, {}, false},
    };
    for (const ListCase& c : cases)
        EXPECT_EQ(platform::othersMayChange(c.present, c.allowed), c.othersMayChange) << c.what;
}

TEST(WorkFolderDecision, AFolderMovedAsideKeepsItsNameWithATag)
{
    // The closing backslash has to go before the tag is added. Left in place, it would give
    // C:\Mirevault\.moved-..., a name inside the folder that is to be moved.
    EXPECT_EQ(platform::asideName("C:\\Mirevault\\", "20261217-212158-1a2b3c4d"),
              "C:\\Mirevault.moved-20261217-212158-1a2b3c4d");
    // With no closing backslash nothing may be cut, or the last letter of the name would be lost.
    EXPECT_EQ(platform::asideName("C:\\Mirevault", "x"), "C:\\Mirevault.moved-x");
}

} // namespace
