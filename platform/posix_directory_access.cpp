#include "platform/directory_access.h"

namespace platform {

bool protectMachineDirectory(const std::string& /*path*/, std::error_code& err)
{
    err.clear();
    return true;
}

} // namespace platform
