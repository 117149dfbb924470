// Windows has no calls relative to a folder handle in its documented API.
// Instead every folder of the chain is held open without delete sharing:
// while it is, nobody can rename, remove or replace it, so the path built
// from their names keeps naming these very folders, and no element is a
// reparse point (checked through its own handle).
#include "platform/directory.h"
#include "platform/fault_seam.h"
#include "platform/win32_internal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// Reads the thread's last error, so it must run before any other Win32 call can overwrite the
// code.
std::error_code lastError()
{
    return win32Error(GetLastError());
}

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Accepts one path element that stays in its folder: "part.tmp" passes, while "", ".", "..", "a/b"
// and "x:y" fail. A colon could introduce a drive or an alternate data stream.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

// Opens a folder as the entry itself; a reparse point or a file fails.
UniqueHandle openFolder(const std::string& path, bool followLinks, std::error_code& err)
{
    // FILE_FLAG_BACKUP_SEMANTICS is required to get a handle to a folder at all. Without
    // followLinks the handle stands for a link itself, so the check below can see it.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    UniqueHandle folder(CreateFileW(win32Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr));
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null, so a plain null test would
    // miss it.
    if (folder.get() == INVALID_HANDLE_VALUE) {
        folder.release();
        err = lastError();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) {
        err = lastError();
        return {};
    }
    // A junction opened with followLinks false shows both the directory and the reparse bit and is
    // refused. With followLinks true the handle already stands for the folder it leads to.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (!followLinks && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        err = std::make_error_code(std::errc::not_a_directory);
        return {};
    }
    return folder;
}

// Joins 32-bit halves: index high 1 and low 5 give 4294967301. The high half is widened first,
// since shifting a 32-bit value by 32 is undefined. The volume serial goes along because an index
// is unique only within its volume.
FileIdentity identityOfInfo(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            info.nNumberOfLinks, (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

bool isMissing(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

} // namespace

// Each folder comes after its parent, so the last handle is the Directory itself, which identity()
// relies on.
struct Directory::Handles {
    std::vector<UniqueHandle> chain; // the base first
};

Directory::Directory() = default;
Directory::Directory(Directory&& other) noexcept = default;
Directory& Directory::operator=(Directory&& other) noexcept = default;
Directory::~Directory() = default;

// Walks below one element at a time and keeps a handle to each folder passed. Base "C:\data" with
// below "a//./b" opens C:\data, C:\data\a and C:\data\a\b, three handles in all. Only the base may
// be a link. On failure the result is a closed Directory with err set.
Directory Directory::open(const std::string& base, const std::string& below, std::error_code& err)
{
    err.clear();
    auto handles = std::make_unique<Handles>();
    UniqueHandle first = openFolder(base, true, err);
    if (!first)
        return {};
    handles->chain.push_back(std::move(first));
    std::string path = base;
    std::string_view rest = below;
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !isSeparator(rest[end]))
            ++end;
        const std::string element(rest.substr(0, end));
        // Drops the element and its separator; the last element may have none, and removing more
        // than the view holds is undefined.
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        if (element.empty() || element == ".")
            continue;
        // ".." would step back out of the chain being built.
        if (element == ".." || element.find(':') != std::string::npos) {
            err = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        // A base such as "C:\" already ends in a separator, so none is added.
        if (!path.empty() && !isSeparator(path.back()))
            path += '\\';
        path += element;
        UniqueHandle next = openFolder(path, false, err);
        if (!next)
            return {};
        handles->chain.push_back(std::move(next));
    }
    Directory directory;
    directory.handles_ = std::move(handles);
    directory.path_ = std::move(path);
    return directory;
}

// False for a default-built Directory and for the result of a failed open or createFolder.
bool Directory::isOpen() const
{
    return handles_ && !handles_->chain.empty();
}

// CREATE_NEW fails if the name is taken, so existing content is never overwritten. The handle
// lacks DELETE access, so a file to be renamed through its handle must come from openFile,
// createPart or openPart.
File Directory::createFile(const std::string& name, unsigned permissions, std::error_code& err) const
{
    MIREVAULT_FAULT_POINT(Create, path_ + '\\' + name, err, {});
    err.clear();
    File file;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return file;
    }
    // Only the owner's write bit counts: 0644 gives a normal file, 0444 a read-only one. The
    // attribute does not hinder writing through the handle that creates the file.
    DWORD attributes = (permissions & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE handle = CreateFileW(win32Widen(path_ + '\\' + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        err = lastError();
        return file;
    }
    file.handle_ = handle;
    return file;
}

// Opens an existing regular file for reading. The checks run on the open handle, so they hold for
// the file returned and not just for its name.
File Directory::openFile(const std::string& name, std::error_code& err) const
{
    err.clear();
    File file;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return file;
    }
    // DELETE, for moveOut's rename through this handle; others may only read.
    HANDLE handle = CreateFileW(win32Widen(path_ + '\\' + name).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        err = lastError();
        return file;
    }
    file.handle_ = handle;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        err = lastError();
        return {};
    }
    // GetFileType turns away devices and pipes, the attributes links and folders. A link count of
    // 2 means a second name leads to the same content.
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        err = notRegularFileError();
        return {};
    }
    return file;
}

