// The fault seam (platform/fault_seam.h), built into the campaigns' test
// build only. Its counters live in a file (MIREVAULT_FAULT_STATE) under a
// named mutex, because a self-update is three processes in turn and the
// count runs across them all; a killed process has written it first.
#include "platform/fault_seam.h"
#include "platform/win32_internal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cwctype>
#include <optional>
#include <sstream>
#include <vector>

namespace platform {
namespace {

constexpr std::array<const char*, 5> kKinds{"create", "write", "flush", "rename", "delete"};
// The status a killed run ends with, told apart from the loader's own.
constexpr UINT kKilledStatus = 86;
// The counter file's length, padded with spaces.
constexpr std::size_t kRecordSize = 1024;

struct Settings {
    std::vector<std::wstring> roots; // lower case, backslashes, no trailing one
    std::vector<std::wstring> skipped; // file names never counted (the log, the lock)
    std::wstring state;
    int kind = -1; // -1: any
    long long at = 0; // 0: count only
    bool kill = true;
    DWORD error = 0;
};

std::wstring environment(const wchar_t* name)
{
    std::wstring value(32768, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(length < value.size() ? length : 0);
    return value;
}

std::wstring normal(std::wstring path)
{
    for (auto& c : path)
        c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    while (path.size() > 3 && path.back() == L'\\')
        path.pop_back();
    return path;
}

std::vector<std::wstring> list(const std::wstring& text)
{
    std::vector<std::wstring> items;
    std::wstringstream in(text);
    std::wstring item;
    while (std::getline(in, item, L';'))
        if (!item.empty())
            items.push_back(normal(item));
    return items;
}

const Settings& settings()
{
    static const Settings loaded = [] {
        Settings s;
        s.roots = list(environment(L"MIREVAULT_FAULT_ROOT"));
        s.skipped = list(environment(L"MIREVAULT_FAULT_SKIP"));
        s.state = environment(L"MIREVAULT_FAULT_STATE");
        const std::string op = win32Narrow(environment(L"MIREVAULT_FAULT_OP"));
        for (std::size_t i = 0; i < kKinds.size(); ++i)
            if (op == kKinds[i])
                s.kind = static_cast<int>(i);
        s.at = std::atoll(win32Narrow(environment(L"MIREVAULT_FAULT_AT")).c_str());
        const std::string action = win32Narrow(environment(L"MIREVAULT_FAULT_ACTION"));
        s.kill = action.empty() || action == "kill";
        if (action == "fail:sharing")
            s.error = ERROR_SHARING_VIOLATION;
        else if (action == "fail:disk-full")
            s.error = ERROR_DISK_FULL;
        else if (action == "fail:access-denied")
            s.error = ERROR_ACCESS_DENIED;
        else if (!s.kill)
            s.at = 0; // an action not understood injects nothing
        return s;
    }();
    return loaded;
}

bool watched(const std::wstring& path)
{
    const Settings& s = settings();
    const std::wstring name = normal(path);
    bool inside = false;
    for (const auto& root : s.roots)
        inside = inside || name == root || (name.size() > root.size() && name.compare(0, root.size(), root) == 0 &&
                                            name[root.size()] == L'\\');
    if (!inside)
        return false;
    const std::wstring leaf = name.substr(name.find_last_of(L'\\') + 1);
    for (const auto& skip : s.skipped)
        if (leaf == skip)
            return false;
    return true;
}

// The counts: one per kind, then any; whether the point fired; its call.
struct State {
    std::array<long long, kKinds.size() + 1> counts{};
    bool fired = false;
    std::string call;
};

State readState(HANDLE file)
{
    State state;
    std::string text(4096, '\0');
    DWORD read = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    if (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr))
        return state;
    text.resize(read);
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == "fired") {
            in >> state.fired;
        } else if (word == "call") {
            std::getline(in, state.call);
            if (!state.call.empty() && state.call.front() == ' ')
                state.call.erase(0, 1);
        } else {
            for (std::size_t i = 0; i <= kKinds.size(); ++i)
                if (word == (i < kKinds.size() ? kKinds[i] : "any"))
                    in >> state.counts[i];
        }
    }
    return state;
}

void writeState(HANDLE file, const State& state)
{
    std::ostringstream out;
    for (std::size_t i = 0; i <= kKinds.size(); ++i)
        out << (i < kKinds.size() ? kKinds[i] : "any") << ' ' << state.counts[i] << '\n';
    out << "fired " << state.fired << '\n' << "call " << state.call << '\n';
    // Always the same length, so nothing of a longer record stays behind.
    std::string text = out.str();
    text.resize(std::max<std::size_t>(text.size(), kRecordSize), ' ');
    DWORD written = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Counts the call; true when it is the chosen one. The counter file stays
// open for the process's life: opening it anew at every call made a run
// several times slower under Wine.
bool count(FaultCall call, const std::wstring& path)
{
    const Settings& s = settings();
    if (s.state.empty() || !watched(path))
        return false;
    static UniqueHandle mutex(CreateMutexW(nullptr, FALSE, L"Local\\MirevaultFaultSeam"));
    static UniqueHandle file(CreateFileW(s.state.c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return false;
    WaitForSingleObject(mutex.get(), INFINITE);
    State state = readState(file.get());
    const auto kind = static_cast<std::size_t>(call);
    ++state.counts[kind];
    ++state.counts[kKinds.size()];
    const long long number = s.kind < 0 ? state.counts[kKinds.size()] : state.counts[static_cast<std::size_t>(s.kind)];
    const bool chosen = s.at > 0 && !state.fired && (s.kind < 0 || s.kind == static_cast<int>(kind)) && number == s.at;
    if (chosen) {
        state.fired = true;
        state.call = std::string(kKinds[kind]) + " " + win32Narrow(path) + " (" + kKinds[kind] + " #" +
                     std::to_string(state.counts[kind]) + ", any #" + std::to_string(state.counts[kKinds.size()]) + ")";
    }
    writeState(file.get(), state);
    ReleaseMutex(mutex.get());
    return chosen;
}

bool act(std::error_code& err)
{
    const Settings& s = settings();
    if (s.kill)
        TerminateProcess(GetCurrentProcess(), kKilledStatus);
    SetLastError(s.error);
    err = win32Error(s.error);
    return true;
}

std::wstring pathOf(void* handle)
{
    std::wstring path(1024, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length == 0 || length >= path.size())
        return {};
    path.resize(length);
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

} // namespace

bool faultAt(FaultCall call, const std::string& path, std::error_code& err)
{
    return count(call, win32Widen(path)) && act(err);
}

bool faultAt(FaultCall call, void* handle, std::error_code& err)
{
    if (settings().state.empty())
        return false;
    return count(call, pathOf(handle)) && act(err);
}

} // namespace platform
