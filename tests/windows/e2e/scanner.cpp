// scanner FOLDER STOP: stands in for an antivirus or the search indexer.
// Opens each new or renamed file below FOLDER for 300 ms, reading, sharing
// reading and writing but not deletion, as those programs do: meanwhile
// the file cannot be renamed over, replaced or removed. Finds them two
// ways at once: ReadDirectoryChangesW on FOLDER's parent (so a FOLDER made
// later is seen from its first file), and a tight walk of the tree, since
// Wine's change notices miss files made in a folder just created. Prints
// "watching" once both run, one "held NAME" line per hold, and ends when
// the file STOP exists (or after ten minutes).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kHoldMilliseconds = 300;
std::mutex outputLock;

std::mutex seenLock;
std::map<std::wstring, ULONGLONG> seen; // path -> the file's creation time when last held

// Each file once a name and creation: a rename's new name is new.
bool firstTime(const std::wstring& path, ULONGLONG created)
{
    std::lock_guard<std::mutex> lock(seenLock);
    auto [it, added] = seen.emplace(path, created);
    if (added)
        return true;
    if (it->second == created)
        return false;
    it->second = created;
    return true;
}

void hold(std::wstring path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return; // a folder, gone already, or held by the writer without sharing
    FILETIME created{}, accessed{}, written{};
    GetFileTime(file, &created, &accessed, &written);
    if (!firstTime(path, (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime)) {
        CloseHandle(file);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(outputLock);
        std::printf("held %ls\n", path.c_str());
        std::fflush(stdout);
    }
    Sleep(kHoldMilliseconds);
    CloseHandle(file);
}

void walk(const std::wstring& folder)
{
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = folder + L"\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            walk(path);
            continue;
        }
        const ULONGLONG created =
            (ULONGLONG{found.ftCreationTime.dwHighDateTime} << 32) | found.ftCreationTime.dwLowDateTime;
        bool fresh = false;
        {
            std::lock_guard<std::mutex> lock(seenLock);
            auto it = seen.find(path);
            fresh = it == seen.end() || it->second != created;
        }
        if (fresh)
            std::thread(hold, path).detach();
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc != 3)
        return 2;
    std::wstring folder = argv[1];
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    const std::wstring stop = argv[2];
    const std::size_t cut = folder.find_last_of(L"\\/");
    const std::wstring parent = folder.substr(0, cut + 1);
    const std::wstring prefix = folder.substr(cut + 1) + L"\\";

    HANDLE watch = CreateFileW(parent.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (watch == INVALID_HANDLE_VALUE)
        return 1;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<DWORD> buffer(64 * 1024 / sizeof(DWORD));
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::atomic<bool> stopped{false};
    std::thread poller([&] {
        while (!stopped) {
            walk(folder);
            Sleep(1);
        }
    });
    poller.detach();
    bool announced = false;
    while (GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES && std::chrono::steady_clock::now() < deadline) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        ResetEvent(event);
        if (!ReadDirectoryChangesW(watch, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), TRUE,
                                   filter, nullptr, &overlapped, nullptr))
            return 1;
        if (!announced) {
            std::printf("watching\n");
            std::fflush(stdout);
            announced = true;
        }
        DWORD bytes = 0;
        while (WaitForSingleObject(event, 50) == WAIT_TIMEOUT) {
            if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) {
                stopped = true;
                return 0;
            }
        }
        if (!GetOverlappedResult(watch, &overlapped, &bytes, FALSE) || bytes == 0)
            continue; // overflow: the next round
        auto* entry = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buffer.data());
        for (;;) {
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            const bool fresh = entry->Action == FILE_ACTION_ADDED || entry->Action == FILE_ACTION_RENAMED_NEW_NAME;
            if (fresh && name.compare(0, prefix.size(), prefix) == 0)
                std::thread(hold, parent + name).detach();
            if (entry->NextEntryOffset == 0)
                break;
            entry = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(reinterpret_cast<char*>(entry) + entry->NextEntryOffset);
        }
    }
    stopped = true;
    return 0;
}
