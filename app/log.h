// The process-wide log: "YYYY/MM/DD HH:MM:SS message" lines, first to the
// log file and then to standard output once the file is open, to standard
// error before. Whole lines, safe from any thread; every line is written
// before the call returns, since a fatal failure ends the process at once.
// A message never spans lines: control characters in it (line feeds, tabs,
// escape sequences, DEL) are written as \n, \r, \t or \xNN. Standard
// output never holds a line back: what a full pipe cannot take is dropped.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "platform/platform.h"

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args)
{
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1, without any clean-up.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args)
{
    fatal(fmt::format(format, std::forward<Args>(args)...));
}

// From now on every line goes to the file and then to standard output.
void redirectLog(platform::File file);

// Closes the log file; lines after it go to standard error again.
bool closeLog();
