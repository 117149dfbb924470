#include "files/unzip.h"

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/log.h"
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

// ---- libzip handles ----

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

struct EntryStreamClose {
    void operator()(zip_file_t* stream) const { zip_fclose(stream); }
};
using EntryStream = std::unique_ptr<zip_file_t, EntryStreamClose>;

std::string zipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string archiveErrorText(zip_t* archive)
{
    return zip_error_strerror(zip_get_error(archive));
}

Archive openArchive(const std::string& path)
{
    int code = 0;
    Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive)
        fatalf("  -> Error opening zip archive: {}", zipErrorText(code));
    return archive;
}

void closeArchive(Archive archive)
{
    if (zip_close(archive.get()) != 0)
        fatal(archiveErrorText(archive.get()));
    archive.release(); // zip_close freed it
}

// ---- Entries ----

struct Entry {
    std::string name;
    std::int64_t size = 0;
    bool isDirectory = false;
    unsigned mode = 0; // permission bits for a file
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
    // Backslashes separate here too, so a trailing one names a directory.
    entry.isDirectory = (!entry.name.empty() && isSeparator(entry.name.back())) ||
                        attributesMarkDirectory(opsys, attributes);
    entry.mode = fileMode(opsys, attributes);
    return entry;
}

// ---- Extraction ----

// Whether the target still has to be written; a file of another size goes.
bool needsWriting(const std::string& target, std::int64_t size)
{
    std::error_code err;
    platform::PathInfo info = platform::queryPath(target, err);
    if (err)
        fatalf("  -> Error accessing file '{}': {}", target, err.message());
    if (!info.exists) {
        logf("  -> File '{}' not exists. Copying...", target);
        return true;
    }
    if (info.size == size) {
        logf("  -> File '{}' already exists and has the same size. Skipping...", target);
        return false;
    }
    logf("  -> File '{}' already exists but has different size. Replacing...", target);
    if (!platform::removePath(target, err))
        fatalf("  -> Error removing existing file '{}': {}", target, err.message());
    return true;
}

std::string parentOf(const std::string& path)
{
    return normalizePath(path + platform::kSeparator + "..", platform::kSeparator);
}

void copyStream(zip_file_t* stream, platform::File& file, std::vector<char>& buffer)
{
    std::error_code err;
    for (;;) {
        zip_int64_t n = zip_fread(stream, buffer.data(), buffer.size());
        if (n < 0)
            fatalf("  -> Error writing file in zip: {}", zip_file_strerror(stream));
        if (n == 0)
            return;
        if (!file.write(buffer.data(), static_cast<std::size_t>(n), err))
            fatalf("  -> Error writing file in zip: {}", err.message());
    }
}

void extractFile(zip_t* archive, zip_uint64_t index, const std::string& target, unsigned mode,
                 std::vector<char>& buffer)
{
    std::error_code err;
    if (!platform::createDirectories(parentOf(target), 0777, err))
        fatalf("  -> Error creating directory for file {}: {}", target, err.message());
    platform::File file = platform::File::open(target, platform::OpenMode::WriteTruncate, mode, err);
    if (!file.isOpen())
        fatalf("  -> Error opening file {}: {}", target, err.message());
    EntryStream stream(zip_fopen_index(archive, index, 0));
    if (!stream)
        fatalf("  -> Error opening file in zip: {}", archiveErrorText(archive));

    copyStream(stream.get(), file, buffer);

    if (int code = zip_fclose(stream.release()); code != 0)
        fatal(zipErrorText(code));
    if (!file.close(err))
        fatal(err.message());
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

void unpackEntry(zip_t* archive, zip_uint64_t index, const std::string& destination, const std::string& guard,
                 std::vector<char>& buffer)
{
    Entry entry = readEntry(archive, index);
    std::string target = normalizePath(destination + platform::kSeparator + entry.name, platform::kSeparator);
    if (!staysInside(target, guard))
        fatalf("  -> Zip slip vulnerability detected: {}", target);

    if (entry.isDirectory) {
        std::error_code err;
        if (!platform::createDirectories(target, 0777, err))
            fatal(err.message());
        return;
    }
    if (needsWriting(target, entry.size))
        extractFile(archive, index, target, entry.mode, buffer);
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

    std::string guard = guardPrefix(destination);
    std::vector<char> buffer(256 * 1024);
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i)
        unpackEntry(zip.get(), static_cast<zip_uint64_t>(i), destination, guard, buffer);

    closeArchive(std::move(zip));
}
