// app/log.h for the Windows test program: the loader's line format and
// outputs, written directly; spdlog is not built for mingw-w64 on Debian.
#include "app/log.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>
#include <optional>

namespace {

std::mutex logMutex;
std::optional<platform::File> logFile;

std::string timestamp()
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", now.wYear, now.wMonth, now.wDay, now.wHour,
                       now.wMinute, now.wSecond);
}

void writeStream(DWORD which, const std::string& line)
{
    DWORD written = 0;
    // Without a console or a redirection there is nowhere to write: the file has the line.
    WriteFile(GetStdHandle(which), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

} // namespace

void logLine(std::string_view message)
{
    std::string line = timestamp();
    line += message;
    line += '\n';
    std::lock_guard lock(logMutex);
    if (!logFile) {
        writeStream(STD_ERROR_HANDLE, line);
        return;
    }
    std::error_code err;
    if (logFile->write(line.data(), line.size(), err))
        writeStream(STD_OUTPUT_HANDLE, line);
}

void fatal(std::string_view message)
{
    logLine(message);
    platform::exitProcess(1);
}

void redirectLog(platform::File file)
{
    std::lock_guard lock(logMutex);
    logFile = std::move(file);
}

bool closeLog()
{
    std::lock_guard lock(logMutex);
    if (!logFile)
        return true;
    std::error_code err;
    bool closed = logFile->close(err);
    logFile.reset();
    return closed;
}
