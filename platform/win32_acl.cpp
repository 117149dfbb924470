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

// An earlier run's folder, or one an administrator made, that has no
// protected list yet. A list someone protected on purpose stays as it is.
bool needsTakingOver(const std::wstring& path, DWORD& code)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, &dacl, nullptr, &raw);
    LocalMemory descriptor(raw);
    if (code != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(raw, &control, &revision)) {
        code = GetLastError();
        return false;
    }
    return owner != nullptr && IsWellKnownSid(owner, WinBuiltinAdministratorsSid) && (control & SE_DACL_PROTECTED) == 0;
}

} // namespace

bool protectMachineDirectory(const std::string& path, std::error_code& err)
{
    err.clear();
    std::wstring wide = win32Widen(path);
    DWORD code = ERROR_SUCCESS;
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
        code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) {
            err = win32Error(code);
            return false;
        }
        if (!needsTakingOver(wide, code)) {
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
    // PROTECTED: the entries of C:\ no longer flow in.
    code = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr);
    if (code != ERROR_SUCCESS) {
        err = win32Error(code);
        return false;
    }
    return true;
}

} // namespace platform
