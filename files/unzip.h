// Unpacks an archive into a directory: incremental (files already present
// with the recorded size are skipped) and guarded (no entry lands outside
// the destination). A file it must replace that another program holds
// (the running game) stops it: returned, and then the destination is as it
// was, or, when the hold came half-way through the moves, partly of the new
// release (said in what is returned) until the next extraction, which
// finishes it. An archive it refuses, a full disk (told up front from the
// archive's directory where it can be) and a refused write are raised as a
// PlayerFailure (files/player_failure.h); every other failure is fatal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/held_file.h"
#include "files/unpack_ahead.h"

// ahead: entries unpacked while the archive arrived (from these very
// bytes), each used for the directory entry that names its local header
// when it is still whole; their folder is cleared either way.
// query: who holds a target (the system's answer but in tests).
// The archive is opened once, as the entry itself (never through a link),
// and must be a regular file with no other name; all of it is read
// through that one handle.
std::optional<HeldFile> unpackZip(const std::string& archive, const std::string& destination,
                                  AheadEntries ahead = {},
                                  const HolderQuery& query = platform::findHolder);

// The same from a handle the caller opened and checked (the one the
// download verified the archive through), open for reading; it is read at
// offsets of its own, its position left alone, and never looked up by name
// again. `archive` names it in the log. The handle must stay open until
// this returns; it is not closed here. A file with more than one name is
// refused as the open above refuses it.
std::optional<HeldFile> unpackZip(platform::File& archiveFile, const std::string& archive,
                                  const std::string& destination, AheadEntries ahead = {},
                                  const HolderQuery& query = platform::findHolder);

// Lexical normalisation with the given separator: '/' and '\\' both
// separate, runs collapse, "." goes, ".." removes the element before it
// (dropped at the root), no trailing separator except after a root.
std::string normalizePath(std::string_view path, char separator);

// The elements of a path, separated by '/' or '\\', without empty ones.
std::vector<std::string_view> pathElements(std::string_view path);
