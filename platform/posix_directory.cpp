/*
 * Does its file work relative to an open folder descriptor, so that a folder renamed or relinked
 * meanwhile does not redirect it. open and createFolder yield a Directory whose descriptor the
 * other members hand to the *at calls; they need it to be open and, for their own folder, do not
 * test that. Names must be single plain names, and failures come back through err, which is
 * cleared at the start. Renames go by name, so the checked moves compare the identity of what
 * arrived with the one expected and take a mismatch away again.
 */
#include "platform/directory.h"
#include "platform/posix_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace platform {

// Owns the folder's descriptor, with -1 for none. While open walks down, each early return closes
// the folder reached so far through this destructor.
struct Directory::Handles {
    int fd = -1;
    ~Handles()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

// Must be called right after the failing call, before another one can overwrite errno. The generic
// category lets callers compare the result with std::errc values.
std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// The backslash counts here too, although POSIX allows it in names: "a\b" is two elements.
// plainName refuses the same two characters, so both agree on what one name is.
bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// A name inside the folder, never a path: a separator or a dot-dot would
// lead out of it.
bool plainName(const std::string& name)
{
    // Only the whole names "." and ".." are refused; "..a" and "a..b" pass.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// Filled by position, so the order must match the fields of FileIdentity. Device and inode come
// first and are what moveOut reads back as volume and index.
FileIdentity identityOfStat(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_nlink), static_cast<std::int64_t>(st.st_size)};
}

// The entry at name in the folder, never followed.
std::optional<FileIdentity> entryIdentity(int folder, const char* name, std::error_code& err)
{
    // err is written on failure only, so callers clear it first. With AT_FDCWD as folder, name may
    // be a whole path: links in its earlier parts are followed, only the last element is not.
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = lastError();
        return std::nullopt;
    }
    return identityOfStat(st);
}

} // namespace

// These are defaulted here, after Handles is defined, because destroying the owned handle needs
// the complete type.
Directory::Directory() = default;
Directory::Directory(Directory&& other) noexcept = default;
Directory& Directory::operator=(Directory&& other) noexcept = default;
Directory::~Directory() = default;

// Walks from base through below one element at a time, opening each relative to the folder before
// it. base may itself be a link, the elements of below may not. Nothing is created: a missing
// folder ends the walk with an error. With base "/srv" and below "a//b/./c" it opens a, b and c,
// and the path becomes "/srv/a/b/c".
Directory Directory::open(const std::string& base, const std::string& below, std::error_code& err)
{
    err.clear();
    auto handles = std::make_unique<Handles>();
    handles->fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handles->fd < 0) {
        err = lastError();
        return {};
    }
    std::string path = base;
    std::string_view rest = below;
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !isSeparator(rest[end]))
            ++end;
        const std::string element(rest.substr(0, end));
        // Drops the element and one separator, if there is one. For "a/b", end is 1 and rest
        // becomes "b"; then end equals the size, rest becomes empty and the loop stops.
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        // Leading, doubled and trailing separators give empty elements, so a leading one does not
        // turn below into an absolute path.
        if (element.empty() || element == ".")
            continue;
        // Refused here because O_NOFOLLOW would not stop it: dot-dot is a real folder entry, not a
        // link.
        if (element == "..") {
            err = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        // O_NOFOLLOW: a link here fails with ELOOP instead of being taken.
        int next = ::openat(handles->fd, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            err = lastError();
            return {};
        }
        ::close(std::exchange(handles->fd, next));
        // A base that ends in a separator gets no second one: "/" and "a" give "/a".
        if (!path.empty() && !isSeparator(path.back()))
            path += '/';
        path += element;
    }
    Directory directory;
    // The descriptor decides which folder is meant. The path is just the spelling that was walked,
    // and goes stale if the folder is renamed later.
    directory.handles_ = std::move(handles);
    directory.path_ = std::move(path);
    return directory;
}

// The null test covers a default-constructed Directory, which is also what open and createFolder
// return on failure.
bool Directory::isOpen() const
{
    return handles_ && handles_->fd >= 0;
}

File Directory::createFile(const std::string& name, unsigned permissions, std::error_code& err) const
{
    err.clear();
    File file;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return file;
    }
    // O_EXCL makes this fail with EEXIST if anything stands under the name, even a link that leads
    // nowhere. The umask still narrows the permissions asked for.
    file.fd_ = ::openat(handles_->fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(permissions));
    if (file.fd_ < 0)
        err = lastError();
    return file;
}

