// libzip's handles, each owned and released on every way out, and its
// error texts.
#pragma once

#include <zip.h>

#include <memory>
#include <string>

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

struct EntryStreamClose {
    void operator()(zip_file_t* stream) const { zip_fclose(stream); }
};
using EntryStream = std::unique_ptr<zip_file_t, EntryStreamClose>;

std::string zipErrorText(int code);
std::string archiveErrorText(zip_t* archive);

namespace platform {
class File;
}

// Opens the archive read-only, reading it through the open file alone,
// never by a name; the file must stay open while the archive is. What is
// no archive the loader can read is refused as a PlayerFailure; a file it
// cannot read is fatal.
Archive openArchive(platform::File& file);

// Closes it; a failure is fatal.
void closeArchive(Archive archive);
