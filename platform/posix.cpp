#include "platform/platform.h"
#include "platform/posix_internal.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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

PathInfo infoOf(const struct stat& st)
{
    PathInfo info;
    info.exists = true;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    info.type = S_ISREG(st.st_mode)   ? PathType::File
                : S_ISDIR(st.st_mode) ? PathType::Directory
                : S_ISLNK(st.st_mode) ? PathType::Link
                                      : PathType::Other;
    info.mode = st.st_mode & 07777;
    return info;
}

class PlatformCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "platform"; }
    std::string message(int) const override { return "Not a regular file"; }
};

// A file descriptor closed on every way out.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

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
    return infoOf(st);
}

PathInfo queryOwnPath(const std::string& path, std::error_code& err)
{
    err.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (!isNotFound(errno))
            err = lastError();
        return {};
    }
    return infoOf(st);
}

std::error_code notRegularFileError()
{
    static const PlatformCategory category;
    return {1, category};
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
        // Only what is missing is made: an existing folder costs no write.
        struct stat existing {};
        if (::stat(current.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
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

void setHoldObserver(HoldObserver /*nothing holds a file against removal or rename here*/) {}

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

// Removes what `name` names in the open folder, a folder with all it
// holds: every folder on the way is opened through the one above it and
// never through a link, so a link swapped in meanwhile leads nowhere else.
bool removeAt(int parent, const std::string& name, std::error_code& err)
{
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = lastError();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) == 0)
            return true;
        err = lastError();
        return false;
    }
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = lastError();
        return false;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        err = lastError();
        ::close(fd);
        return false;
    }
    // Read whole first: removing while reading may skip entries.
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..")
            names.push_back(std::move(entryName));
    }
    if (errno != 0) {
        err = lastError();
        return false;
    }
    for (const std::string& entryName : names) {
        if (!removeAt(::dirfd(dir.get()), entryName, err))
            return false;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

bool removeTree(const std::string& path, std::error_code& err)
{
    err.clear();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::size_t slash = trimmed.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // The path's own folders are taken as the caller named them.
    Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) {
        err = lastError();
        return false;
    }
    return removeAt(folder.fd, name, err);
}

bool replaceFile(const std::string& from, const std::string& to, std::error_code& err)
{
    err.clear();
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    err = lastError();
    return false;
}

bool exchangeAt(int fromFolder, const char* from, int toFolder, const char* to, std::error_code& err)
{
    err.clear();
#ifdef RENAME_EXCHANGE
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_EXCHANGE) == 0)
        return true;
    // Kernels and file systems without it say so in either of two ways.
    err = errno == EINVAL || errno == ENOSYS ? std::make_error_code(std::errc::operation_not_supported)
                                             : lastError();
#else
    err = std::make_error_code(std::errc::operation_not_supported);
#endif
    return false;
}

bool exchangePaths(const std::string& a, const std::string& b, std::error_code& err)
{
    return exchangeAt(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), err);
}

// MIREVAULT_BENCH_NO_FLUSH: only for the benchmark that tells what the
// flushes cost; no loader is ever built so.
#ifdef MIREVAULT_BENCH_NO_FLUSH
constexpr bool kFlush = false;
#else
constexpr bool kFlush = true;
#endif

// Folder flushes waiting side by side: the disk ends many with one cache
// flush.
constexpr std::size_t kFlushThreads = 16;

namespace {

// Runs flush(path, err) for every path, kFlushThreads at a time; the first
// failure stops the rest and is returned.
template <class Flush>
std::error_code flushSideBySide(const std::vector<std::string>& paths, Flush flush)
{
    std::atomic<std::size_t> next{0};
    std::mutex failure;
    std::error_code first;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
            std::error_code err;
            if (flush(paths[i], err))
                continue;
            std::lock_guard lock(failure);
            if (!first)
                first = err;
            next = paths.size();
        }
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(paths.size(), kFlushThreads); ++t)
        helpers.emplace_back(work);
    work();
    helpers.clear(); // joined
    return first;
}

} // namespace

