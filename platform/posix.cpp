#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// ENOTDIR is what POSIX says when a parent of the path is a file: the path
// is not found, as Windows would put it.
bool isNotFound(int code)
{
    return code == ENOENT || code == ENOTDIR;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A spawn attribute set or file-action list, destroyed on every way out.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup()
    {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

PathInfo queryPath(const std::string& path, std::error_code& err)
{
    err.clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (!isNotFound(errno))
            err = lastError();
        return {};
    }
    std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return {true, S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size), modified};
}

bool createDirectories(const std::string& path, unsigned mode, std::error_code& err)
{
    err.clear();
    std::string current;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        current = path.substr(0, next);
        pos = next + 1;
        if (current.empty())
            continue;
        if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
            err = lastError();
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

bool removePath(const std::string& path, std::error_code& err)
{
    err.clear();
    // On POSIX a read-only file is removable; its directory decides.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::rmdir(path.c_str()) == 0)
            return true;
    } else if (::unlink(path.c_str()) == 0) {
        return true;
    }
    err = lastError();
    return false;
}

bool removeTree(const std::string& path, std::error_code& err)
{
    err.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        err = lastError();
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
        if (!dir) {
            err = lastError();
            return false;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && !removeTree(path + "/" + name, err))
                return false;
        }
    }
    return removePath(path, err);
}

bool replaceFile(const std::string& from, const std::string& to, std::error_code& err)
{
    err.clear();
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    err = lastError();
    return false;
}

bool makeExecutable(const std::string& path, std::error_code& err)
{
    err.clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

std::string executablePath(std::error_code& err)
{
    err.clear();
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
        err = lastError();
        return {};
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::optional<std::string> environmentVariable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> accountName()
{
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr)
        return std::nullopt;
    return std::string(entry->pw_name);
}

std::optional<std::string> homeDirectory()
{
    std::optional<std::string> home = environmentVariable("HOME");
    if (home && !home->empty() && home->front() == '/')
        return home;
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0')
        return std::nullopt;
    return std::string(entry->pw_dir);
}

void prepareProcess()
{
    // open() takes the lowest free descriptor, so each lands where it is missing.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void raiseWindow(const std::string& /*title: no portable way for another process*/) {}

File::File(File&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

File File::open(const std::string& path, OpenMode mode, unsigned permissions, std::error_code& err)
{
    err.clear();
    int flags = O_CLOEXEC;
    switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::ReadWriteTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case OpenMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    }
    File file;
    file.fd_ = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (file.fd_ < 0)
        err = lastError();
    return file;
}

File File::openLocked(const std::string& path, std::error_code& err)
{
    File file = open(path, OpenMode::Append, 0644, err);
    if (!file.isOpen())
        return file;
    while (::flock(file.fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        err = errno == EWOULDBLOCK ? std::make_error_code(std::errc::device_or_resource_busy) : lastError();
        return {};
    }
    return file;
}

bool File::isOpen() const
{
    return fd_ >= 0;
}

std::int64_t File::read(void* buffer, std::size_t size, std::error_code& err)
{
    err.clear();
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            err = lastError();
            return -1;
        }
    }
}

bool File::write(const void* data, std::size_t size, std::error_code& err)
{
    err.clear();
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = lastError();
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::close(std::error_code& err)
{
    err.clear();
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

std::int64_t startProcess(const std::string& program, const std::vector<std::string>& arguments,
                          StartMode /*mode: every POSIX child starts without a console*/, std::error_code& err)
{
    err.clear();
    SpawnSetup setup;
    // A session of its own, so the child outlives us and no terminal signal
    // of ours reaches it; its standard streams go nowhere, nothing else of
    // ours (a socket to the server, a lock) goes with it, and a closed pipe
    // may end it as usual.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) {
        err = {rc, std::generic_category()};
        return -1;
    }
    return pid;
}

void exitProcess(int status)
{
    std::_Exit(status);
}

} // namespace platform