// Deletes one file, link or empty folder; RemoveDirectoryW fails on a folder with entries, for
// which removeTree is there.
bool Directory::remove(const std::string& name, std::error_code& err) const
{
    MIREVAULT_FAULT_POINT(Delete, path_ + '\\' + name, err, false);
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const std::wstring path = win32Widen(path_ + '\\' + name);
    // DeleteFileW refuses a read-only file, so the attributes are needed before the deletion.
    DWORD attributes = GetFileAttributesW(path.c_str());
    // Not for a link: setting attributes by name could reach what it names.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // INVALID_FILE_ATTRIBUTES has every bit set, so it is ruled out before the directory bit is
    // tested. A missing name thus goes to DeleteFileW, whose error reaches the caller.
    BOOL removed = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                       ? RemoveDirectoryW(path.c_str())
                       : DeleteFileW(path.c_str());
    if (!removed) {
        err = lastError();
        return false;
    }
    return true;
}

// Here target is a complete path, not a name in this folder. The file's handle needs DELETE
// access.
bool Directory::moveOut(const File& file, const std::string& /*name: the handle is renamed*/,
                        const std::string& target, std::error_code& err) const
{
    MIREVAULT_FAULT_POINT(Rename, target, err, false);
    err.clear();
    // The rename goes through the handle that was checked, so it moves
    // that file whatever its name has come to mean.
    if (!win32RenameHandle(file.handle_, win32Widen(target))) {
        err = lastError();
        return false;
    }
    return true;
}

// ---- Staging ----
// The folders of the chain are held without delete sharing, so the paths
// built from their names keep leading here; only the last element is
// looked at as itself.

Directory Directory::createFolder(const std::string& name, std::error_code& err) const
{
    MIREVAULT_FAULT_POINT(Create, path_ + '\\' + name, err, {});
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    const std::string path = path_ + '\\' + name;
    if (!CreateDirectoryW(win32Widen(path).c_str(), nullptr)) {
        err = lastError();
        return {};
    }
    // The new Directory gets its own duplicates of the chain, so it does not depend on how long
    // this one lives.
    auto handles = std::make_unique<Handles>();
    HANDLE process = GetCurrentProcess();
    for (const UniqueHandle& held : handles_->chain) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(process, held.get(), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            err = lastError();
            return {};
        }
        handles->chain.emplace_back(copy);
    }
    // CreateDirectoryW returns no handle, so the folder is opened by name; a link or a file that
    // took the name in between is refused.
    UniqueHandle folder = openFolder(path, false, err);
    if (!folder)
        return {};
    handles->chain.push_back(std::move(folder));
    Directory made;
    made.handles_ = std::move(handles);
    made.path_ = path;
    return made;
}

