#include "platform/directory_access.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/win32_internal.h"

namespace platform {
namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

enum class Takeover {
    None,      // ours, protected: left as it is
    ListOnly,  // ours (an earlier run's, or an administrator's) without the protected list yet
    Whole,     // someone else's: owner, list and everything inside
};

bool ownedByUs(PSID owner)
{
    return owner != nullptr &&
           (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid));
}

Takeover takeoverNeeded(const std::wstring& path, DWORD& code)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, &dacl, nullptr, &raw);
    LocalMemory descriptor(raw);
    if (code != ERROR_SUCCESS)
        return Takeover::None;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(raw, &control, &revision)) {
        code = GetLastError();
        return Takeover::None;
    }
    if (!ownedByUs(owner))
        return Takeover::Whole;
    return (control & SE_DACL_PROTECTED) == 0 ? Takeover::ListOnly : Takeover::None;
}

struct FindCloser {
    void operator()(HANDLE search) const { FindClose(search); }
};

// Everything a signed-in user put inside a folder the loader takes over:
// links and junctions go (what they point at is not ours to touch), the
// rest gets the Administrators as owner and only what the folder passes on.
DWORD takeOverContents(const std::wstring& folder, PSID administrators, PACL empty)
{
    WIN32_FIND_DATAW found{};
    HANDLE raw = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (raw == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : GetLastError();
    std::unique_ptr<void, FindCloser> search(raw);
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        std::wstring path = folder + L"\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (!(directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())))
                return GetLastError();
            continue;
        }
        DWORD code = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                               UNPROTECTED_DACL_SECURITY_INFORMATION,
                                           administrators, nullptr, empty, nullptr);
        if (code != ERROR_SUCCESS)
            return code;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (code = takeOverContents(path, administrators, empty)) != ERROR_SUCCESS)
            return code;
    } while (FindNextFileW(raw, &found));
    return GetLastError() == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : GetLastError();
}

} // namespace

bool protectMachineDirectory(const std::string& path, std::error_code& err)
{
    err.clear();
    std::wstring wide = win32Widen(path);
    DWORD code = ERROR_SUCCESS;
    Takeover takeover = Takeover::ListOnly;
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
        code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) {
            err = win32Error(code);
            return false;
        }
        takeover = takeoverNeeded(wide, code);
        if (takeover == Takeover::None) {
            if (code != ERROR_SUCCESS)
                err = win32Error(code);
            return code == ERROR_SUCCESS;
        }
    }

    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win32Widen(kProtectedDirectorySddl).c_str(),
                                                              SDDL_REVISION_1, &raw, nullptr)) {
        err = win32Error(GetLastError());
        return false;
    }
    LocalMemory descriptor(raw);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) {
        err = win32Error(GetLastError());
        return false;
    }
    // A folder a signed-in user made before the first run (with whatever
    // links inside) is taken over whole before anything is written there:
    // the Administrators own it and all it holds.
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    if (takeover == Takeover::Whole) {
        if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize)) {
            err = win32Error(GetLastError());
            return false;
        }
        what |= OWNER_SECURITY_INFORMATION;
    }
    // PROTECTED: the entries of C:\ no longer flow in.
    code = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, what, takeover == Takeover::Whole ? sid : nullptr,
                                 nullptr, dacl, nullptr);
    if (code == ERROR_SUCCESS && takeover == Takeover::Whole) {
        ACL empty{};
        if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION))
            code = GetLastError();
        else
            code = takeOverContents(wide, sid, &empty);
    }
    if (code != ERROR_SUCCESS) {
        err = win32Error(code);
        return false;
    }
    return true;
}

} // namespace platform
