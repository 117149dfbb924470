// Stands in for the runtime's bin\java.exe in the Windows end-to-end runs:
// writes how it was started to the file named by MIREVAULT_LAUNCH_RECORD,
// in UTF-8, one item a line: "show=" and the show-window request ("default"
// when none), "console=" and whether a console window exists (a visible one
// would flash up before the game's launcher), then its command line's words
// as CommandLineToArgvW splits them, the program first.
// With MIREVAULT_STANDIN_RUN_UNTIL set it is the running game instead: it
// prints "running", keeps running (Windows holds its file as a running
// program's image) until the file that variable names exists, and records
// nothing. Gives up after two minutes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

std::string utf8(const wchar_t* text)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    return result;
}

std::string record()
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    std::string text = "show=";
    text += (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? std::to_string(startup.wShowWindow) : "default";
    text += "\nconsole=";
    HWND console = GetConsoleWindow();
    text += console == nullptr ? "none" : (IsWindowVisible(console) ? "visible" : "hidden");
    text += '\n';
    int count = 0;
    std::unique_ptr<wchar_t*, LocalFreer> words(CommandLineToArgvW(GetCommandLineW(), &count));
    for (int i = 0; words && i < count; ++i)
        text += utf8(words.get()[i]) + '\n';
    return text;
}

} // namespace

int main()
{
    wchar_t until[MAX_PATH];
    DWORD untilLength = GetEnvironmentVariableW(L"MIREVAULT_STANDIN_RUN_UNTIL", until, MAX_PATH);
    if (untilLength > 0 && untilLength < MAX_PATH) {
        std::printf("running\n");
        std::fflush(stdout);
        for (int step = 0; step < 1200 && GetFileAttributesW(until) == INVALID_FILE_ATTRIBUTES; ++step)
            Sleep(100);
        return 0;
    }
    wchar_t path[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"MIREVAULT_LAUNCH_RECORD", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 2;
    std::string text = record();
    std::unique_ptr<void, HandleCloser> file(
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return 3;
    }
    DWORD written = 0;
    return WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                   written == text.size()
               ? 0
               : 4;
}
