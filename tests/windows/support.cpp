/*
 * Gives the Windows tests their files, text conversion and child processes, calling Win32 directly
 * for nearly all of it. Paths and text are UTF-8 in the tests and are converted to UTF-16 just
 * before a system call. Setup calls that fail throw with the Windows error, so a test stops at the
 * cause and not at a later expectation. Child processes are this same executable: runSelf collects
 * the output of one that ends by itself, while startRunningCopy and endRunningCopy, called in that
 * order, keep one alive in between.
 */
#include "support.h"

#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/windows_command_line.h"

namespace {

// Long enough for a loaded machine; a child that needs more is stuck.
constexpr DWORD kChildTimeoutMs = 60'000;

// Reads the error code itself, so the call being checked must be the last Win32 call before it.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + " failed with Windows error " + std::to_string(GetLastError()));
}

// Cleans up after a test; Wine may release a finished child's files a
// moment after the child has ended.
void removeTree(const std::wstring& path)
{
    namespace fs = std::filesystem;
    // Each round makes everything below the path writable, since a read-only file would stop the
    // deletion, and then deletes. Whether it worked is judged by the path being gone. After 50
    // rounds, at least a second of pauses, it gives up without an error, as it runs from a
    // destructor.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code err;
        fs::recursive_directory_iterator entry(path, err);
        for (; !err && entry != fs::recursive_directory_iterator(); entry.increment(err))
            SetFileAttributesW(entry->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(path, err);
        if (!fs::exists(path, err))
            return;
        Sleep(20);
    }
}

std::string readAll(HANDLE handle)
{
    std::string content;
    char block[65536];
    DWORD count = 0;
    // A file ends with a successful read of 0 bytes, a pipe with a failed read once its last write
    // end is closed; the loop stops on both.
    while (ReadFile(handle, block, sizeof block, &count, nullptr) && count > 0)
        content.append(block, count);
    return content;
}

} // namespace

