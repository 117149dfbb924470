#include "platform/holder.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <restartmanager.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace platform {

namespace {

// A Restart Manager session, ended when its owner goes away.
class RestartSession {
public:
    RestartSession()
    {
        WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
        open_ = RmStartSession(&session_, 0, key) == ERROR_SUCCESS;
    }
    ~RestartSession()
    {
        if (open_)
            RmEndSession(session_);
    }
    RestartSession(const RestartSession&) = delete;
    RestartSession& operator=(const RestartSession&) = delete;

    bool isOpen() const { return open_; }
    DWORD id() const { return session_; }

private:
    DWORD session_ = 0;
    bool open_ = false;
};

// The image's file name, for a process the Restart Manager gives no name.
std::string imageName(DWORD processId)
{
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process)
        return {};
    std::vector<wchar_t> name(MAX_PATH * 4);
    auto size = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, name.data(), &size))
        return {};
    std::wstring_view full(name.data(), size);
    return win32Narrow(full.substr(full.find_last_of(L"\\/") == std::wstring_view::npos
                                       ? 0
                                       : full.find_last_of(L"\\/") + 1));
}

// The programs the Restart Manager finds using the file, its own image
// or a DLL they loaded included; none where it knows none (Wine knows
// none) or cannot say.
std::vector<RM_PROCESS_INFO> usersOf(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    RestartSession session;
    if (!session.isOpen())
        return {};
    LPCWSTR files[] = {path.c_str()};
    if (RmRegisterResources(session.id(), 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS)
        return {};
    std::vector<RM_PROCESS_INFO> found;
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    DWORD status = ERROR_MORE_DATA;
    // The list may grow between the two calls: then asked again.
    for (int round = 0; round < 3 && status == ERROR_MORE_DATA; ++round) {
        found.resize(needed);
        count = static_cast<UINT>(found.size());
        status = RmGetList(session.id(), &needed, &count, found.empty() ? nullptr : found.data(), &reasons);
    }
    if (status != ERROR_SUCCESS)
        return {};
    found.resize(std::min<std::size_t>(count, found.size()));
    return found;
}

// The first program using the file: its name and its process id, or empty.
std::string holderName(const std::wstring& path)
{
    const std::vector<RM_PROCESS_INFO> found = usersOf(path);
    if (found.empty())
        return {};
    const RM_PROCESS_INFO& first = found.front();
    std::string name = win32Narrow(first.strAppName);
    if (name.empty())
        name = imageName(first.Process.dwProcessId);
    if (name.empty())
        return {};
    return name + " (PID " + std::to_string(first.Process.dwProcessId) + ")";
}

enum class Refusal {
    None,    // opened, or failed for another reason (gone, say)
    Sharing, // ERROR_SHARING_VIOLATION
    Denied,  // ERROR_ACCESS_DENIED
};

// Opens the entry itself (never what a reparse point names) with access,
// sharing everything, and closes it at once.
Refusal openRefused(const std::wstring& path, DWORD access)
{
    UniqueHandle handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
    if (handle.get() != INVALID_HANDLE_VALUE)
        return Refusal::None;
    switch (GetLastError()) {
    case ERROR_SHARING_VIOLATION: return Refusal::Sharing;
    case ERROR_ACCESS_DENIED: return Refusal::Denied;
    default: return Refusal::None;
    }
}

// Whether the file cannot be replaced now. Opened as for a deletion: only
// a holder that shares no deletion refuses it. Then as for writing: a file
// mapped as a program's image (a running java.exe, a DLL it loaded) has no
// open handle to refuse the first open (a running image may even be
// renamed), yet it cannot be written, removed or replaced, and writing is
// what the file system refuses at the open, with a sharing violation. A
// read-only file refuses writing to everyone, so for it the Restart
// Manager is asked whether a program runs it.
bool heldNow(const std::wstring& path)
{
    if (openRefused(path, DELETE) == Refusal::Sharing)
        return true;
    switch (openRefused(path, FILE_WRITE_DATA)) {
    case Refusal::Sharing: return true;
    case Refusal::Denied: {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
               !usersOf(path).empty();
    }
    case Refusal::None: break;
    }
    return false;
}

} // namespace

std::optional<FileHolder> findHolder(const std::string& path)
{
    const std::wstring wide = win32Widen(path);
    const auto started = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause{10};
    // A scanner lets go within moments; a running program does not.
    while (heldNow(wide)) {
        const auto waited = std::chrono::steady_clock::now() - started;
        if (waited >= kHoldPatience)
            return FileHolder{holderName(wide)};
        Sleep(static_cast<DWORD>(
            std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(kHoldPatience - waited)).count() + 1));
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
    return std::nullopt;
}

std::optional<std::int64_t> freeSpace(const std::string& path)
{
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(win32Widen(path).c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    constexpr auto kMost = static_cast<ULONGLONG>(INT64_MAX);
    return static_cast<std::int64_t>(std::min(available.QuadPart, kMost));
}

} // namespace platform
