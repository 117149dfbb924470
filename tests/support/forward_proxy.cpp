/*
 * Runs tinyproxy as a child process under the timeout command, for tests that need a proxy between
 * client and server. The constructor tries up to three free ports; for each, start writes a
 * configuration, spawns the child and polls until the port takes connections or the child is gone.
 * Only a successful start sets pid_ and port_, which the destructor and url depend on.
 */
#include "forward_proxy.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "distribution.h"

extern char** environ;

namespace {

// Each successful probe is a real client connection to the proxy, closed without sending anything.
bool accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

ForwardProxy::ForwardProxy(int connectPort)
{
    // The free port may be taken before tinyproxy binds it: then another.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        int port = freePort();
        if (start(port, connectPort))
            port_ = port;
    }
    if (port_ == 0)
        throw std::runtime_error("tinyproxy did not start: " + log() + readFile(dir_.path() / "stderr.txt"));
}

// Returns false when the child exits early or is not ready within 30 seconds. Either way it has
// been reaped, so a failed attempt leaves no process behind for the next one. A spawn that fails
// throws instead, since another port would not help.
bool ForwardProxy::start(int port, int connectPort)
{
    const std::filesystem::path config = dir_.path() / "tinyproxy.conf";
    writeFile(config, "Port " + std::to_string(port) +
                          "\n"
                          "Listen 127.0.0.1\n"
                          "Allow 127.0.0.1\n"
                          "ConnectPort " + std::to_string(connectPort) +
                          "\n"
                          "Timeout 60\n"
                          "MaxClients 20\n"
                          "LogLevel Connect\n"
                          "LogFile \"" + (dir_.path() / "tinyproxy.log").string() +
                          "\"\n"
                          "PidFile \"" + (dir_.path() / "tinyproxy.pid").string() + "\"\n");
    // -d keeps it in the foreground, our child; timeout ends it if we never do.
    std::vector<std::string> args = {"timeout", "600", "tinyproxy", "-d", "-c", config.string()};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Appending keeps the messages of earlier attempts, so the constructor's exception can show
    // them all.
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start tinyproxy");

    // Ready once it takes connections; gone when the port was taken.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The child is checked before the port: when another process holds the port, accepts would
    // succeed against that one, and a child that has already exited must not count as ready.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return false;
        if (accepts(port)) {
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

ForwardProxy::~ForwardProxy()
{
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGTERM); // timeout passes it on to tinyproxy and waits for it
    ::waitpid(pid_, nullptr, 0);
}

std::string ForwardProxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ForwardProxy::log() const
{
    return readFile(dir_.path() / "tinyproxy.log");
}
