/*
 * Does nothing on POSIX but clear err and report success.
 */
#include "platform/directory_access.h"

namespace platform {

bool protectMachineDirectory(const std::string& /*path*/, WorkFolderReport& /*report*/, std::error_code& err)
{
    err.clear();
    return true;
}

} // namespace platform
