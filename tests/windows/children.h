// What the test program does when a test starts it again as a child.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

// The exit status of the child mode that the arguments name; nothing when
// they name none and the tests are to run. A child that does not know its
// mode ends at once rather than run the tests again.
std::optional<int> runChildMode(const std::vector<std::string>& arguments);

// Marks this process, and so every process it starts, as the tests' parent.
void markChildren();

// What a child started with "--report FILE ..." saw of its own start.
struct ChildReport {
    std::string executable;         // executablePath()
    std::string show;               // wShowWindow when given, else "default"
    bool consoleWindow = false;     // a console window exists
    int consoleProcesses = 0;       // processes attached to its console
    std::vector<std::string> words; // CommandLineToArgvW of its command line
};

ChildReport readReport(const std::string& path);

// Starts the program (a copy of the test program) through
// platform::startProcess with "--report REPORT" and the extra arguments,
// waits for it, and reads its report.
ChildReport startReporter(const std::string& program, const std::vector<std::string>& extra,
                          platform::StartMode mode, const std::string& reportPath);
