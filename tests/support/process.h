#pragma once

#include <chrono>
#include <filesystem>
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

// A program running beside the test, its standard output and error going to
// a file. It is killed when its owner goes, if it still runs.
class RunningProcess {
public:
    RunningProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& output);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // Waits until it has stopped itself (SIGSTOP); false when it ended or
    // the time ran out first.
    bool waitUntilStopped(std::chrono::seconds timeout);
    void resume();
    // Waits for its end, killing it at the timeout or as soon as stopWhen
    // answers true; its exit status, or -1 when it was killed.
    int wait(std::chrono::seconds timeout, const std::function<bool()>& stopWhen = {});

private:
    int pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};
