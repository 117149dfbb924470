#include "platform/directory_access.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/win32_internal.h"
#include "platform/work_folder_decision.h"

#ifndef ERROR_REPARSE_POINT_ENCOUNTERED
#define ERROR_REPARSE_POINT_ENCOUNTERED 4395L
#endif

namespace platform {
namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The work folder itself: owned by the Administrators, the protected list.
const std::string kFolderSddl = std::string("O:BA") + kProtectedDirectorySddl;
// What it holds gets exactly what the folder passes on.
constexpr const char* kInnerFolderSddl = "O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)";
constexpr const char* kInnerFileSddl = "O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)";
// The file that asks whether owners and lists are kept.
constexpr const char* kProbeSddl = "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)";

// What judging and taking over need: reading and setting owner and list,
// and listing. None of it is refused for a program that holds the folder
// open (a console whose current folder it is); renaming asks for more.
constexpr DWORD kJudgeAccess =
    READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;
// Never through a link; folders too.
constexpr DWORD kEntryFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder walked inside stays where it is while held, so a link is
// removed by a name that still leads through it.
constexpr DWORD kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;

LocalMemory descriptorFrom(const std::string& sddl, DWORD& code)
{
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win32Widen(sddl).c_str(), SDDL_REVISION_1, &raw,
                                                              nullptr))
        code = GetLastError();
    return LocalMemory(raw);
}

bool isNotFound(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Names the account a SID stands for.
class Accounts {
public:
    Accounts() : running_(win32TokenUser()) {}
    Account of(PSID sid) const
    {
        if (sid == nullptr || !IsValidSid(sid))
            return Account::Unknown;
        if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
            return Account::Administrators;
        if (IsWellKnownSid(sid, WinLocalSystemSid))
            return Account::System;
        if (!running_.empty() && EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(running_.data())->User.Sid))
            return Account::RunningAccount;
        return Account::Other;
    }

private:
    std::vector<unsigned char> running_;
};

FoundKind kindOf(DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return FoundKind::ReparsePoint;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FoundKind::Directory : FoundKind::File;
}

// Owner and list, read through the handle.
void readAccess(HANDLE handle, const Accounts& accounts, WorkFolderFinding& found)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS)
        return; // unreadable: not known to be ours
    LocalMemory descriptor(raw);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(raw, &control, &revision))
        return;
    found.owner = accounts.of(owner);
    found.listProtected = (control & SE_DACL_PROTECTED) != 0;
    std::vector<AllowedEntry> allowed;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            allowed.push_back({accounts.of(&entry->SidStart), entry->Mask});
        } else if (header->AceType != ACCESS_DENIED_ACE_TYPE) {
            allowed.push_back({Account::Other, kChangeRights}); // a kind not read here: counted as the worst
        }
    }
    found.othersMayChange = platform::othersMayChange(dacl != nullptr, allowed);
}

struct Inspection {
    WorkFolderFinding found;
    UniqueHandle handle;
    // False where the open went through a link although told not to (Wine
    // does so with a Linux symbolic link).
    bool handleIsEntry = true;
};

Inspection inspect(const std::wstring& path, const Accounts& accounts, DWORD& code)
{
    Inspection seen;
    // The entry's own attributes; this query does not follow a link.
    DWORD byName = GetFileAttributesW(path.c_str());
    if (byName == INVALID_FILE_ATTRIBUTES) {
        if (!isNotFound(GetLastError()))
            code = GetLastError();
        return seen;
    }
    HANDLE raw = CreateFileW(path.c_str(), kJudgeAccess, kShareAll, nullptr, OPEN_EXISTING, kEntryFlags, nullptr);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        // Someone else's, closed to the Administrators: the drive's list
        // still lets them rename it, which is all it will get.
        raw = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                          OPEN_EXISTING, kEntryFlags, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        DWORD failure = GetLastError();
        if (isNotFound(failure))
            return seen; // gone meanwhile: the next round makes it
        code = failure;
        return seen;
    }
    seen.handle.reset(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(raw, &info)) {
        code = GetLastError();
        return seen;
    }
    seen.handleIsEntry = (byName & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
                         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Either view showing a link makes it one.
    seen.found.kind = kindOf(info.dwFileAttributes | (byName & FILE_ATTRIBUTE_REPARSE_POINT));
    if (seen.found.kind == FoundKind::Directory && GetFileType(raw) != FILE_TYPE_DISK)
        seen.found.kind = FoundKind::File;
    readAccess(raw, accounts, seen.found);
    return seen;
}

bool createProtected(const std::wstring& path, DWORD& code)
{
    LocalMemory descriptor = descriptorFrom(kFolderSddl, code);
    if (!descriptor)
        return false;
    // The folder exists with its list from the start: nothing a user could
    // make inside in the meantime, nothing inherited from the drive.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    if (CreateDirectoryW(path.c_str(), &attributes))
        return true;
    // Something came to stand there meanwhile: the next round judges it.
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        code = GetLastError();
    return false;
}

