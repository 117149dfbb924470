// Builds the single command-line text that Windows hands a new process, so
// that the child's runtime (CommandLineToArgvW, the C runtime's argv) splits
// it back into exactly the given program and arguments.
#pragma once

#include <string>
#include <vector>

// The program is quoted as a whole when it holds a space or a tab; it cannot
// hold a quote. Each argument is quoted when it is empty or holds a space, a
// tab, a line break or a quote; inside quotes, a quote is escaped with a
// backslash and backslashes before a quote or the closing quote are doubled.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& arguments);