std::wstring widen(std::string_view text)
{
    // The first call only measures and the second converts. The length is passed explicitly, so no
    // terminating zero is counted, and an empty text gives length 0 and an empty string.
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view text)
{
    int size = static_cast<int>(text.size());
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

bool isUtf8(std::string_view text)
{
    // Empty text needs its own case because the conversion returns 0 for a length of 0, the same
    // as for invalid bytes.
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

void HandleCloser::operator()(HANDLE handle) const
{
    // CreateFileW reports failure with INVALID_HANDLE_VALUE and other calls with null. unique_ptr
    // skips only null by itself.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

TempDir::TempDir()
{
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    check(length > 0, "GetTempPathW");
    // Process ids come back from one run to the next; the counter goes on
    // past what an earlier run left.
    static std::atomic<int> counter{0};
    std::string prefix = narrow(std::wstring_view(base, length)) + "mirevault-test-" +
                         std::to_string(GetCurrentProcessId()) + "-";
    // Only a name that is already taken leads to another try: if the one ending in 4242-1 exists,
    // 4242-2 is next. Any other failure ends the loop and is caught by the check below.
    do
        path_ = prefix + std::to_string(++counter);
    while (!CreateDirectoryW(widen(path_).c_str(), nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
    check(pathExists(path_), "CreateDirectoryW");
}

TempDir::~TempDir()
{
    removeTree(widen(path_));
}

std::string readFile(const std::string& path)
{
    // Sharing for writing lets a file be read while another handle still has it open for writing.
    UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    check(file.get() != INVALID_HANDLE_VALUE, "CreateFileW");
    return readAll(file.get());
}

void writeFile(const std::string& path, std::string_view content)
{
    // CREATE_ALWAYS empties an existing file first, so no old bytes remain after shorter content.
    // The handle is closed on return, so the file can be moved or opened at once.
    UniqueHandle file(
        CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    check(file.get() != INVALID_HANDLE_VALUE, "CreateFileW");
    DWORD count = 0;
    check(WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &count, nullptr), "WriteFile");
}

DWORD attributesOf(const std::string& path)
{
    return GetFileAttributesW(widen(path).c_str());
}

bool pathExists(const std::string& path)
{
    // Directories have attributes too, so this holds for both files and folders; TempDir relies on
    // that.
    return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
}

void copyFileTo(const std::string& from, const std::string& to)
{
    check(CopyFileW(widen(from).c_str(), widen(to).c_str(), FALSE), "CopyFileW");
}

void makeDirectory(const std::string& path)
{
    check(CreateDirectoryW(widen(path).c_str(), nullptr), "CreateDirectoryW");
}

std::string selfPath()
{
    // Room for the longest path Windows allows, 32767 characters, and its terminating zero; the
    // returned length leaves the zero out.
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return narrow(std::wstring_view(buffer.data(), length));
}

std::vector<std::string> splitCommandLine(const std::wstring& commandLine)
{
    int count = 0;
    wchar_t** words = CommandLineToArgvW(commandLine.c_str(), &count);
    check(words != nullptr, "CommandLineToArgvW");
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i)
        result.push_back(narrow(words[i]));
    // The array and the words lie in one block, so a single LocalFree releases both, and only
    // after the words have been copied.
    LocalFree(words);
    return result;
}

std::vector<std::string> commandLineArguments()
{
    std::vector<std::string> all = splitCommandLine(GetCommandLineW());
    return std::vector<std::string>(all.begin() + 1, all.end());
}

ChildResult runSelf(const std::vector<std::string>& arguments)
{
    // A pipe rather than a file: its end of data says that the child has
    // let go of it.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    check(CreatePipe(&readEnd, &writeEnd, &inheritable, 0), "CreatePipe");
    UniqueHandle reader(readEnd);
    UniqueHandle writer(writeEnd);
    // The child needs just the write end; the read end was created inheritable with it and is
    // taken back here.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    std::string program = selfPath();
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring commandLine = widen(windowsCommandLine(program, arguments));
    PROCESS_INFORMATION created{};
    check(CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &startup, &created),
          "CreateProcessW");
    UniqueHandle process(created.hProcess);
    UniqueHandle thread(created.hThread);
    // The parent's write end must go before the reading starts. While it is open the pipe has no
    // end of data, and readAll would wait forever after the child had ended.
    writer.reset();

    ChildResult result;
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, so
    // waiting first could leave both sides stuck.
    result.output = readAll(reader.get());
    if (WaitForSingleObject(process.get(), kChildTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        throw std::runtime_error("the child did not end");
    }
    GetExitCodeProcess(process.get(), &result.exitCode);
    return result;
}

std::optional<DWORD> waitForProcess(std::int64_t pid)
{
    // SYNCHRONIZE is needed for the wait and the query right for the exit code, which stays
    // readable through this handle after the process has ended.
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process)
        return std::nullopt;
    // A timeout throws, so an empty result keeps its one meaning, that the process could not be
    // opened.
    if (WaitForSingleObject(process.get(), kChildTimeoutMs) != WAIT_OBJECT_0)
        throw std::runtime_error("the started process did not end");
    DWORD status = 0;
    GetExitCodeProcess(process.get(), &status);
    return status;
}

std::vector<std::string> logMessages(const std::string& text)
{
    static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*))");
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline still counts, and a final newline adds no empty entry:
        // "a\\nb" and "a\\nb\\n" both give two.
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::smatch match;
        std::string one = text.substr(start, end - start);
        // A line in another format is kept and marked, so stray output makes a comparison fail
        // instead of vanishing: "oops" becomes "<not a log line> oops".
        messages.push_back(std::regex_match(one, match, line) ? match[2].str() : "<not a log line> " + one);
        start = end + 1;
    }
    return messages;
}

RunningCopy startRunningCopy(const TempDir& dir, const std::string& name)
{
    // The pid is left at -1 until the start succeeds. All the files lie in dir, so dir must
    // outlive the copy.
    RunningCopy copy{dir.file(name), dir.file(name + ".go")};
    copyFileTo(selfPath(), copy.path);
    std::error_code err;
    copy.pid = platform::startProcess(copy.path, {"--wait-then-mark", copy.go, dir.file(name + ".mark")},
                                      platform::StartMode::Hidden, err);
    if (copy.pid <= 0)
        throw std::runtime_error("cannot start " + copy.path + ": " + err.message());
    return copy;
}

std::optional<DWORD> endRunningCopy(const RunningCopy& copy)
{
    // The file's existence is the signal, so it is empty. It has to be written before the wait, or
    // the copy would go on running until the timeout.
    writeFile(copy.go, "");
    return waitForProcess(copy.pid);
}
