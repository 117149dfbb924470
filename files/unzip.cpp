#include "files/unzip.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/log.h"
#include "files/entry_writer.h"
#include "files/file_crc.h"
#include "files/unpack_record.h"
#include "files/zip_archive.h"
#include "platform/platform.h"

namespace {

// ---- Lexical paths ----

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool isAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The root the path starts with, written with the separator ("/", "\" or
// "C:\"), or empty for a relative path. `length` is how much of the path it
// covers.
std::string rootOf(std::string_view path, char separator, std::size_t& length)
{
    if (separator == '\\' && path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == ':' &&
        isSeparator(path[2])) {
        length = 3;
        return {path[0], ':', separator};
    }
    if (!path.empty() && isSeparator(path[0])) {
        length = 1;
        return std::string(1, separator);
    }
    length = 0;
    return {};
}

std::vector<std::string_view> splitElements(std::string_view path)
{
    std::vector<std::string_view> elements;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        if (end > pos)
            elements.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return elements;
}

// ---- Entries ----

struct Entry {
    std::string name;
    std::int64_t size = 0;
    std::int64_t compressedSize = 0;
    std::uint32_t crc = 0;
    bool deflated = false;
    bool isDirectory = false;
    unsigned mode = 0;    // permission bits for a file
    int unsupported = 0;  // a libzip error code when the data cannot be read
};

constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;

bool isUnixCreator(zip_uint8_t opsys)
{
    return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH || opsys == ZIP_OPSYS_OS_X;
}

bool isDosCreator(zip_uint8_t opsys)
{
    return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT;
}

// Unix creators keep the mode in the high half, DOS creators the attribute
// byte in the low one; Info-ZIP on Unix sets the DOS byte as well.
bool attributesMarkDirectory(zip_uint8_t opsys, std::uint32_t attributes)
{
    if (isUnixCreator(opsys))
        return ((attributes >> 16) & kUnixTypeMask) == kUnixDirectory || (attributes & kDosDirectory) != 0;
    return isDosCreator(opsys) && (attributes & kDosDirectory) != 0;
}

// Only permission bits: an archive never creates set-user-id, set-group-id
// or sticky files.
unsigned fileMode(zip_uint8_t opsys, std::uint32_t attributes)
{
    if (isUnixCreator(opsys))
        return (attributes >> 16) & 0777;
    if (isDosCreator(opsys))
        return (attributes & kDosReadOnly) != 0 ? 0444 : 0666;
    return 0;
}

// Only stored and deflated data, never encrypted: whatever else a library
// build happens to read is not what the runtime archive is made of.
int unsupportedData(const zip_stat_t& stat)
{
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE)
        return ZIP_ER_ENCRNOTSUPP;
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
        stat.comp_method != ZIP_CM_DEFLATE)
        return ZIP_ER_COMPNOTSUPP;
    return 0;
}