// Success means the entry is gone, so a name that was not there counts as success too.
bool Directory::removeTree(const std::string& name, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const std::string path = path_ + '\\' + name;
    // Both calls stand in one condition, so no other call comes between the failed query and
    // GetLastError. Other failures, such as denied access, are left to the removal below.
    if (GetFileAttributesW(win32Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES && isMissing(GetLastError()))
        return true;
    // The qualifier matters: the bare name would find this method, whose plainName check refuses a
    // full path.
    return platform::removeTree(path, err); // links go themselves
}

// Needs an open Directory, since the last handle of the chain is taken without a test.
std::optional<FileIdentity> Directory::identity(std::error_code& err) const
{
    err.clear();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handles_->chain.back().get(), &info)) {
        err = lastError();
        return std::nullopt;
    }
    return identityOfInfo(info);
}

std::optional<FileIdentity> Directory::identityOf(const std::string& name, std::error_code& err) const
{
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return identityAt(path_ + '\\' + name, err);
}

// Takes a complete path, so moveOver can use it on a target outside this folder. A link at the end
// yields the link's own identity, and folders can be opened too.
std::optional<FileIdentity> Directory::identityAt(const std::string& path, std::error_code& err)
{
    err.clear();
    UniqueHandle entry(CreateFileW(win32Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (entry.get() == INVALID_HANDLE_VALUE) {
        entry.release();
        err = lastError();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(entry.get(), &info)) {
        err = lastError();
        return std::nullopt;
    }
    return identityOfInfo(info);
}

// Builds the full path that moveOut wants. The old name is not checked, because the handle alone
// decides which file moves.
bool Directory::moveInto(const File& file, const std::string& name, const Directory& into, const std::string& newName,
                         std::error_code& err) const
{
    if (!plainName(newName) || !into.isOpen()) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return moveOut(file, name, into.path_ + '\\' + newName, err);
}

// Moves by name, then verifies. A rename within an NTFS volume keeps the file index, so the entry
// at target can be compared with expected, an identity taken before the move.
bool Directory::moveOver(const std::string& name, const FileIdentity& expected, const std::string& target,
                         std::error_code& err) const
{
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // By name, with the waits for a scanner and the read-only target
    // handled there. Only an administrator can write in the folder, and
    // what arrives is checked all the same.
    if (!platform::replaceFile(path_ + '\\' + name, target, err))
        return false;
    std::error_code ignored;
    std::optional<FileIdentity> arrived = identityAt(target, ignored);
    // An entry that cannot be read counts as the wrong one. The caller gets operation_canceled
    // either way, whatever the check or the cleanup reported.
    if (!arrived || !arrived->sameFile(expected)) {
        platform::removeTree(target, ignored);
        err = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    return true;
}

// Only leaf is checked here; moveOver checks name.
bool Directory::moveOverInto(const std::string& name, const FileIdentity& expected, const Directory& into,
                             const std::string& leaf, std::error_code& err) const
{
    if (!plainName(leaf) || !into.isOpen()) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Every folder of into's chain is held open without delete sharing, so
    // none of them can be renamed or swapped for a junction while the name
    // below them is used.
    return moveOver(name, expected, into.path() + '\\' + leaf, err);
}

bool Directory::exchange(const std::string& /*name*/, const std::string& /*target*/, std::error_code& err) const
{
    err = std::make_error_code(std::errc::operation_not_supported);
    return false;
}

// Only name is checked, as from is a complete path and may lie anywhere.
bool Directory::moveIn(const std::string& from, const std::string& name, std::error_code& err) const
{
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return platform::replaceFile(from, path_ + '\\' + name, err);
}

// The reverse of moveIn: here to is the complete path. Use moveOver where the arriving file must
// match a known identity.
bool Directory::moveBack(const std::string& name, const std::string& to, std::error_code& err) const
{
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return platform::replaceFile(path_ + '\\' + name, to, err);
}

// Check and change go through one handle, so the file that passed the checks is the one changed.
bool Directory::setPermissionsOf(const std::string& name, unsigned mode, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    UniqueHandle file(CreateFileW(win32Widen(path_ + '\\' + name).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        err = lastError();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
        err = lastError();
        return false;
    }
    // A second name would carry the change elsewhere.
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        err = notRegularFileError();
        return false;
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
        err = lastError();
        return false;
    }
    // Mode 0644 clears the read-only bit and 0444 sets it; other attributes, such as hidden, are
    // kept.
    DWORD attributes = (mode & 0200) != 0 ? basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY
                                          : basic.FileAttributes | FILE_ATTRIBUTE_READONLY;
    // Zero in FILE_BASIC_INFO means leave unchanged. A file whose sole attribute was read-only
    // comes to 0 here and would stay read-only without FILE_ATTRIBUTE_NORMAL.
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    basic.CreationTime.QuadPart = 0; // times unchanged
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic)) {
        err = lastError();
        return false;
    }
    return true;
}

bool Directory::lockExclusive(std::error_code& err) const
{
    // Held without delete sharing, the folder can be neither renamed nor
    // removed while this process runs: nothing more to take.
    err.clear();
    return isOpen();
}

// ---- end of staging ----

} // namespace platform

