#include "files/unzip.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/log.h"
#include "files/central_directory.h"
#include "files/entry_writer.h"
#include "files/extraction_plan.h"
#include "files/file_crc.h"
#include "files/own_path.h"
#include "files/player_failure.h"
#include "files/unpack_record.h"
#include "files/zip_archive.h"
#include "platform/platform.h"
#include "update/disk_space.h"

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

// ---- Staging and moving into place ----

// Beside the destination, so that moving a file out of it is a rename
// within one file system, and outside it, so that no entry can name it.
std::string stagingFolder(const std::string& destination)
{
    return destination + ".staging";
}

std::string parentOf(const std::string& path)
{
    return normalizePath(path + platform::kSeparator + "..", platform::kSeparator);
}

// A leftover of an interrupted run goes before anything is staged anew.
void clearStaging(const std::string& staging)
{
    std::error_code err;
    platform::PathInfo info = platform::queryOwnPath(staging, err);
    if (!err && info.exists && !platform::removeTree(staging, err))
        fatalf("  -> Error removing existing file '{}': {}", staging, err.message());
    if (err)
        fatalf("  -> Error accessing file '{}': {}", staging, err.message());
}

// Where the old release had a file and the new one a folder (or the other
// way round), the one takes the other's place in one swap where the system
// has it, so the name never stands empty; what was swapped out lands in the
// staging folder and goes from there.
struct Swapper {
    std::string base;
    std::string staging;
    int made = 0;

    // A scratch name in the staging folder, which no entry can take.
    std::string scratch()
    {
        std::error_code err;
        if (!makeOwnDirectories(base, staging, err))
            fatalf("  -> Error creating directory for file {}: {}", staging, err.message());
        return staging + platform::kSeparator + "swap-" + std::to_string(made++);
    }

    // Puts replacement in target's place, then removes what stood there.
    // Where the system cannot swap the two in one step (Windows), what stood
    // there is first moved into the staging folder, and moved back when the
    // replacement cannot take its place: a failure leaves the old entry, and
    // only a stop between the two renames leaves the name empty, for the next
    // run to repair. False, with err, when the replacement could not be
    // moved in; then the old entry is back.
    bool swap(const std::string& replacement, const std::string& target, std::error_code& err)
    {
        if (!platform::exchangePaths(replacement, target, err)) {
            if (err != std::errc::operation_not_supported)
                fatalf("  -> Error removing existing file '{}': {}", target, err.message());
            const std::string aside = scratch();
            if (!platform::replaceFile(target, aside, err))
                fatalf("  -> Error removing existing file '{}': {}", target, err.message());
            if (!platform::replaceFile(replacement, target, err)) {
                std::error_code back;
                platform::replaceFile(aside, target, back);
                return false;
            }
            if (!platform::removeTree(aside, err))
                fatalf("  -> Error removing existing file '{}': {}", target, err.message());
            return true;
        }
        if (!platform::removeTree(replacement, err))
            fatalf("  -> Error removing existing file '{}': {}", target, err.message());
        return true;
    }

    // The folder and its parents below base, each one a folder.
    void makeFolders(const std::string& folder)
    {
        std::error_code err;
        const bool below = folder.size() > base.size() && folder.compare(0, base.size(), base) == 0;
        for (std::size_t end = base.size() + 1; below && end <= folder.size(); ++end) {
            if (end < folder.size() && !isSeparator(folder[end]))
                continue;
            const std::string prefix = folder.substr(0, end);
            platform::PathInfo info = platform::queryOwnPath(prefix, err);
            if (err)
                fatalf("  -> Error accessing file '{}': {}", prefix, err.message());
            if (!info.exists || info.type == platform::PathType::Directory)
                continue;
            const std::string fresh = scratch();
            if (!platform::createDirectories(fresh, 0777, err))
                fatalf("  -> Error creating directory for file {}: {}", fresh, err.message());
            if (!swap(fresh, prefix, err))
                fatalf("  -> Error creating directory for file {}: {}", prefix, err.message());
        }
        if (!makeOwnDirectories(base, folder, err))
            fatalf("  -> Error creating directory for file {}: {}", folder, err.message());
    }
};

