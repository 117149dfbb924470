#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;      // exit status; -1 when killed or not started
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program to its end (or kills it after the timeout), with extra
// environment variables set, and collects its output.
// With stopWhen, the program is killed as soon as it answers true.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::function<bool()>& stopWhen = {});

// A child started with pipes to its standard input and output.
struct Child {
    int pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
};

Child startChild(const std::vector<std::string>& argv);
// Reads one line from the child's output, waiting at most the timeout.
std::string readLine(const Child& child, std::chrono::milliseconds timeout);
// Closes its input and waits for it, killing it if it lingers.
void stopChild(Child& child);
