/*
 * Starts programs with posix_spawnp and collects their output and exit status, in three ways.
 * runProcess runs one to its end and captures both streams; startChild, readLine and stopChild
 * hold a conversation over pipes; RunningProcess sends output to a file and can follow a process
 * that stops and resumes. waitFor is the shared end of all three: it reaps the child, killing it
 * first if the deadline passes.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Builds the null-terminated array that exec calls expect. The pointers lead into texts, which
// must outlive the result unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Inherited entries whose name is in extra are left out, so an overridden name appears once:
// PATH=/bin with an extra PATH of /x gives only PATH=/x. Variables can be replaced or added, not
// removed.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        if (extra.find(name) == extra.end())
            env.push_back(text);
    }
    for (const auto& [name, value] : extra)
        env.push_back(name + "=" + value);
    return env;
}

// Returns the exit code, or -1 when a signal ended the process or the deadline passed; timedOut
// tells these apart.
int waitFor(int pid, std::chrono::steady_clock::time_point deadline, bool& timedOut,
            const std::function<bool()>& stopWhen = {})
{
    int status = 0;
    for (;;) {
        int rc = ::waitpid(pid, &status, WNOHANG);
        if (rc == pid)
            break;
        // There is no return after this kill: a later turn of the loop reaps the process.
        if (stopWhen && stopWhen()) // a program that closed its output early
            ::kill(pid, SIGKILL);
        if (std::chrono::steady_clock::now() > deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts argv[0], found in PATH, with the environment plus env and the
// standard streams the actions set; posix_spawnp's answer.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const posix_spawn_file_actions_t& actions, pid_t& pid)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> envTexts = environmentWith(env);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(envTexts);
    return ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::seconds timeout, const std::function<bool()>& stopWhen)
{
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
    // otherwise hold the pipes open. The copies made by dup2 for the child do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    int rc = spawn(argv, env, actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult result;
    // A program that cannot be started does not throw here; the caller gets a default
    // ProcessResult.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool stopped = false;
    // Both pipes are drained together, because a child blocks once a pipe it writes to is full.
    // End of file comes only when every holder of the write end has closed it, including processes
    // the child started.
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (!stopped && stopWhen && stopWhen()) {
            ::kill(pid, SIGKILL);
            stopped = true;
        }
        // The 50 ms limit lets stopWhen and the deadline be checked while the program is silent.
        if (::poll(fds, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still in the pipe, so reading goes on until read
            // returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    // The deadline is shared with the loop above: with a 60 second timeout and output closed after
    // 45, 15 remain. Once stopped, the process is already killed and the condition is not asked
    // again.
    result.status = waitFor(pid, deadline, result.timedOut, stopped ? std::function<bool()>() : stopWhen);
    return result;
}

// Standard error stays that of the test program. The caller owns both descriptors and hands them
// back through stopChild.
Child startChild(const std::vector<std::string>& argv)
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return {pid, in[1], out[0]};
}

// Reads byte by byte so that nothing after the newline is taken from the next call. At a timeout
// or end of output it returns what it has, so an empty result need not mean an empty line.
std::string readLine(const Child& child, std::chrono::milliseconds timeout)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{child.stdoutFd, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        char c = 0;
        if (::read(child.stdoutFd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

// Closing its stdin gives the child end of input, the cue to finish; after five seconds it is
// killed.
void stopChild(Child& child)
{
    if (child.pid < 0)
        return;
    ::close(child.stdinFd);
    ::close(child.stdoutFd);
    bool timedOut = false;
    waitFor(child.pid, std::chrono::steady_clock::now() + std::chrono::seconds(5), timedOut);
    child = {};
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                               const std::filesystem::path& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the open of stream 1, since the actions run in order and this copies whatever 1
    // is by then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = spawn(argv, env, actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    pid_ = pid;
}

RunningProcess::~RunningProcess()
{
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        ::kill(pid_, SIGCONT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// Returns false if the process ends first or the timeout passes; a timeout leaves it running.
bool RunningProcess::waitUntilStopped(std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WUNTRACED makes waitpid report stopped children as well as ended ones.
        int rc = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (rc == pid_ && WIFSTOPPED(status))
            return true;
        if (rc == pid_) {
            // This call has reaped the process, so its status is kept for wait, which could not
            // collect it again.
            ended_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        ::usleep(5000);
    }
    return false;
}

void RunningProcess::resume()
{
    ::kill(pid_, SIGCONT);
}

// Kills the process at the timeout, so it has ended either way and later calls return the same
// status. A stopped process must be resumed first, or it just runs into the timeout.
int RunningProcess::wait(std::chrono::seconds timeout, const std::function<bool()>& stopWhen)
{
    if (!ended_) {
        bool timedOut = false;
        status_ = waitFor(pid_, std::chrono::steady_clock::now() + timeout, timedOut, stopWhen);
        ended_ = true;
    }
    return status_;
}