// Moves each written file over its target, in archive order. Only now does
// anything in the way go: a file where one of its folders belongs, a folder
// where it belongs. A target that a program took hold of after the check
// (the game started meanwhile) stops the moves: the files already moved are
// the new release's, which the record does not vouch for, so the next run
// checks them and writes the rest before anything starts Java.
std::optional<HeldFile> moveIntoPlace(Swapper& swapper, std::vector<FileJob>& writes, const HolderQuery& query)
{
    std::set<std::string> folders;
    std::size_t moved = 0;
    for (FileJob& job : writes) {
        std::error_code err;
        const std::string folder = parentOf(job.target);
        swapper.makeFolders(folder);
        folders.insert(folder);
        platform::PathInfo info = platform::queryOwnPath(job.target, err);
        const bool placed = info.type == platform::PathType::Directory ? swapper.swap(job.staged, job.target, err)
                                                                       : platform::replaceFile(job.staged, job.target, err);
        if (!placed) {
            if (std::optional<platform::FileHolder> holder = query(job.target))
                return HeldFile{job.target, holder->program, moved > 0};
            fatalf("  -> Error writing file in zip: {}: {}", job.target, err.message());
        }
        ++moved;
        platform::PathInfo written = platform::queryOwnPath(job.target, err);
        if (err)
            fatalf("  -> Error accessing file '{}': {}", job.target, err.message());
        job.modified = written.modified;
    }
    // The renames themselves reach the disk before the record vouches for them.
    std::error_code err;
    if (!platform::syncDirectories({folders.begin(), folders.end()}, err))
        fatalf("  -> Error writing file in zip: {}: {}", *folders.begin(), err.message());
    return std::nullopt;
}

// The files unpacked ahead, by where the local header they came from starts.
using AheadByHeader = std::map<std::uint64_t, const AheadEntry*>;

// An entry unpacked ahead is the job's when it came from the very local
// header the directory names for the job, and that header said what the
// directory says: then libzip would read the same verified bytes for it.
const AheadEntry* aheadFor(const FileJob& job, const std::vector<CentralEntry>& directory, AheadByHeader& ahead)
{
    if (job.index >= directory.size())
        return nullptr;
    const CentralEntry& listed = directory[job.index];
    auto found = ahead.find(listed.localHeader);
    if (found == ahead.end())
        return nullptr;
    const AheadEntry& entry = *found->second;
    if (entry.name != listed.name || entry.deflated != job.deflated || entry.compressedSize != job.compressedSize ||
        entry.size != job.size || entry.crc != job.crc)
        return nullptr;
    ahead.erase(found); // one file, one target
    return &entry;
}

// Moves the file unpacked ahead to the job's staging name, once it is
// found still to be the file the unpacking wrote, whole: it lay in the
// work directory meanwhile. False when it is not; then nothing is staged.
bool takeAhead(const platform::Directory& folder, const AheadEntry& entry, const FileJob& job)
{
    std::error_code err;
    platform::File file = folder.openFile(entry.file, err);
    std::optional<platform::FileIdentity> identity = file.isOpen() ? file.identity(err) : std::nullopt;
    if (!identity || !identity->sameFile(entry.identity) || identity->links != 1 || identity->size != job.size)
        return false;
    // Flushed through the handle that wrote it, and still that very file
    // with those very bytes.
    std::optional<std::uint32_t> crc = crc32Of(file, err);
    if (!crc || *crc != job.crc || !folder.moveOut(file, entry.file, job.staged, err))
        return false;
    file.close(err);
    return platform::setPermissions(job.staged, job.mode & ~platform::creationMask(), err);
}

