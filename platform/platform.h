// Every operating-system call the loader makes goes through here. Paths and
// texts are UTF-8; the Windows implementation converts at its boundary.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr std::string_view kExecutableSuffix = ".exe";
// The permission bits a file keeps: on Windows only whether it is read-only.
inline constexpr unsigned kPermissionBits = 0200;
#else
inline constexpr char kSeparator = '/';
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr unsigned kPermissionBits = 0777;
#endif

enum class PathType {
    Missing,
    File,      // a regular file
    Directory,
    Link,      // a symbolic link, junction or other reparse point (only from queryOwnPath)
    Other,     // a FIFO, socket or device
};

// What an attribute query found. A missing file or path is not an error.
struct PathInfo {
    bool exists = false;
    bool isDirectory = false;
    std::int64_t size = 0;
    // Last write, in the system's own units; only ever compared for equality.
    std::int64_t modified = 0;
    PathType type = PathType::Missing;
    // Permission bits; on Windows 0444 for a read-only file, else 0666.
    unsigned mode = 0;
};

// Follows links to what they name.
PathInfo queryPath(const std::string& path, std::error_code& err);
// The entry itself: a link is reported as a link.
PathInfo queryOwnPath(const std::string& path, std::error_code& err);

// What a failure looks like when a file the loader opens is no regular file
// (a FIFO, a device): it is never opened for reading or writing.
std::error_code notRegularFileError();

// Creates a directory with all missing parents; an existing one is fine.
bool createDirectories(const std::string& path, unsigned mode, std::error_code& err);

// On Windows another program (a virus scanner, the search indexer, a
// backup) may hold a file the loader writes, replaces or removes for a
// moment. Such a failure (sharing or lock violation, access denied) is
// tried again for up to kHoldPatience before it counts; the observer, when
// set, hears of every wait: the path, how long, and whether the operation
// went through in the end. Set once at start-up, before other threads run.
inline constexpr std::chrono::milliseconds kHoldPatience{4000};
using HoldObserver = void (*)(const std::string& path, std::chrono::milliseconds waited, bool succeeded);
void setHoldObserver(HoldObserver observer);

// Removes a file or an empty directory; a read-only file loses that
// attribute first.
bool removePath(const std::string& path, std::error_code& err);

// Removes a file, or a directory with everything in it. Links (symbolic
// links, junctions) are removed themselves, never followed.
bool removeTree(const std::string& path, std::error_code& err);

// Puts a complete file in place of another in one step: a rename within
// one file system. Until it succeeds the old target stays as it was.
bool replaceFile(const std::string& from, const std::string& to, std::error_code& err);

// Swaps two entries of one file system in one step, whatever their kinds
// (a file and a folder): neither name is ever missing. Fails with
// operation_not_supported where the system has no such call (Windows, some
// file systems); the caller then does it in two steps.
bool exchangePaths(const std::string& a, const std::string& b, std::error_code& err);

// Makes the renames and removals in a directory durable; nothing to do on
// Windows, whose renames are written through.
bool syncDirectory(const std::string& path, std::error_code& err);

// The same for each of these directories.
bool syncDirectories(const std::vector<std::string>& paths, std::error_code& err);

// Lets the owner, group and others run the file; nothing to do on Windows.
bool makeExecutable(const std::string& path, std::error_code& err);

// Sets the permission bits; on Windows only the owner-write bit counts
// (without it the file is read-only).
bool setPermissions(const std::string& path, unsigned mode, std::error_code& err);

// The bits that new files never get (the umask); 0 on Windows.
unsigned creationMask();

std::string executablePath(std::error_code& err);
std::optional<std::string> environmentVariable(const std::string& name);
// The proxy the system's settings name for this URL, as libcurl takes it
// ("http://host:port"), or empty for a direct connection; nullopt where the
// system leaves it to libcurl (https_proxy and no_proxy on POSIX).
std::optional<std::string> proxyForUrl(const std::string& url);
// The account running the process, DOMAIN\user on Windows.
std::optional<std::string> accountName();
// The account's home folder: HOME, else the account database's entry.
std::optional<std::string> homeDirectory();

// Run first in main: standard streams 0 to 2 exist (on the null device when
// they came closed, so no file of ours takes their place), and a closed
// pipe on standard output cannot end the process.
void prepareProcess();

