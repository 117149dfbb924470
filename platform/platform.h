// Every operating-system call the loader makes goes through here. Paths and
// texts are UTF-8; the Windows implementation converts at its boundary.
#pragma once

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
#else
inline constexpr char kSeparator = '/';
inline constexpr std::string_view kExecutableSuffix = "";
#endif

// What an attribute query found. A missing file or path is not an error.
struct PathInfo {
    bool exists = false;
    bool isDirectory = false;
    std::int64_t size = 0;
    // Last write, in the system's own units; only ever compared for equality.
    std::int64_t modified = 0;
};

PathInfo queryPath(const std::string& path, std::error_code& err);

// Creates a directory with all missing parents; an existing one is fine.
bool createDirectories(const std::string& path, unsigned mode, std::error_code& err);

// Removes a file or an empty directory; a read-only file loses that
// attribute first.
bool removePath(const std::string& path, std::error_code& err);

// Removes a file, or a directory with everything in it. Links (symbolic
// links, junctions) are removed themselves, never followed.
bool removeTree(const std::string& path, std::error_code& err);

// Puts a complete file in place of another in one step: a rename within
// one file system. Until it succeeds the old target stays as it was.
bool replaceFile(const std::string& from, const std::string& to, std::error_code& err);

// Lets the owner, group and others run the file; nothing to do on Windows.
bool makeExecutable(const std::string& path, std::error_code& err);

std::string executablePath(std::error_code& err);
std::optional<std::string> environmentVariable(const std::string& name);
// The account running the process, DOMAIN\user on Windows.
std::optional<std::string> accountName();
// The account's home folder: HOME, else the account database's entry.
std::optional<std::string> homeDirectory();

// Run first in main: standard streams 0 to 2 exist (on the null device when
// they came closed, so no file of ours takes their place), and a closed
// pipe on standard output cannot end the process.
void prepareProcess();

// Asks the window system to bring a top-level window with this title to
// the front; does nothing where the platform does not allow it.
void raiseWindow(const std::string& title);

enum class OpenMode {
    Read,              // read only
    WriteTruncate,     // write only, create, truncate
    ReadWriteTruncate, // read and write, create, truncate
    Append,            // write only, create, append
};

// An open file, closed when the owner goes away. close() reports the
// failure where the caller must act on it.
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
    // Bytes read, 0 at the end of the file, -1 on failure.
    std::int64_t read(void* buffer, std::size_t size, std::error_code& err);
    // Writes every byte or fails.
    bool write(const void* data, std::size_t size, std::error_code& err);
    bool close(std::error_code& err);

private:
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

// Starts a program detached from this process, without waiting for it, its
// standard streams not connected to ours and no other file, socket or pipe
// of ours passed on. Returns the process id, or -1.
std::int64_t startProcess(const std::string& program, const std::vector<std::string>& arguments,
                          StartMode mode, std::error_code& err);

// Ends the process at once: no destructors, no clean-up.
[[noreturn]] void exitProcess(int status);

} // namespace platform