std::optional<HeldFile> writeFiles(zip_t* archive, const std::string& archivePath, Swapper& swapper,
                                   ExtractionPlan& plan, const AheadEntries& ahead, const HolderQuery& query)
{
    const std::string& staging = swapper.staging;
    const std::string& base = swapper.base;
    std::error_code err;
    if (!makeOwnDirectories(base, staging, err))
        failOnFile(err, staging, fmt::format("  -> Error creating directory for file {}: {}", staging, err.message()));
    AheadByHeader byHeader;
    std::vector<CentralEntry> directory;
    if (!ahead.empty() && ahead.folder.isOpen()) {
        if (std::optional<std::vector<CentralEntry>> read = readCentralDirectory(archivePath, archive)) {
            directory = std::move(*read);
            for (const auto& [place, entry] : ahead)
                byHeader.emplace(entry.offset, &entry);
        }
    }
    std::vector<const AheadEntry*> candidates(plan.writes.size());
    for (std::size_t i = 0; i < plan.writes.size(); ++i) {
        plan.writes[i].staged = staging + platform::kSeparator + std::to_string(i);
        candidates[i] = aheadFor(plan.writes[i], directory, byHeader);
    }
    // Taking a file reads all of it again: on both cores.
    std::vector<char> taken(plan.writes.size(), 0);
    std::atomic<std::size_t> next{0};
    auto take = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();)
            taken[i] = candidates[i] != nullptr && takeAhead(ahead.folder, *candidates[i], plan.writes[i]);
    };
    {
        std::jthread helper(take);
        take();
    }
    std::vector<FileJob> toWrite;
    for (std::size_t i = 0; i < plan.writes.size(); ++i) {
        const FileJob& job = plan.writes[i];
        if (!taken[i]) {
            platform::PathInfo left = platform::queryOwnPath(job.staged, err);
            if (left.exists && !platform::removeTree(job.staged, err))
                fatalf("  -> Error removing existing file '{}': {}", job.staged, err.message());
            toWrite.push_back(job);
        }
    }
    // Every new file complete, checked and on the disk before the first
    // one takes its target's place.
    writeEntries(archive, toWrite);
    // Every target it will replace is free before the first move, or none
    // is moved: a running game keeps its runtime whole, of one release.
    std::vector<std::string> targets;
    for (const FileJob& job : plan.writes)
        targets.push_back(job.target);
    if (std::optional<HeldFile> held = firstHeld(targets, query))
        return held;
    return moveIntoPlace(swapper, plan.writes, query);
}

void makeDirectoryEntries(Swapper& swapper, const std::vector<std::string>& directories)
{
    for (const std::string& directory : directories)
        swapper.makeFolders(directory);
}

void fixModes(const std::vector<ModeFix>& fixes)
{
    for (const ModeFix& fix : fixes) {
        std::error_code err;
        if (!platform::setPermissions(fix.target, fix.mode & ~platform::creationMask(), err))
            fatalf("  -> Error accessing file '{}': {}", fix.target, err.message());
    }
}

} // namespace

std::vector<std::string_view> pathElements(std::string_view path)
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

std::string normalizePath(std::string_view path, char separator)
{
    std::size_t rootLength = 0;
    std::string root = rootOf(path, separator, rootLength);
    std::vector<std::string_view> kept;
    for (std::string_view element : pathElements(path.substr(rootLength))) {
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

std::optional<HeldFile> unpackZip(const std::string& archive, const std::string& destination, AheadEntries ahead,
                                  const HolderQuery& query)
{
    logf("Unpacking {} archive to {}:", archive, destination);
    Archive zip = openArchive(archive);

    // First decided and logged in archive order, touching nothing; then
    // written aside on both cores; then moved into place.
    const std::string normalized = normalizePath(destination, platform::kSeparator);
    const std::string recordPath = unpackRecordPath(normalized);
    const UnpackRecord known = readUnpackRecord(recordPath);
    ExtractionPlan plan = planExtraction(zip.get(), destination, known);
    // The directory's sizes are exact: an archive that unpacks past the
    // free space is refused before its first file is written.
    requireFreeSpace(normalized, unpackingNeed(plan.writes, ahead));

    Swapper swapper{ownedBaseOf(normalized), stagingFolder(normalized)};
    const std::string unpackedEarlier = aheadFolder(normalized);
    clearStaging(swapper.staging);
    if (ahead.empty())
        clearStaging(unpackedEarlier); // a leftover
    std::optional<HeldFile> held;
    if (!plan.writes.empty())
        held = writeFiles(zip.get(), archive, swapper, plan, ahead, query);
    ahead = {}; // the folder is let go before it is cleared
    if (held) {
        // Nothing of this run is left beside the runtime; the archive stays
        // and the next run unpacks it.
        clearStaging(swapper.staging);
        clearStaging(unpackedEarlier);
        closeArchive(std::move(zip));
        return held;
    }
    makeDirectoryEntries(swapper, plan.directories);
    clearStaging(swapper.staging); // emptied by the moves, or holding what was swapped out
    clearStaging(unpackedEarlier); // what the extraction did not need
    fixModes(plan.modeFixes);
    closeArchive(std::move(zip));

    UnpackRecord seen = std::move(plan.current);
    for (const FileJob& job : plan.writes)
        seen[job.key] = {job.crc, job.size, job.modified};
    if (seen != known)
        writeUnpackRecord(recordPath, seen);
    return std::nullopt;
}
