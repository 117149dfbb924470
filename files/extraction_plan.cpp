#include "files/extraction_plan.h"

#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/log.h"
#include "files/file_crc.h"
#include "files/own_path.h"
#include "files/player_failure.h"
#include "files/unzip.h"
#include "files/zip_archive.h"
#include "platform/directory.h"
#include "platform/platform.h"

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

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
        refuseArchive(archiveErrorText(archive));
    if ((stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
        refuseArchive(zipErrorText(ZIP_ER_INCONS));
    // ZIP64 sizes are unsigned; one past what a signed count holds would
    // turn negative below and pass every "small enough" test.
    constexpr auto kLargest = static_cast<zip_uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (stat.size > kLargest || ((stat.valid & ZIP_STAT_COMP_SIZE) != 0 && stat.comp_size > kLargest))
        refuseArchive(fmt::format("  -> Error opening file in zip: {}: {}", stat.name, zipErrorText(ZIP_ER_INCONS)));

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

// The permission bits a file written for the entry ends up with, as far as
// the platform keeps them; nothing to compare when the entry gives none.
std::optional<unsigned> wantedMode(unsigned entryMode)
{
    if (entryMode == 0)
        return std::nullopt;
    return entryMode & ~platform::creationMask() & platform::kPermissionBits;
}

struct Planner {
    zip_t* archive;
    std::string destination;
    std::string guard;
    std::string base; // where the loader's own names begin
    const UnpackRecord& known;
    ExtractionPlan plan;
    std::map<std::string, std::size_t> writeOf; // target -> index in plan.writes
    std::map<std::string, bool> realFolders;    // folder -> whether it and those above it are real

    // Whether the folder and every folder above it up to base is a real
    // folder, not a link: a file reached through a link is not ours, even
    // with the right content, and is written anew in a real folder.
    bool reachedDirectly(const std::string& folder)
    {
        if (folder.size() <= base.size() || folder.compare(0, base.size(), base) != 0)
            return true;
        if (auto known = realFolders.find(folder); known != realFolders.end())
            return known->second;
        std::error_code err;
        platform::PathInfo info = platform::queryOwnPath(folder, err);
        bool real = !err && (!info.exists || info.type == platform::PathType::Directory) &&
                    reachedDirectly(folderOf(folder));
        realFolders[folder] = real;
        return real;
    }

    // Whether the file on disk holds the entry's bytes: by the record when
    // the file is as it was recorded, else by reading it.
    bool sameContent(const Entry& entry, const std::string& target, const std::string& key,
                     const platform::PathInfo& info)
    {
        const UnpackedFile expected{entry.crc, entry.size, info.modified};
        if (auto found = known.find(key); found != known.end() && found->second == expected)
            return true;
        std::error_code err;
        std::optional<std::uint32_t> crc = fileCrc32(target, err);
        if (!crc)
            fatalf("  -> Error accessing file '{}': {}", target, err.message());
        return *crc == entry.crc;
    }

    // Whether the file has a name besides this one (a hard link).
    static bool otherNames(const std::string& target)
    {
        std::error_code err;
        std::optional<platform::FileIdentity> found = platform::Directory::identityAt(target, err);
        if (!found)
            fatalf("  -> Error accessing file '{}': {}", target, err.message());
        return found->links != 1;
    }

    // Whether the target must be written; logs what it found either way.
    bool needsWriting(const Entry& entry, const std::string& target, const std::string& key)
    {
        std::error_code err;
        platform::PathInfo info = platform::queryOwnPath(target, err);
        if (err)
            fatalf("  -> Error accessing file '{}': {}", target, err.message());
        if (!info.exists) {
            logf("  -> File '{}' not exists. Copying...", target);
            return true;
        }
        if (!reachedDirectly(folderOf(target))) {
            logf("  -> File '{}' already exists but has different content. Replacing...", target);
            return true;
        }
        if (info.type == platform::PathType::File && info.size != entry.size) {
            logf("  -> File '{}' already exists but has different size. Replacing...", target);
            return true;
        }
        if (info.type == platform::PathType::File && sameContent(entry, target, key, info)) {
            logf("  -> File '{}' already exists and has the same size. Skipping...", target);
            plan.current[key] = {entry.crc, entry.size, info.modified};
            if (std::optional<unsigned> mode = wantedMode(entry.mode);
                mode && (info.mode & platform::kPermissionBits) != *mode) {
                logf("  -> File '{}' has other permissions. Setting them...", target);
                // A file with another name is written anew: a change in
                // place would reach that name too.
                if (otherNames(target)) {
                    plan.current.erase(key);
                    return true;
                }
                plan.modeFixes.push_back({target, entry.mode});
            }
            return false;
        }
        // Other content, or a folder, link or special file where the file belongs.
        logf("  -> File '{}' already exists but has different content. Replacing...", target);
        return true;
    }

    void add(zip_uint64_t index)
    {
        Entry entry = readEntry(archive, index);
        std::string target = normalizePath(destination + platform::kSeparator + entry.name, platform::kSeparator);
        if (!staysInside(target, guard))
            refuseArchive(fmt::format("  -> Zip slip vulnerability detected: {}", target));
        if (entry.isDirectory) {
            plan.directories.push_back(target);
            return;
        }
        if (entry.unsupported != 0)
            refuseArchive(fmt::format("  -> Error opening file in zip: {}", zipErrorText(entry.unsupported)));

        // Another entry for the same target: the later one wins, as it would
        // if the entries were written one after the other.
        const std::string key = target.substr(guard.size());
        forget(target, key);
        if (!needsWriting(entry, target, key))
            return;
        writeOf[target] = plan.writes.size();
        plan.writes.push_back({index, target, key, entry.size, entry.compressedSize, entry.crc, entry.deflated,
                               entry.mode, {}, 0});
    }

    void forget(const std::string& target, const std::string& key)
    {
        plan.current.erase(key);
        std::erase_if(plan.modeFixes, [&](const ModeFix& fix) { return fix.target == target; });
        if (auto found = writeOf.find(target); found != writeOf.end()) {
            plan.writes.erase(plan.writes.begin() + static_cast<std::ptrdiff_t>(found->second));
            writeOf.clear();
            for (std::size_t i = 0; i < plan.writes.size(); ++i)
                writeOf[plan.writes[i].target] = i;
        }
    }
};

} // namespace

std::string guardPrefix(const std::string& destination)
{
    // A destination of "." joins to bare relative names: nothing to match.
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
    std::vector<std::string_view> rest = pathElements(std::string_view(target).substr(guard.size()));
    if (rest.empty() || rest.front() == "." || rest.front() == "..")
        return false;
    return platform::kSeparator != '\\' || rest.front().find(':') == std::string_view::npos;
}

ExtractionPlan planExtraction(zip_t* archive, const std::string& destination, const UnpackRecord& known)
{
    Planner planner{archive, destination, guardPrefix(destination),
                    ownedBaseOf(normalizePath(destination, platform::kSeparator)), known, {}, {}, {}};
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i)
        planner.add(static_cast<zip_uint64_t>(i));
    return std::move(planner.plan);
}