bool syncDirectory(const std::string& path, std::error_code& err)
{
    err.clear();
    if (!kFlush)
        return true;
    Descriptor dir(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

bool syncDirectories(const std::vector<std::string>& paths, std::error_code& err)
{
    err = flushSideBySide(paths, [](const std::string& path, std::error_code& e) { return syncDirectory(path, e); });
    return !err;
}

bool setPermissions(const std::string& path, unsigned mode, std::error_code& err)
{
    err.clear();
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

unsigned creationMask()
{
    // Read from the kernel: setting and restoring it could race with a file
    // being created on another thread.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
    return 022;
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
    // Once the running file has been replaced, the kernel marks the name so.
    constexpr std::string_view kDeleted = " (deleted)";
    if (buffer.ends_with(kDeleted))
        buffer.resize(buffer.size() - kDeleted.size());
    return buffer;
}

std::optional<std::string> proxyForUrl(const std::string&)
{
    return std::nullopt; // libcurl reads https_proxy and no_proxy itself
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

void writeStandardOutput(const char* data, std::size_t size)
{
    // A pipe that says it can take data takes at least PIPE_BUF bytes
    // without blocking; a file or a terminal always can.
    while (size > 0) {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0)
            return;
        ssize_t n = ::write(STDOUT_FILENO, data, std::min<std::size_t>(size, PIPE_BUF));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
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
    // Without O_NONBLOCK a FIFO would hold the open until a peer comes; the
    // type check below refuses it, then the flag goes again.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    case OpenMode::ReadWriteTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    case OpenMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW; break;
    case OpenMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case OpenMode::ReadAppend: flags |= O_RDWR | O_APPEND | O_NOFOLLOW; break;
    }
    File file;
    file.fd_ = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (file.fd_ < 0) {
        // A FIFO without a reader answers a write-only open so.
        err = errno == ENXIO ? notRegularFileError() : lastError();
        return file;
    }
    struct stat st {};
    if (::fstat(file.fd_, &st) != 0) {
        err = lastError();
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        err = notRegularFileError();
        return {};
    }
    int status = ::fcntl(file.fd_, F_GETFL);
    if (status == -1 || ::fcntl(file.fd_, F_SETFL, status & ~O_NONBLOCK) != 0) {
        err = lastError();
        return {};
    }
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

File File::duplicate(std::error_code& err) const
{
    err.clear();
    File copy;
    copy.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy.fd_ < 0)
        err = lastError();
    return copy;
}

File File::reopenForReading(std::error_code& err) const
{
    return duplicate(err);
}

std::optional<FileIdentity> File::identity(std::error_code& err) const
{
    err.clear();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        err = lastError();
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_nlink), static_cast<std::int64_t>(st.st_size)};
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

std::int64_t File::readAt(std::int64_t offset, void* buffer, std::size_t size, std::error_code& err)
{
    err.clear();
    for (;;) {
        ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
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

bool File::sync(std::error_code& err)
{
    err.clear();
    if (!kFlush)
        return true;
    if (::fsync(fd_) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

bool File::syncWritten(std::error_code& err) const
{
    err.clear();
    if (!kFlush)
        return true;
    if (::fdatasync(fd_) != 0) {
        err = lastError();
        return false;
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
                          StartMode /*mode: every POSIX child starts without a console*/, std::error_code& err,
                          const File* output)
{
    err.clear();
    SpawnSetup setup;
    // A session of its own, so the child outlives us and no terminal signal
    // of ours reaches it; its standard streams go to the output file or
    // nowhere, nothing else of ours (a socket to the server, a lock) goes
    // with it, and a closed pipe may end it as usual.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    for (int fd = 1; fd <= 2; ++fd) {
        if (output != nullptr && output->fd_ >= 0)
            posix_spawn_file_actions_adddup2(&setup.actions, output->fd_, fd); // the copy is not close-on-exec
        else
            posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
    }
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
