// The access list the loader gives the machine-wide work directory.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/directory_access.h"
#include "support.h"

namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

struct Entry {
    WELL_KNOWN_SID_TYPE who;
    ACCESS_MASK mask;
    BYTE flags;
    bool operator==(const Entry&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Entry& e)
    {
        return out << "{sid " << e.who << ", mask " << std::hex << e.mask << ", flags " << int(e.flags) << std::dec
                   << "}";
    }
};

constexpr ACCESS_MASK kReadExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Each passed on to files and folders made inside.
const std::vector<Entry> kDirectoryEntries = {
    {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS, kInherit},
    {WinLocalSystemSid, FILE_ALL_ACCESS, kInherit},
    {WinBuiltinUsersSid, kReadExecute, kInherit},
};

WELL_KNOWN_SID_TYPE knownSid(PSID sid)
{
    for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid, WinBuiltinUsersSid,
                                     WinAuthenticatedUserSid, WinWorldSid, WinCreatorOwnerSid})
        if (IsWellKnownSid(sid, type))
            return type;
    return WinNullSid;
}

// The allowed entries of a list; a denied or other entry fails the test.
std::vector<Entry> entriesOf(PACL acl)
{
    std::vector<Entry> entries;
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        EXPECT_TRUE(GetAce(acl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        entries.push_back({knownSid(&allowed->SidStart), allowed->Mask, allowed->Header.AceFlags});
    }
    return entries;
}

} // namespace

TEST(DirectoryAccess, TheListGrantsAdministratorsSystemAndReadingUsersOnly)
{
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        widen(platform::kProtectedDirectorySddl).c_str(), SDDL_REVISION_1, &raw, nullptr));
    LocalMemory descriptor(raw);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(raw, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_EQ(entriesOf(dacl), kDirectoryEntries);
    // Reading and running, never writing or deleting, for Users.
    EXPECT_EQ(kReadExecute & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER), 0u);
}

// Debian's Wine keeps no access lists (only the Unix mode bits it derives
// from the owner's and Everyone's entries), so the list cannot be read back
// here; these runs check that Windows' calls take the descriptor as built.
TEST(DirectoryAccess, NewAndExistingDirectoriesAreAccepted)
{
    TempDir dir;
    std::string machine = dir.file("Mirevault");
    platform::WorkFolderReport report;
    std::error_code err;
    ASSERT_TRUE(platform::protectMachineDirectory(machine, report, err)) << err.message();
    EXPECT_TRUE(attributesOf(machine) & FILE_ATTRIBUTE_DIRECTORY);
    writeFile(machine + "\\loader-log.txt", "log");
    // The next run finds it there.
    EXPECT_TRUE(platform::protectMachineDirectory(machine, report, err)) << err.message();
    EXPECT_EQ(readFile(machine + "\\loader-log.txt"), "log");
}

TEST(DirectoryAccess, AMissingParentIsAnError)
{
    TempDir dir;
    platform::WorkFolderReport report;
    std::error_code err;
    EXPECT_FALSE(platform::protectMachineDirectory(dir.file("absent\\Mirevault"), report, err));
    EXPECT_TRUE(err);
}