std::string asideStamp()
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    unsigned int tag = 0;
    if (!RtlGenRandom(&tag, sizeof tag))
        tag = static_cast<unsigned int>(GetTickCount64() ^ (GetCurrentProcessId() << 16));
    char text[40];
    std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u-%08x", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, tag);
    return text;
}

// Renames the entry held by `seen` to target, where nothing may stand.
bool renameEntry(const Inspection& seen, const std::wstring& target, DWORD& code)
{
    if (!seen.handleIsEntry) {
        // Where an open goes through a link although told not to (Wine,
        // with a Linux symbolic link), renames do too: renaming by name
        // would move what the link names. Refusing is all that is safe.
        code = ERROR_REPARSE_POINT_ENCOUNTERED;
        return false;
    }
    // The very entry judged, opened again through its handle with the right
    // to rename it; refused while another program holds it unshared.
    UniqueHandle renamer(ReOpenFile(seen.handle.get(), DELETE | SYNCHRONIZE, kShareAll, kEntryFlags));
    if (renamer.get() == INVALID_HANDLE_VALUE) {
        renamer.release();
        code = GetLastError();
        return false;
    }
    if (win32RenameHandle(renamer.get(), target))
        return true;
    code = GetLastError();
    return false;
}

struct Listed {
    std::wstring name;
    LARGE_INTEGER id;
    DWORD attributes;
};

// The folder's entries, read whole through its handle before any changes.
bool listEntries(HANDLE folder, std::vector<Listed>& entries, DWORD& code)
{
    alignas(8) unsigned char buffer[16 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
            if (GetLastError() == ERROR_NO_MORE_FILES)
                return true;
            code = GetLastError();
            return false;
        }
        kind = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0;;) {
            auto* info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                entries.push_back({std::move(name), info->FileId, info->FileAttributes});
            if (info->NextEntryOffset == 0)
                break;
            offset += info->NextEntryOffset;
        }
    }
}

bool setOwnerAndList(HANDLE handle, PSECURITY_DESCRIPTOR descriptor, DWORD& code)
{
    // Exactly this object: no propagation that walks by name.
    if (SetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor))
        return true;
    code = GetLastError();
    return false;
}

struct InnerDescriptors {
    LocalMemory folder;
    LocalMemory file;
};

// Everything the folder holds: each entry opened by its identity from the
// listing (never by a path that could lead through a link), judged through
// that handle, and given the Administrators as owner and what the folder
// passes on. Links are removed themselves.
bool takeOverContents(HANDLE folder, const std::wstring& path, const InnerDescriptors& inner, DWORD& code)
{
    std::vector<Listed> entries;
    if (!listEntries(folder, entries, code))
        return false;
    for (const Listed& entry : entries) {
        const std::wstring entryPath = path + L"\\" + entry.name;
        FILE_ID_DESCRIPTOR id{};
        id.dwSize = sizeof id;
        id.Type = FileIdType;
        id.FileId = entry.id;
        FoundKind kind = kindOf(entry.attributes);
        const bool listed = kind == FoundKind::Directory;
        UniqueHandle handle(OpenFileById(folder, &id, listed ? kJudgeAccess : kJudgeAccess & ~FILE_LIST_DIRECTORY,
                                         listed ? kShareHeld : kShareAll, nullptr, kEntryFlags));
        if (handle.get() == INVALID_HANDLE_VALUE) {
            handle.release();
            if (isNotFound(GetLastError()) || GetLastError() == ERROR_INVALID_PARAMETER)
                kind = FoundKind::Absent;
            else if (kind != FoundKind::ReparsePoint) {
                code = GetLastError();
                return false;
            }
        } else {
            BY_HANDLE_FILE_INFORMATION info{};
            if (!GetFileInformationByHandle(handle.get(), &info)) {
                code = GetLastError();
                return false;
            }
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                kind = FoundKind::ReparsePoint;
            } else if (kind == FoundKind::ReparsePoint) {
                // A link the open went through (Wine): removing it by name
                // would remove what it names there as well.
                code = ERROR_REPARSE_POINT_ENCOUNTERED;
                return false;
            }
        }
        switch (decideContentEntry(kind)) {
        case ContentStep::Skip: break;
        case ContentStep::Remove: {
            // By its name inside the held folder: these calls take the
            // link itself. Not through the handle: where an open follows a
            // link anyway (Wine), that would remove what it names.
            handle.reset();
            const bool directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (!(directory ? RemoveDirectoryW(entryPath.c_str()) : DeleteFileW(entryPath.c_str())) &&
                !isNotFound(GetLastError())) {
                code = GetLastError();
                return false;
            }
            break;
        }
        case ContentStep::TakeOver:
            if (!setOwnerAndList(handle.get(), inner.file.get(), code))
                return false;
            break;
        case ContentStep::TakeOverAndWalk:
            if (!setOwnerAndList(handle.get(), inner.folder.get(), code) ||
                !takeOverContents(handle.get(), entryPath, inner, code))
                return false;
            break;
        }
    }
    return true;
}