// Writes a log line to standard output without ever waiting for a reader:
// what a full pipe cannot take now is dropped (the log file has it).
void writeStandardOutput(const char* data, std::size_t size);

// Asks the window system to bring a top-level window with this title to
// the front; does nothing where the platform does not allow it.
void raiseWindow(const std::string& title);

// Every mode but Read opens the entry itself, never what a link there
// names, and every mode refuses what is not a regular file (a FIFO would
// block the open) with notRegularFileError().
enum class OpenMode {
    Read,              // read only
    WriteTruncate,     // write only, create, truncate
    ReadWriteTruncate, // read and write, create, truncate
    Append,            // write only, create, append
    CreateNew,         // write only; fails when anything stands at the path
    ReadAppend,        // read, and write at the end; the file must exist
};

// What tells one file from another on its volume, whatever names it has,
// and how many names (hard links) it has.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t links = 0;
    std::int64_t size = 0;

    bool sameFile(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
};

class Directory;

// Whether File::syncWritten may run on one thread while another writes
// through the same handle without holding the writer back. Windows
// serialises every request on a synchronous handle, a flush included, so a
// flush there would stall the writer until the disk is done.
#ifdef _WIN32
inline constexpr bool kFlushWhileWriting = false;
#else
inline constexpr bool kFlushWhileWriting = true;
#endif

// An open file, closed when the owner goes away. close() reports the
// failure where the caller must act on it.
enum class StartMode; // below, with startProcess

class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    static File open(const std::string& path, OpenMode mode, unsigned permissions, std::error_code& err);
    // Opens (creates) the file and locks it for this process alone, without
    // waiting. The lock lasts while the file stays open and ends with the
    // process. Held by another process: not open, err is
    // std::errc::device_or_resource_busy.
    static File openLocked(const std::string& path, std::error_code& err);

    bool isOpen() const;
    // A second handle to this very open file, for another thread's use; it
    // stays valid whatever becomes of this one.
    File duplicate(std::error_code& err) const;
    // A handle of its own to this very file, for another thread to readAt()
    // what this one has written while it goes on writing, and valid
    // whatever becomes of this one. Not looked up by name: on POSIX a
    // duplicate (reads at an offset leave the shared position alone); on
    // Windows the file reopened from this handle, since a duplicate would
    // share the position this one writes at. Others may rename or remove
    // the file while it is open.
    File reopenForReading(std::error_code& err) const;
    // Asked of the open file itself, so no rename or link can answer for it.
    std::optional<FileIdentity> identity(std::error_code& err) const;
    // Bytes read, 0 at the end of the file, -1 on failure.
    std::int64_t read(void* buffer, std::size_t size, std::error_code& err);
    // The same from the given offset; mixed with read() only on POSIX,
    // where the position stays where it was.
    std::int64_t readAt(std::int64_t offset, void* buffer, std::size_t size, std::error_code& err);
    // Writes every byte or fails.
    bool write(const void* data, std::size_t size, std::error_code& err);
    // Puts what was written on the disk before returning.
    bool sync(std::error_code& err);
    // Puts the data written so far on the disk, from another thread while
    // the owner goes on writing (where kFlushWhileWriting holds); the owner
    // keeps the file open meanwhile. The final sync() is still needed.
    bool syncWritten(std::error_code& err) const;
    bool close(std::error_code& err);

private:
    friend class Directory;
    friend std::int64_t startProcess(const std::string& program, const std::vector<std::string>& arguments,
                                     StartMode mode, std::error_code& err, const File* output);
    friend class ReadMapping; friend class WriteMapping;
#ifdef _WIN32
    static File openOnce(const std::string& path, OpenMode mode, unsigned permissions, std::error_code& err);
#endif
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

enum class StartMode {
    Hidden, // console children: no window, nothing shown
    Normal, // a program with a window of its own
};

// Starts a program detached from this process, without waiting for it. Its
// standard input reads nothing; its standard output and error go to output
// when one is given (a file open for writing, shared with the child from
// where it stands), nowhere otherwise. No other file, socket or pipe of
// ours is passed on. Returns the process id, or -1.
std::int64_t startProcess(const std::string& program, const std::vector<std::string>& arguments,
                          StartMode mode, std::error_code& err, const File* output = nullptr);

// Ends the process at once: no destructors, no clean-up.
[[noreturn]] void exitProcess(int status);

} // namespace platform
