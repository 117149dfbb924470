// A step of the loader run in a test's child process, ended the way the
// loader ends it: a failure raised for the player ends the child with
// kShownStatus (the loader shows the dialog, and ends with status 1 once
// it is closed); a fatal failure ends it with 1 on its own; a step that
// returns, with 0.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "files/player_failure.h"

inline constexpr int kShownStatus = 3;

template <typename Step>
[[noreturn]] void endAfter(Step&& step)
{
    try {
        step();
    } catch (const PlayerFailure&) {
        std::fflush(nullptr);
        std::_Exit(kShownStatus);
    }
    std::fflush(nullptr);
    std::_Exit(0);
}
