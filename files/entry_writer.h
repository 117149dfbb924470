// Writes the entries an extraction decided to write, on both cores, each
// to its staging name.
#pragma once

#include <zip.h>

#include <vector>

#include "files/extraction_plan.h"
#include "platform/directory.h"

// Writes the entry of each job listed in `which` to job.staged, a new file
// made in the held staging folder under a name of the loader's own that no
// entry can take, notes the file's identity in job.written, and checks its size and CRC-32 against the archive's as
// it is written: a cut or corrupt entry is never kept. Each file is on the
// disk when this returns: flushed through its own handle while the next
// ones are written. Two threads share the work and the open archive, from
// which they take the entries' stored bytes; small deflated entries are
// inflated whole by libdeflate, the others streamed through ISA-L's
// inflater. Failures name the entry's target; a full disk or a refused
// write is raised as a PlayerFailure on the caller's thread, wherever it
// was met, once no thread writes any more; the others are fatal.
void writeEntries(zip_t* archive, const platform::Directory& staging, std::vector<FileJob>& jobs,
                  const std::vector<std::size_t>& which);