// Owner and protected list for the folder held, then all it holds.
bool takeOver(HANDLE folder, const std::wstring& path, DWORD& code)
{
    LocalMemory own = descriptorFrom(kFolderSddl, code);
    InnerDescriptors inner{descriptorFrom(kInnerFolderSddl, code), descriptorFrom(kInnerFileSddl, code)};
    if (!own || !inner.folder || !inner.file)
        return false;
    // The folder first: from then on nobody else can add to it.
    if (!setOwnerAndList(folder, own.get(), code))
        return false;
    return takeOverContents(folder, path, inner, code);
}

// Whether the file system keeps the owner and list a file is made with,
// asked of a file made beside the folder for the question alone and gone
// when its handle closes, so nothing found at the name can sway the
// answer. Wine keeps neither: every file reads as the running account's,
// with a list made from its mode bits. Where the question cannot be asked,
// the answer is the strict one.
bool listsKeptBeside(const std::string& folder, const Accounts& accounts)
{
    DWORD code = ERROR_SUCCESS;
    LocalMemory descriptor = descriptorFrom(kProbeSddl, code);
    if (!descriptor)
        return true;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    const std::wstring probe = win32Widen(folder + ".probe-" + asideStamp());
    UniqueHandle handle(CreateFileW(probe.c_str(), READ_CONTROL | DELETE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        handle.release();
        return true;
    }
    WorkFolderFinding found;
    readAccess(handle.get(), accounts, found);
    return found.owner == Account::Administrators && found.listProtected;
}

const char* describe(const WorkFolderFinding& found)
{
    switch (found.kind) {
    case FoundKind::ReparsePoint: return "a link";
    case FoundKind::File: return "a file";
    default:
        return found.owner == Account::RunningAccount ? "a folder made without administrator rights"
                                                      : "another account's folder";
    }
}

} // namespace

bool protectMachineDirectory(const std::string& path, WorkFolderReport& report, std::error_code& err)
{
    err.clear();
    std::string trimmed = path;
    while (trimmed.size() > 3 && (trimmed.back() == '\\' || trimmed.back() == '/'))
        trimmed.pop_back();
    const std::wstring wide = win32Widen(trimmed);
    const Accounts accounts;
    // Asked once, and only where the answer matters: a folder whose owner
    // is not trusted is used as it is only where nothing keeps owners.
    std::optional<bool> listsKept;
    for (int round = 0; round < kWorkFolderRounds; ++round) {
        DWORD code = ERROR_SUCCESS;
        Inspection seen = inspect(wide, accounts, code);
        if (code != ERROR_SUCCESS) {
            err = win32Error(code);
            return false;
        }
        if (!listsKept && seen.found.kind == FoundKind::Directory && !isTrusted(seen.found.owner))
            listsKept = listsKeptBeside(trimmed, accounts);
        seen.found.listsKept = listsKept.value_or(true);
        switch (decideWorkFolder(seen.found)) {
        case WorkFolderStep::Use: return true;
        case WorkFolderStep::Create:
            seen.handle.reset();
            createProtected(wide, code);
            break;
        case WorkFolderStep::TakeOver:
            if (takeOver(seen.handle.get(), wide, code)) {
                report.tookOver = true;
            } else if (code == ERROR_ACCESS_DENIED) {
                // Something inside is closed to the Administrators: the
                // whole folder goes aside instead.
                const std::string aside = asideName(trimmed, asideStamp());
                DWORD renameCode = ERROR_SUCCESS;
                if (renameEntry(seen, win32Widen(aside), renameCode)) {
                    report.movedAside.push_back(
                        {trimmed, aside, "a folder holding what the Administrators may not change"});
                    code = ERROR_SUCCESS;
                }
            }
            break;
        case WorkFolderStep::MoveAside: {
            const std::string aside = asideName(trimmed, asideStamp());
            if (!seen.handleIsEntry)
                seen.handle.reset();
            if (renameEntry(seen, win32Widen(aside), code))
                report.movedAside.push_back({trimmed, aside, describe(seen.found)});
            else if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
                code = ERROR_SUCCESS; // the next round draws another name
            break;
        }
        }
        if (code != ERROR_SUCCESS) {
            err = win32Error(code);
            return false;
        }
    }
    // Each round found something else there: someone keeps replacing it.
    err = win32Error(ERROR_BUSY);
    return false;
}

} // namespace platform
