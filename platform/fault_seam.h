// The fault seam of the Win32 layer's test build (MIREVAULT_FAULT_SEAM, never
// in the product): every create, write, flush, rename or replace and delete
// under the folders named by MIREVAULT_FAULT_ROOT is a numbered point, and
// the chosen point ends the process there or fails with a chosen Windows
// error. tests/windows/campaign/campaign drives it; tests/crash/README.md
// lists its variables. In the product the hook is nothing at all.
#pragma once

#include <string>
#include <system_error>

namespace platform {

enum class FaultCall { Create, Write, Flush, Rename, Delete };

#ifdef MIREVAULT_FAULT_SEAM
// Counts the call when it concerns the watched folders. At the chosen point
// the process ends right here (kill), or err is set and true is returned
// (fail): the caller returns its failure without making the call, so a
// failure of the kind patiently() waits out fails every attempt at once.
bool faultAt(FaultCall call, const std::string& path, std::error_code& err);
// The same for a call through a handle: its path is asked of the handle.
bool faultAt(FaultCall call, void* handle, std::error_code& err);
#define MIREVAULT_FAULT_POINT(call, where, err, failure) \
    if (::platform::faultAt(::platform::FaultCall::call, where, err)) \
    return failure
#else
#define MIREVAULT_FAULT_POINT(call, where, err, failure) static_cast<void>(0)
#endif

} // namespace platform
