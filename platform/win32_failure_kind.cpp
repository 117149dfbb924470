/*
 * Sorts an error code into DiskFull, NoRight or Other, looking first at its category and then at
 * its value, since a number has a meaning only within its category.
 */
#include "platform/failure_kind.h"

#include <windows.h>

#include "platform/win32_internal.h"

namespace platform {

namespace {

constexpr DWORD kDiskQuotaExceeded = 1295; // ERROR_DISK_QUOTA_EXCEEDED, missing from some headers

} // namespace

FailureKind failureKind(const std::error_code& err)
{
    // Codes made from std::errc, as in the directory code, land here.
    if (err.category() == std::generic_category()) {
        if (err == std::errc::no_space_on_device)
            return FailureKind::DiskFull;
        if (err == std::errc::permission_denied || err == std::errc::operation_not_permitted ||
            err == std::errc::read_only_file_system)
            return FailureKind::NoRight;
        return FailureKind::Other;
    }
    // The call serves only to get the category that Win32 codes carry.
    if (err.category() != win32Error(ERROR_SUCCESS).category())
        return FailureKind::Other;
    switch (static_cast<DWORD>(err.value())) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded: return FailureKind::DiskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return FailureKind::NoRight;
    default: return FailureKind::Other;
    }
}

} // namespace platform