// A file written beside its target, held by one handle to its install.
// Opened without delete sharing, nobody else can rename, remove or replace
// it while it stays open; it is renamed through that very handle.
namespace platform {

namespace {

// The handle stands for a regular file with one name, opened as the entry.
bool isOwnFile(HANDLE handle, std::error_code& err)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        err = lastError();
        return false;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        err = notRegularFileError();
        return false;
    }
    return true;
}

} // namespace

// Unlike the handle from createFile, this one can also read back what was written and be used for
// the rename in replaceWith.
File Directory::createPart(const std::string& name, unsigned permissions, std::error_code& err) const
{
    MIREVAULT_FAULT_POINT(Create, path_ + '\\' + name, err, {});
    err.clear();
    File file;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return file;
    }
    DWORD attributes = (permissions & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // DELETE, for the rename through this handle.
    HANDLE handle = CreateFileW(win32Widen(path_ + '\\' + name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        err = lastError();
        return file;
    }
    file.handle_ = handle;
    return file;
}

File Directory::openPart(const std::string& name, std::error_code& err) const
{
    MIREVAULT_FAULT_POINT(Create, path_ + '\\' + name, err, {});
    err.clear();
    File file;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return file;
    }
    // FILE_APPEND_DATA without FILE_WRITE_DATA lets the handle write only at the end, so bytes
    // already in the part cannot be overwritten.
    HANDLE handle = CreateFileW(win32Widen(path_ + '\\' + name).c_str(), GENERIC_READ | FILE_APPEND_DATA | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        err = lastError();
        return file;
    }
    file.handle_ = handle;
    if (!isOwnFile(handle, err))
        return {};
    return file;
}

// Tells whether name still leads to the file behind the handle. False with err clear means
// something else bears the name; false with err set means the question could not be answered.
bool Directory::holds(const File& file, const std::string& name, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so a folder under this name gives a plain
    // false instead of an error.
    UniqueHandle named(CreateFileW(win32Widen(path_ + '\\' + name).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (named.get() == INVALID_HANDLE_VALUE) {
        named.release();
        err = lastError();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION there{};
    if (!GetFileInformationByHandle(file.handle_, &held) || !GetFileInformationByHandle(named.get(), &there)) {
        err = lastError();
        return false;
    }
    return (there.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
           held.dwVolumeSerialNumber == there.dwVolumeSerialNumber && held.nFileIndexHigh == there.nFileIndexHigh &&
           held.nFileIndexLow == there.nFileIndexLow;
}

// Here target is a plain name in this folder, not a path as in moveOut; holds checks name.
bool Directory::replaceWith(const File& file, const std::string& name, const std::string& target,
                            std::error_code& err) const
{
    err.clear();
    if (!plainName(target)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Any false from holds, a missing name included, becomes operation_canceled before target is
    // touched.
    if (!holds(file, name, err)) {
        err = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    // The handle moves its own file, whatever its name has come to mean.
    return win32ReplaceThroughHandle(file.handle_, path_ + '\\' + target, err);
}

} // namespace platform
