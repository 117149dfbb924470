// What kind of failure a file-system error is, as far as the player is
// concerned: one they can put right (room on the disk, rights on a
// folder), or one nobody at the keyboard can.
#pragma once

#include <system_error>

namespace platform {

enum class FailureKind {
    Other,    // nothing the player can do about it
    DiskFull, // the volume, or the account's share of it, has no room left
    NoRight,  // the place may not be written: its rights, its owner, a read-only volume
};

FailureKind failureKind(const std::error_code& err);

} // namespace platform
