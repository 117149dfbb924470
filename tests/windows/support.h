// Helpers of the Windows test program: UTF-8 and UTF-16, temporary
// directories, files, and child processes of this same program.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
bool isUtf8(std::string_view text);

struct HandleCloser {
    void operator()(HANDLE handle) const;
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A fresh directory under %TEMP%, removed with everything in it, read-only
// files included.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);
bool pathExists(const std::string& path);
DWORD attributesOf(const std::string& path);
void copyFileTo(const std::string& from, const std::string& to);
void makeDirectory(const std::string& path);

// This test program, as GetModuleFileNameW names it.
std::string selfPath();

// A copy of this program running from dir\name, so that Windows holds its
// file the way it holds a running loader's, until it is let go.
struct RunningCopy {
    std::string path;
    std::string go; // its creation lets the copy end
    std::int64_t pid = -1;
};
RunningCopy startRunningCopy(const TempDir& dir, const std::string& name);
// Lets it end and waits for it; its exit code.
std::optional<DWORD> endRunningCopy(const RunningCopy& copy);

// The arguments of this process after the program name, as
// CommandLineToArgvW splits them.
std::vector<std::string> commandLineArguments();
std::vector<std::string> splitCommandLine(const std::wstring& commandLine);

struct ChildResult {
    DWORD exitCode = 0;
    std::string output; // standard output and error together
};

// Runs this test program with the arguments and waits for it.
ChildResult runSelf(const std::vector<std::string>& arguments);

// Waits for a process that the code under test started. Nothing when it has
// already ended and cannot be opened any more.
std::optional<DWORD> waitForProcess(std::int64_t pid);

// The log lines in a text, without their date and time.
std::vector<std::string> logMessages(const std::string& text);
