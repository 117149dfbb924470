// A folder of the loader's own, held open while files are made in it,
// checked and moved out. It is reached from a folder taken as it is (the
// base) one name at a time, none of them a link, and stays the folder it
// was when opened: a name swapped for a link afterwards does not lead what
// is done through it elsewhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace platform {

class Directory {
public:
    Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // Opens base, then each element of below (separated by '/' or '\\')
    // inside the one before as the entry itself: a link, junction or
    // anything but a folder there fails the open. On Windows every folder
    // of the chain stays open, so none of them can be renamed meanwhile.
    static Directory open(const std::string& base, const std::string& below, std::error_code& err);

    bool isOpen() const;
    // base and below joined, for messages and for what is given by name.
    const std::string& path() const { return path_; }

    // A new regular file; fails when anything stands at the name.
    File createFile(const std::string& name, unsigned permissions, std::error_code& err) const;
    // Opens a file for reading when it is a regular file with no other
    // name, never through a link. On Windows nobody may change, rename or
    // remove it while it stays open, so what is checked through it is what
    // moveOut moves.
    File openFile(const std::string& name, std::error_code& err) const;
    // Removes the entry itself (a link goes, not what it names).
    bool remove(const std::string& name, std::error_code& err) const;
    // Moves the file open as `file` (from openFile) out of here to target,
    // on the same volume, where nothing may stand yet. It fails, and what
    // it moved is taken back out of target's way, unless the file that
    // arrives is the one held.
    bool moveOut(const File& file, const std::string& name, const std::string& target, std::error_code& err) const;

    // A file written beside its target, held by one handle from its first
    // byte to the rename that installs it.
    //
    // Creates it for reading and writing; fails when anything stands at the
    // name. On Windows the handle may rename the file, and nobody else may
    // rename or remove it while it is open.
    File createPart(const std::string& name, unsigned permissions, std::error_code& err) const;
    // Opens one kept from before for reading and appending, as the entry
    // itself; anything but a regular file with no other name fails.
    File openPart(const std::string& name, std::error_code& err) const;
    // Whether the entry `name` here is, right now, the file open as `file`
    // (not a link, not another file renamed over it).
    bool holds(const File& file, const std::string& name, std::error_code& err) const;
    // Puts the file open as `file` (from createPart or openPart), named
    // `name` here, in place of `target` in this folder, in one step. It
    // fails with operation_canceled, and nothing takes the target's place,
    // unless the file that moves is the one held: on POSIX the names are
    // compared with the handle before and after a rename relative to this
    // folder; on Windows the handle itself is renamed.
    bool replaceWith(const File& file, const std::string& name, const std::string& target,
                     std::error_code& err) const;

    // ---- Staging: an extraction's files written aside and moved into place ----
    // What it writes goes into a folder made and held here, and leaves it
    // only by these calls, so a name swapped for a link meanwhile leads
    // nothing elsewhere; what arrives at a target is checked to be what
    // was held.

    // Makes the folder `name` here, where nothing may stand, and opens it
    // as itself: a link put there meanwhile fails the open.
    Directory createFolder(const std::string& name, std::error_code& err) const;
    // Removes the entry, a folder with all it holds; links go themselves,
    // never what they name. A missing entry is no failure.
    bool removeTree(const std::string& name, std::error_code& err) const;
    // The folder's own identity, and an entry's here (never followed).
    std::optional<FileIdentity> identity(std::error_code& err) const;
    std::optional<FileIdentity> identityOf(const std::string& name, std::error_code& err) const;
    // The entry at a path itself, never followed.
    static std::optional<FileIdentity> identityAt(const std::string& path, std::error_code& err);
    // Moves the file open as `file` (from openFile) from here into the
    // folder `into` as newName, where nothing may stand; as moveOut.
    bool moveInto(const File& file, const std::string& name, const Directory& into, const std::string& newName,
                  std::error_code& err) const;
    // Moves the file `name` here over the file at target. It fails, and
    // what arrived is removed from target, unless the file that arrives is
    // the one expected.
    bool moveOver(const std::string& name, const FileIdentity& expected, const std::string& target,
                  std::error_code& err) const;
    // The same into a folder held open (`into`, reached without links), as
    // its entry `leaf`: a folder on the way swapped for a link meanwhile
    // leads nothing elsewhere. Where the system swaps two names in one step,
    // a file standing at leaf is swapped out, and swapped back when what
    // arrived is not the one expected, so the old file is never lost to a
    // file put under `name` meanwhile; what was swapped out is removed.
    bool moveOverInto(const std::string& name, const FileIdentity& expected, const Directory& into,
                      const std::string& leaf, std::error_code& err) const;
    // Swaps the entry here with the one at target in one step, whatever
    // their kinds; operation_not_supported where the system cannot (Windows,
    // some file systems).
    bool exchange(const std::string& name, const std::string& target, std::error_code& err) const;
    // Renames by name: the entry at `from` in here as name, and back out.
    bool moveIn(const std::string& from, const std::string& name, std::error_code& err) const;
    bool moveBack(const std::string& name, const std::string& to, std::error_code& err) const;
    // Sets the permission bits of the regular file `name` here, which must
    // have no other name, through a handle of its own (whatever bits it has
    // now): never through a link, never changing a file that is also
    // reached from elsewhere.
    bool setPermissionsOf(const std::string& name, unsigned mode, std::error_code& err) const;
    // Takes this process's lock on the folder itself, without waiting:
    // held by another process, device_or_resource_busy. It lasts while the
    // folder stays open and cannot be lifted by renaming or removing a name.
    // On Windows the held folder cannot be renamed or removed at all, and
    // nothing more is taken.
    bool lockExclusive(std::error_code& err) const;
    // ---- end of staging ----

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::string path_;
};

} // namespace platform