Entry readEntry(zip_t* archive, zip_uint64_t index)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_stat_index(archive, index, 0, &stat) != 0 ||
        zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
        fatal(archiveErrorText(archive));
    if ((stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
        fatal(zipErrorText(ZIP_ER_INCONS));

    Entry entry;
    entry.name = stat.name;
    entry.size = static_cast<std::int64_t>(stat.size);
    entry.compressedSize = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? static_cast<std::int64_t>(stat.comp_size) : -1;
    entry.crc = (stat.valid & ZIP_STAT_CRC) != 0 ? stat.crc : 0;
    entry.deflated = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == ZIP_CM_DEFLATE &&
                     entry.compressedSize >= 0;
    entry.unsupported = unsupportedData(stat);
    // Backslashes separate here too, so a trailing one names a directory.
    entry.isDirectory = (!entry.name.empty() && isSeparator(entry.name.back())) ||
                        attributesMarkDirectory(opsys, attributes);
    entry.mode = fileMode(opsys, attributes);
    return entry;
}

// ---- Extraction ----

// One extraction: the archive, where it goes, and what is known of the
// files already there.
struct Unpacking {
    zip_t* archive = nullptr;
    std::string destination;
    std::string guard;
    UnpackRecord known;  // as the last extraction left it
    UnpackRecord seen;   // as this one leaves it
    std::vector<EntryJob> jobs; // what is to be written, in archive order
};

std::string parentOf(const std::string& path)
{
    return normalizePath(path + platform::kSeparator + "..", platform::kSeparator);
}

void removeExisting(const std::string& target, bool isDirectory)
{
    std::error_code err;
    if (!(isDirectory ? platform::removeTree(target, err) : platform::removePath(target, err)))
        fatalf("  -> Error removing existing file '{}': {}", target, err.message());
}

// Whether the file on disk holds the entry's bytes: by the record when the
// file is as it was recorded, else by reading it.
bool sameContent(Unpacking& u, const Entry& entry, const std::string& target, const std::string& key,
                 const platform::PathInfo& info)
{
    const UnpackedFile expected{entry.crc, entry.size, info.modified};
    if (auto known = u.known.find(key); known == u.known.end() || known->second != expected) {
        std::error_code err;
        std::optional<std::uint32_t> crc = fileCrc32(target, err);
        if (!crc)
            fatalf("  -> Error accessing file '{}': {}", target, err.message());
        if (*crc != entry.crc)
            return false;
    }
    u.seen[key] = expected;
    return true;
}

// Whether the target still has to be written; whatever stands in its place
// otherwise goes.
bool needsWriting(Unpacking& u, const Entry& entry, const std::string& target, const std::string& key)
{
    std::error_code err;
    platform::PathInfo info = platform::queryPath(target, err);
    if (err)
        fatalf("  -> Error accessing file '{}': {}", target, err.message());
    if (!info.exists) {
        logf("  -> File '{}' not exists. Copying...", target);
        return true;
    }
    if (!info.isDirectory && info.size != entry.size) {
        logf("  -> File '{}' already exists but has different size. Replacing...", target);
        removeExisting(target, false);
        return true;
    }
    if (!info.isDirectory && sameContent(u, entry, target, key, info)) {
        logf("  -> File '{}' already exists and has the same size. Skipping...", target);
        return false;
    }
    logf("  -> File '{}' already exists but has different content. Replacing...", target);
    removeExisting(target, info.isDirectory);
    return true;
}

// Creates a directory inside the destination; a file standing where one of
// its folders belongs (the destination included) is the loader's own
// leftover and goes first.
bool makeDirectories(const Unpacking& u, const std::string& path, std::error_code& err)
{
    if (platform::createDirectories(path, 0777, err))
        return true;
    const std::string base = normalizePath(u.destination, platform::kSeparator);
    for (std::size_t end = std::min(base.size(), path.size());; end = path.find(platform::kSeparator, end + 1)) {
        std::string folder = path.substr(0, end);
        platform::PathInfo info = platform::queryPath(folder, err);
        if (info.exists && !info.isDirectory && !platform::removePath(folder, err))
            return false;
        if (end == std::string::npos)
            break;
    }
    return platform::createDirectories(path, 0777, err);
}

// What every target must start with: the destination and one separator
// (a root has it already). A destination of "." joins to bare relative
// names, so there is nothing to match.
std::string guardPrefix(const std::string& destination)
{
    std::string base = normalizePath(destination, platform::kSeparator);
    if (base == ".")
        return {};
    if (base.back() != platform::kSeparator)
        base += platform::kSeparator;
    return base;
}

// The prefix is compared as text, which holds only while the remainder does
// not climb out again: a relative destination of nothing but ".." elements
// keeps further ".." elements in front. On Windows a drive ("C:") there
// would make the joined path absolute.
bool staysInside(const std::string& target, const std::string& guard)
{
    if (target.compare(0, guard.size(), guard) != 0)
        return false;
    std::vector<std::string_view> rest = splitElements(std::string_view(target).substr(guard.size()));
    if (rest.empty() || rest.front() == "." || rest.front() == "..")
        return false;
    return platform::kSeparator != '\\' || rest.front().find(':') == std::string_view::npos;
}

void unpackEntry(Unpacking& u, zip_uint64_t index)
{
    Entry entry = readEntry(u.archive, index);
    std::string target = normalizePath(u.destination + platform::kSeparator + entry.name, platform::kSeparator);
    if (!staysInside(target, u.guard))
        fatalf("  -> Zip slip vulnerability detected: {}", target);

    std::error_code err;
    if (entry.isDirectory) {
        if (!makeDirectories(u, target, err))
            fatal(err.message());
        return;
    }
    if (entry.unsupported != 0)
        fatalf("  -> Error opening file in zip: {}", zipErrorText(entry.unsupported));
    const std::string key = target.substr(u.guard.size());
    if (!needsWriting(u, entry, target, key))
        return;
    if (!makeDirectories(u, parentOf(target), err))
        fatalf("  -> Error creating directory for file {}: {}", target, err.message());
    u.jobs.push_back({index, target, entry.size, entry.compressedSize, entry.crc, entry.deflated, entry.mode});
}

} // namespace

std::string normalizePath(std::string_view path, char separator)
{
    std::size_t rootLength = 0;
    std::string root = rootOf(path, separator, rootLength);
    std::vector<std::string_view> kept;
    for (std::string_view element : splitElements(path.substr(rootLength))) {
        if (element == ".")
            continue;
        if (element != "..")
            kept.push_back(element);
        else if (!kept.empty() && kept.back() != "..")
            kept.pop_back();
        else if (root.empty())
            kept.push_back(element); // a relative path may start above itself
    }

    std::string result = root;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            result += separator;
        result += kept[i];
    }
    return result.empty() ? std::string(".") : result;
}

void unpackZip(const std::string& archive, const std::string& destination)
{
    logf("Unpacking {} archive to {}:", archive, destination);
    Archive zip = openArchive(archive);

    // Decided and logged in archive order; then written on both cores.
    Unpacking u;
    u.archive = zip.get();
    u.destination = destination;
    u.guard = guardPrefix(destination);
    const std::string recordPath = unpackRecordPath(normalizePath(destination, platform::kSeparator));
    u.known = readUnpackRecord(recordPath);
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i)
        unpackEntry(u, static_cast<zip_uint64_t>(i));
    writeEntries(zip.get(), u.jobs);
    for (const EntryJob& job : u.jobs)
        u.seen[job.target.substr(u.guard.size())] = {job.crc, job.size, job.modified};

    closeArchive(std::move(zip));
    if (u.seen != u.known)
        writeUnpackRecord(recordPath, u.seen);
}