File Directory::openFile(const std::string& name, std::error_code& err) const
{
    err.clear();
    File file;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return file;
    }
    // O_NONBLOCK: a FIFO planted here must not hold the open.
    file.fd_ = ::openat(handles_->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd_ < 0) {
        err = lastError();
        return file;
    }
    struct stat st {};
    // Asked of the descriptor, not the name, so the file checked is the file returned even if the
    // name changes hands in between.
    if (::fstat(file.fd_, &st) != 0) {
        err = lastError();
        return {};
    }
    // A second name would let the bytes be changed from elsewhere.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        // Folders, FIFOs and devices end here, and so does a file whose last name is already gone,
        // with a link count of 0.
        err = notRegularFileError();
        return {};
    }
    // O_NONBLOCK was wanted for the open alone. The flags are read first so that clearing this one
    // bit leaves the others as they were.
    int status = ::fcntl(file.fd_, F_GETFL);
    if (status == -1 || ::fcntl(file.fd_, F_SETFL, status & ~O_NONBLOCK) != 0) {
        err = lastError();
        return {};
    }
    return file;
}

bool Directory::remove(const std::string& name, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    struct stat st {};
    // unlinkat takes a folder only with AT_REMOVEDIR, and then only an empty one. If the look
    // fails, flags stays 0 and unlinkat reports the error itself, such as a missing name.
    int flags = ::fstatat(handles_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
                    ? AT_REMOVEDIR
                    : 0;
    if (::unlinkat(handles_->fd, name.c_str(), flags) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

bool Directory::moveOut(const File& file, const std::string& name, const std::string& target,
                        std::error_code& err) const
{
    err.clear();
    // Taken from the open file before the rename, to have something to compare the arrived entry
    // with.
    std::optional<FileIdentity> held = file.identity(err);
    if (!held)
        return false;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Nothing may stand at the target: a rename would replace it unseen.
    struct stat existing {};
    // lstat, so that a link leading nowhere also counts as standing there. Any failure is read as
    // a free target; a real obstacle, such as a missing parent folder, then shows up in the
    // rename.
    if (::lstat(target.c_str(), &existing) == 0) {
        err = std::make_error_code(std::errc::file_exists);
        return false;
    }
    // A target on another file system fails with EXDEV; nothing is copied.
    if (::renameat(handles_->fd, name.c_str(), AT_FDCWD, target.c_str()) != 0) {
        err = lastError();
        return false;
    }
    // POSIX renames by name only: what arrived must be the file held, not
    // one swapped in under the name since it was opened.
    struct stat arrived {};
    if (::lstat(target.c_str(), &arrived) != 0 || static_cast<std::uint64_t>(arrived.st_dev) != held->volume ||
        static_cast<std::uint64_t>(arrived.st_ino) != held->index) {
        ::unlink(target.c_str());
        // Tells a mismatch apart from a failed rename, which passes on its own errno.
        err = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    return true;
}


// ---- Staging ----

Directory Directory::createFolder(const std::string& name, std::error_code& err) const
{
    // Makes one folder and returns it open, ready for the same calls as this one.
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    // An existing folder is not reused: mkdirat fails with EEXIST. The umask narrows 0777.
    if (::mkdirat(handles_->fd, name.c_str(), 0777) != 0) {
        err = lastError();
        return {};
    }
    auto handles = std::make_unique<Handles>();
    // Opening is a second step by name, so O_NOFOLLOW refuses a link put there since. If this
    // fails, the folder just made is left in place.
    handles->fd = ::openat(handles_->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handles->fd < 0) {
        err = lastError();
        return {};
    }
    Directory folder;
    folder.handles_ = std::move(handles);
    folder.path_ = path_ + (!path_.empty() && !isSeparator(path_.back()) ? "/" : "") + name;
    return folder;
}

bool Directory::removeTree(const std::string& name, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (removeAt(handles_->fd, name, err))
        return true;
    // A name that is already gone counts as removed, so a repeated call succeeds.
    if (err == std::errc::no_such_file_or_directory) {
        err.clear();
        return true;
    }
    return false;
}

std::optional<FileIdentity> Directory::identity(std::error_code& err) const
{
    err.clear();
    struct stat st {};
    // Describes the folder held, even if it was renamed after it was opened.
    if (::fstat(handles_->fd, &st) != 0) {
        err = lastError();
        return std::nullopt;
    }
    return identityOfStat(st);
}

std::optional<FileIdentity> Directory::identityOf(const std::string& name, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return entryIdentity(handles_->fd, name.c_str(), err);
}

// Takes a whole path, resolved from the working directory unless absolute, which is why plainName
// is not asked. A link at its end is described as itself.
std::optional<FileIdentity> Directory::identityAt(const std::string& path, std::error_code& err)
{
    err.clear();
    return entryIdentity(AT_FDCWD, path.c_str(), err);
}

// Does what moveOut does, but into a second open folder, so no path is resolved on either side.
// The new name must be free.
bool Directory::moveInto(const File& file, const std::string& name, const Directory& into, const std::string& newName,
                         std::error_code& err) const
{
    err.clear();
    std::optional<FileIdentity> held = file.identity(err);
    if (!held)
        return false;
    if (!plainName(name) || !plainName(newName) || !into.isOpen()) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    struct stat existing {};
    if (::fstatat(into.handles_->fd, newName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        err = std::make_error_code(std::errc::file_exists);
        return false;
    }
    if (::renameat(handles_->fd, name.c_str(), into.handles_->fd, newName.c_str()) != 0) {
        err = lastError();
        return false;
    }
    // Keeps the look-up's own error out of err: a vanished entry and a wrong one are both reported
    // as operation_canceled.
    std::error_code ignored;
    std::optional<FileIdentity> arrived = entryIdentity(into.handles_->fd, newName.c_str(), ignored);
    if (!arrived || !arrived->sameFile(*held)) {
        ::unlinkat(into.handles_->fd, newName.c_str(), 0);
        err = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    return true;
}

// Unlike moveOut, this replaces what stands at target, within the limits of rename: a folder gives
// way only to a folder, and only if empty. The caller takes the expected identity beforehand.
bool Directory::moveOver(const std::string& name, const FileIdentity& expected, const std::string& target,
                         std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (::renameat(handles_->fd, name.c_str(), AT_FDCWD, target.c_str()) != 0) {
        err = lastError();
        return false;
    }
    // Renamed by name: what arrived must be the file expected, not one put
    // under the name meanwhile.
    std::error_code ignored;
    std::optional<FileIdentity> arrived = entryIdentity(AT_FDCWD, target.c_str(), ignored);
    if (!arrived || !arrived->sameFile(expected)) {
        // Qualified to reach the free function that takes a path; the bare name would find the
        // member, which takes a name in this folder.
        platform::removeTree(target, ignored);
        err = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    return true;
}

// Puts the entry at leaf in the other folder, replacing what is there. If new N is at name and old
// O at leaf, the exchange leaves N at leaf and O at name, and O is then deleted. This way a folder
// with contents can be replaced too, which a plain rename refuses.
bool Directory::moveOverInto(const std::string& name, const FileIdentity& expected, const Directory& into,
                             const std::string& leaf, std::error_code& err) const
{
    err.clear();
    if (!plainName(name) || !plainName(leaf) || !into.isOpen()) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const int from = handles_->fd;
    const int to = into.handles_->fd;
    std::error_code ignored;
    // Looks leaf up afresh on each call, so it must run after the move it is to judge.
    const auto arrivedAsExpected = [&] {
        std::optional<FileIdentity> arrived = entryIdentity(to, leaf.c_str(), ignored);
        return arrived && arrived->sameFile(expected);
    };
    // A failed look-up counts as nothing there and leads to the plain rename.
    std::optional<FileIdentity> standing = entryIdentity(to, leaf.c_str(), ignored);
    if (standing) {
        if (exchangeAt(from, name.c_str(), to, leaf.c_str(), err)) {
            if (!arrivedAsExpected()) {
                // Not ours: the old file goes back, what came goes.
                exchangeAt(from, name.c_str(), to, leaf.c_str(), ignored);
                removeTree(name, ignored);
                err = std::make_error_code(std::errc::operation_canceled);
                return false;
            }
            // The old entry now stands under name. A false from here means that the new one is in
            // place but the old one could not be removed.
            return removeTree(name, err);
        }
        // Only a lacking exchange falls through to the plain rename; other errors end the move.
        if (err != std::errc::operation_not_supported)
            return false;
        err.clear();
    }
    // Reached with nothing seen at leaf, or without support for exchanging. In the second case an
    // old folder must be empty for this to succeed.
    if (::renameat(from, name.c_str(), to, leaf.c_str()) != 0) {
        err = lastError();
        return false;
    }
    if (!arrivedAsExpected()) {
        ::unlinkat(to, leaf.c_str(), 0);
        err = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    return true;
}

bool Directory::exchange(const std::string& name, const std::string& target, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // No identity is compared, unlike in moveOverInto, so a caller who cares which entry arrived
    // has to look afterwards.
    return exchangeAt(handles_->fd, name.c_str(), AT_FDCWD, target.c_str(), err);
}

bool Directory::moveIn(const std::string& from, const std::string& name, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Takes whatever stands at from, and a file already under name is replaced without notice.
    // Both must lie on one file system.
    if (::renameat(AT_FDCWD, from.c_str(), handles_->fd, name.c_str()) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

bool Directory::moveBack(const std::string& name, const std::string& to, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // The reverse of moveIn, equally unchecked: where moveOut refuses a taken target, this
    // replaces a file standing there.
    if (::renameat(handles_->fd, name.c_str(), AT_FDCWD, to.c_str()) != 0) {
        err = lastError();
        return false;
    }
    return true;
}

bool Directory::setPermissionsOf(const std::string& name, unsigned mode, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // O_PATH: the entry itself whatever its bits allow; a link opens as the
    // link and is refused below.
    int fd = ::openat(handles_->fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = lastError();
        return false;
    }
    struct stat st {};
    // Stays false on each failing branch, so that all of them share the one close at the end.
    bool done = false;
    if (::fstat(fd, &st) != 0) {
        err = lastError();
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        err = notRegularFileError(); // a second name would see the change
    } else {
        // The kernel's own name of the open file: the change reaches it, and
        // nothing a name leads to now.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        // fchmod does not accept an O_PATH descriptor, hence the way through /proc, which must be
        // mounted. The mask drops the file type bits: 0100644 becomes 0644.
        done = ::chmod(self.c_str(), static_cast<mode_t>(mode & 07777)) == 0;
        // Read before the close below, which could overwrite errno.
        if (!done)
            err = lastError();
    }
    ::close(fd);
    return done;
}

// Takes the lock without waiting. It belongs to this open descriptor and ends when that is closed;
// there is no unlock call here. It is advisory: it binds only those who also call flock, including
// a second open of the same folder in this process.
bool Directory::lockExclusive(std::error_code& err) const
{
    err.clear();
    while (::flock(handles_->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // Held by someone else becomes "busy", so callers can tell it from a real failure.
        err = errno == EWOULDBLOCK ? std::make_error_code(std::errc::device_or_resource_busy) : lastError();
        return false;
    }
    return true;
}

// ---- end of staging ----

} // namespace platform

// A file written beside its target, held by one handle to its install.
namespace platform {

namespace {

// Inode numbers are unique within one device only, so both have to match.
bool sameEntry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry itself, a regular file with one name: a link or a second name
// would let the bytes be read or changed from elsewhere.
bool isOwnFile(int fd, std::error_code& err)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = lastError();
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        err = notRegularFileError();
        return false;
    }
    return true;
}

} // namespace

File Directory::createPart(const std::string& name, unsigned permissions, std::error_code& err) const
{
    err.clear();
    File file;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return file;
    }
    // Opened for reading as well, unlike in createFile, so the written bytes can be read back
    // through the same handle.
    file.fd_ = ::openat(handles_->fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(permissions));
    if (file.fd_ < 0)
        err = lastError();
    return file;
}

// Reopens an existing part to continue it; a missing one is an error and is not created. With
// O_APPEND each write lands at the end, wherever reading has moved the position.
File Directory::openPart(const std::string& name, std::error_code& err) const
{
    err.clear();
    File file;
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return file;
    }
    // O_NONBLOCK: a FIFO planted here must not hold the open.
    file.fd_ = ::openat(handles_->fd, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd_ < 0) {
        err = lastError();
        return file;
    }
    if (!isOwnFile(file.fd_, err))
        return {};
    int status = ::fcntl(file.fd_, F_GETFL);
    if (status == -1 || ::fcntl(file.fd_, F_SETFL, status & ~O_NONBLOCK) != 0) {
        err = lastError();
        return {};
    }
    return file;
}

// Tells whether name still leads to the open file. False with err clear means that something else
// stands there; false with err set means that the question could not be answered.
bool Directory::holds(const File& file, const std::string& name, std::error_code& err) const
{
    err.clear();
    if (!plainName(name)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(file.fd_, &held) != 0) {
        err = lastError();
        return false;
    }
    if (::fstatat(handles_->fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        err = lastError();
        return false;
    }
    return S_ISREG(named.st_mode) && sameEntry(held, named);
}

// Renames the part over target inside this folder, asking holds both before and after.
bool Directory::replaceWith(const File& file, const std::string& name, const std::string& target,
                            std::error_code& err) const
{
    err.clear();
    if (!plainName(target)) {
        err = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Replaces whatever holds reported, so a name that is not plain also ends as
    // operation_canceled here, while a bad target gives invalid_argument.
    if (!holds(file, name, err)) {
        err = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    // An existing file at target is replaced in one step: whoever opens it gets the old file or
    // the new one.
    if (::renameat(handles_->fd, name.c_str(), handles_->fd, target.c_str()) != 0) {
        err = lastError();
        return false;
    }
    // A rename by name: a file swapped in between the look and the rename
    // would have moved instead. It does not stay at the target.
    if (!holds(file, target, err)) {
        ::unlinkat(handles_->fd, target.c_str(), 0);
        err = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    return true;
}

} // namespace platform
