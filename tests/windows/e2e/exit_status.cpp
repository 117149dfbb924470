// exit_status RECORD PROGRAM [ARGUMENT...]: runs PROGRAM, waits for it and
// writes its exit status as Windows gives it (GetExitCodeProcess) to the
// file RECORD, then ends with the same status.
//
// Under Wine the Unix status of a process is not always its Windows one:
// once a process's last thread has ended, wineserver gives its Unix side
// about half a second to go (server/process.c, process_sigkill) and then
// sends SIGKILL, so on a loaded machine a loader that ended with
// ExitProcess(0) can read as -9 to whoever started wine. The record, written
// before this program ends, holds what the loader itself gave.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& word)
{
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3)
        return 120;
    std::wstring commandLine;
    for (int i = 2; i < argc; ++i)
        commandLine += (i > 2 ? L" " : L"") + quoted(argv[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(argv[2], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created))
        return 121;
    CloseHandle(created.hThread);
    WaitForSingleObject(created.hProcess, INFINITE);
    DWORD status = 0;
    if (!GetExitCodeProcess(created.hProcess, &status))
        return 122;
    CloseHandle(created.hProcess);
    const std::string text = std::to_string(status) + "\n";
    HANDLE record = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (record == INVALID_HANDLE_VALUE || !WriteFile(record, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        !FlushFileBuffers(record))
        return 123;
    CloseHandle(record);
    return static_cast<int>(status);
}
