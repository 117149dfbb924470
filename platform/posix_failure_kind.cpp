/*
 * Sorts errno values into a few kinds of failure.
 */
#include "platform/failure_kind.h"

#include <cerrno>

namespace platform {

FailureKind failureKind(const std::error_code& err)
{
    // Numbers from other categories may mean something else, so they are not read as errno.
    if (err.category() != std::generic_category() && err.category() != std::system_category())
        return FailureKind::Other;
    switch (err.value()) {
    case ENOSPC:
    case EDQUOT: return FailureKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return FailureKind::NoRight;
    default: return FailureKind::Other;
    }
}

} // namespace platform
