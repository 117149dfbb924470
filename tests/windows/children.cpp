#include "children.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "app/log.h"
#include "app/log_file.h"
#include "files/delete_file.h"
#include "platform/platform.h"
#include "support.h"

namespace {

using Mode = std::function<int(const std::vector<std::string>&)>;

constexpr const char* kChildMarker = "MIREVAULT_WINDOWS_TESTS_CHILD";
constexpr int kUnknownMode = 64;

// How long a waiting child looks for its go-ahead before it gives up.
constexpr int kWaitSteps = 1500;
constexpr DWORD kWaitStepMs = 20;

std::string showText()
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    return (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? std::to_string(startup.wShowWindow) : "default";
}

// --report FILE [...]: what this process got, fields ended by NUL.
int report(const std::vector<std::string>& arguments)
{
    std::error_code err;
    DWORD ids[8];
    std::string text = platform::executablePath(err) + '\0' + showText() + '\0' +
                       (GetConsoleWindow() != nullptr ? "1" : "0") + '\0' +
                       std::to_string(GetConsoleProcessList(ids, 8)) + '\0';
    for (const std::string& word : splitCommandLine(GetCommandLineW()))
        text += word + '\0';
    writeFile(arguments.at(1), text);
    return 0;
}

// --wait-then-mark GO MARK: runs until GO appears, then writes MARK.
int waitThenMark(const std::vector<std::string>& arguments)
{
    for (int step = 0; step < kWaitSteps; ++step) {
        if (pathExists(arguments.at(1))) {
            writeFile(arguments.at(2), "marked");
            return 0;
        }
        Sleep(kWaitStepMs);
    }
    return 2;
}

// --load-then-wait LIBRARY READY GO: maps LIBRARY as a DLL is loaded (an
// image, no handle kept), writes READY, and runs until GO appears (the
// test asks several times, each waiting out the hold patience).
int loadThenWait(const std::vector<std::string>& arguments)
{
    if (LoadLibraryExW(widen(arguments.at(1)).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES) == nullptr)
        return 3;
    writeFile(arguments.at(2), "ready");
    for (int step = 0; step < 4 * kWaitSteps; ++step) {
        if (pathExists(arguments.at(3)))
            return 0;
        Sleep(kWaitStepMs);
    }
    return 2;
}

// --delete PATH: the loader's deletion, with its log on standard error.
int deletePath(const std::vector<std::string>& arguments)
{
    deleteFileIfExists(arguments.at(1));
    return 0;
}

// --log WORKDIR MESSAGE: the loader's log opening, one line, closing.
int logOnce(const std::vector<std::string>& arguments)
{
    openLog(arguments.at(1));
    logLine(arguments.at(2));
    return closeLog() ? 0 : 3;
}

// --exit-skipping-cleanup MARK: MARK would be written by an exit handler.
std::string exitMark;
int exitSkippingCleanup(const std::vector<std::string>& arguments)
{
    exitMark = arguments.at(1);
    std::atexit([] { writeFile(exitMark, "cleaned up"); });
    platform::exitProcess(7);
}

} // namespace

std::optional<int> runChildMode(const std::vector<std::string>& arguments)
{
    static const std::map<std::string, Mode> modes = {
        {"--report", report},
        {"--wait-then-mark", waitThenMark},
        {"--load-then-wait", loadThenWait},
        {"--delete", deletePath},
        {"--log", logOnce},
        {"--exit-skipping-cleanup", exitSkippingCleanup},
    };
    auto mode = arguments.empty() ? modes.end() : modes.find(arguments.front());
    if (mode != modes.end())
        return mode->second(arguments);
    if (platform::environmentVariable(kChildMarker))
        return kUnknownMode;
    return std::nullopt;
}

void markChildren()
{
    SetEnvironmentVariableW(widen(kChildMarker).c_str(), L"1");
}

ChildReport readReport(const std::string& path)
{
    std::string text = readFile(path);
    std::vector<std::string> fields;
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(text.substr(start, end - start));
    ChildReport result;
    if (fields.size() < 4)
        return result;
    result.executable = fields[0];
    result.show = fields[1];
    result.consoleWindow = fields[2] == "1";
    result.consoleProcesses = std::stoi(fields[3]);
    result.words.assign(fields.begin() + 4, fields.end());
    return result;
}

ChildReport startReporter(const std::string& program, const std::vector<std::string>& extra,
                          platform::StartMode mode, const std::string& reportPath)
{
    std::vector<std::string> arguments = {"--report", reportPath};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::error_code err;
    std::int64_t pid = platform::startProcess(program, arguments, mode, err);
    EXPECT_GT(pid, 0) << err.message();
    EXPECT_FALSE(err) << err.message();
    std::optional<DWORD> status = waitForProcess(pid);
    EXPECT_TRUE(!status || *status == 0);
    return readReport(reportPath);
}
