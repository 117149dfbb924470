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

// The folder, reached from base one name at a time, none of them a link;
// a folder outside base is taken as it is.
platform::Directory openOwnFolder(const std::string& base, const std::string& folder, std::error_code& err)
{
    if (!base.empty() && folder.size() > base.size() && folder.compare(0, base.size(), base) == 0)
        return platform::Directory::open(base, folder.substr(base.size()), err);
    return platform::Directory::open(folder.empty() ? std::string(".") : folder, {}, err);
}

// The folder an extraction writes its files to before they take their
// targets' places: beside the destination, so that moving a file out of it
// is a rename within one file system, and outside it, so that no entry can
// name it. Made only when something is written, and from then on held
// open: every file is made in it, and leaves it, through that handle, so
// the name swapped for a link meanwhile sends nothing elsewhere.
class Staging {
public:
    Staging(std::string base, std::string path) : base_(std::move(base)), path_(std::move(path))
    {
        const std::size_t last = path_.find_last_of("/\\");
        parent_ = last == std::string::npos ? std::string(".") : last == 0 ? path_.substr(0, 1) : path_.substr(0, last);
        name_ = last == std::string::npos ? path_ : path_.substr(last + 1);
    }

    const std::string& path() const { return path_; }

    const platform::Directory& folder()
    {
        if (folder_.isOpen())
            return folder_;
        std::error_code err;
        if (!makeOwnDirectories(base_, parent_, err))
            failOnFile(err, path_, fmt::format("  -> Error creating directory for file {}: {}", path_, err.message()));
        held_ = openOwnFolder(base_, parent_, err);
        // Whatever stands at the name is not ours to write into: it goes,
        // and a folder made there is opened as itself, or made again.
        for (int attempt = 0; held_.isOpen() && !folder_.isOpen() && attempt < 3; ++attempt) {
            if (!held_.removeTree(name_, err))
                fatalf("  -> Error removing existing file '{}': {}", path_, err.message());
            folder_ = held_.createFolder(name_, err);
        }
        if (!folder_.isOpen())
            failOnFile(err, path_, fmt::format("  -> Error creating directory for file {}: {}", path_, err.message()));
        return folder_;
    }

    // The name in the folder for the index'th file to write.
    std::string fileName(std::size_t index)
    {
        files_ = std::max(files_, index + 1);
        return std::to_string(index);
    }

    // A name in the folder for what a swap takes out of the way.
    std::string scratch() { return scratchName(scratches_++); }

    // Clears what this run left in the folder, through its handle, then the
    // name: whatever stands there now, never followed.
    void clear()
    {
        if (!folder_.isOpen()) {
            clearStaging(path_);
            return;
        }
        std::error_code err;
        for (std::size_t i = 0; i < files_ + scratches_; ++i) {
            const std::string name = i < files_ ? std::to_string(i) : scratchName(i - files_);
            if (!folder_.removeTree(name, err))
                fatalf("  -> Error removing existing file '{}': {}", path_, err.message());
        }
        folder_ = {}; // Windows removes no folder that is held open
        if (!held_.removeTree(name_, err))
            fatalf("  -> Error removing existing file '{}': {}", path_, err.message());
        held_ = {};
        files_ = 0;
        scratches_ = 0;
    }

private:
    static std::string scratchName(std::size_t index) { return "swap-" + std::to_string(index); }

    std::string base_;
    std::string path_;
    std::string parent_;
    std::string name_;
    platform::Directory held_;   // the folder it lies in
    platform::Directory folder_; // itself, once made
    std::size_t files_ = 0;
    std::size_t scratches_ = 0;
};

// After a move by name: what stands at target must be what was moved. If
// not, it goes, and the run stops; the next one writes the target anew.
void checkArrived(const platform::FileIdentity& expected, const std::string& target)
{
    std::error_code err;
    std::optional<platform::FileIdentity> arrived = platform::Directory::identityAt(target, err);
    if (arrived && arrived->sameFile(expected))
        return;
    platform::removeTree(target, err);
    fatalf("  -> Error writing file in zip: {}: {}", target, "another entry took the place of the one made aside");
}

// Where the old release had a file and the new one a folder (or the other
// way round), the one takes the other's place in one swap where the system
// has it, so the name never stands empty; what was swapped out lands in the
// staging folder and goes from there.
struct Swapper {
    std::string base;
    Staging& staging;

    // Puts the entry `name` of the staging folder, which must be `expected`,
    // in target's place, then removes what stood there. Where the system
    // cannot swap the two in one step (Windows), what stood there is first
    // moved into the staging folder, and moved back when the replacement
    // cannot take its place: a failure leaves the old entry, and only a stop
    // between the two renames leaves the name empty, for the next run to
    // repair. False, with err, when the replacement could not be moved in;
    // then the old entry is back.
    bool swap(const std::string& name, const platform::FileIdentity& expected, const std::string& target,
              std::error_code& err)
    {
        const platform::Directory& folder = staging.folder();
        std::string out = name; // where what stood at target ends up
        if (!folder.exchange(name, target, err)) {
            if (err != std::errc::operation_not_supported)
                fatalf("  -> Error removing existing file '{}': {}", target, err.message());
            out = staging.scratch();
            if (!folder.moveIn(target, out, err))
                fatalf("  -> Error removing existing file '{}': {}", target, err.message());
            if (!folder.moveBack(name, target, err)) {
                std::error_code back;
                folder.moveBack(out, target, back);
                return false;
            }
        }
        checkArrived(expected, target);
        if (!folder.removeTree(out, err))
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
            const std::string fresh = staging.scratch();
            std::optional<platform::FileIdentity> made;
            {
                // Let go before it moves: Windows renames no folder held open.
                platform::Directory created = staging.folder().createFolder(fresh, err);
                made = created.isOpen() ? created.identity(err) : std::nullopt;
            }
            if (!made)
                fatalf("  -> Error creating directory for file {}: {}", staging.path(), err.message());
            if (!swap(fresh, *made, prefix, err))
                fatalf("  -> Error creating directory for file {}: {}", prefix, err.message());
        }
        if (!makeOwnDirectories(base, folder, err))
            fatalf("  -> Error creating directory for file {}: {}", folder, err.message());
    }
};

// The staged file must still be the one written for the job, whole, with
// no other name; else the run stops, and the next one writes it anew.
void checkStaged(const platform::Directory& folder, const FileJob& job)
{
    std::error_code err;
    std::optional<platform::FileIdentity> staged = folder.identityOf(job.staged, err);
    if (!staged)
        fatalf("  -> Error writing file in zip: {}: {}", job.target, err.message());
    if (!staged->sameFile(job.written) || staged->links != 1 || staged->size != job.size)
        fatalf("  -> Error writing file in zip: {}: {}", job.target, "the file written aside was replaced");
}

// Moves each written file over its target, in archive order. Only now does
// anything in the way go: a file where one of its folders belongs, a folder
// where it belongs. A target that a program took hold of after the check
// (the game started meanwhile) stops the moves: the files already moved are
// the new release's, which the record does not vouch for, so the next run
// checks them and writes the rest before anything starts Java.
std::optional<HeldFile> moveIntoPlace(Swapper& swapper, std::vector<FileJob>& writes, const HolderQuery& query)
{
    const platform::Directory& staging = swapper.staging.folder();
    std::set<std::string> folders;
    std::size_t moved = 0;
    for (FileJob& job : writes) {
        std::error_code err;
        const std::string folder = parentOf(job.target);
        swapper.makeFolders(folder);
        folders.insert(folder);
        checkStaged(staging, job);
        // The target's folder is held from here to the move: a folder on
        // the way swapped for a link meanwhile receives nothing.
        platform::Directory into = openOwnFolder(swapper.base, folder, err);
        if (!into.isOpen())
            fatalf("  -> Error creating directory for file {}: {}", folder, err.message());
        platform::PathInfo info = platform::queryOwnPath(job.target, err);
        const bool placed = info.type == platform::PathType::Directory
                                ? swapper.swap(job.staged, job.written, job.target, err)
                                : staging.moveOverInto(job.staged, job.written, into,
                                                       job.target.substr(job.target.find_last_of("/\\") + 1), err);
        if (!placed) {
            if (err == std::errc::operation_canceled)
                fatalf("  -> Error writing file in zip: {}: {}", job.target,
                       "another file took the place of the one written aside");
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

// Moves the file unpacked ahead into the staging folder under the job's
// name, once it is found still to be the file the unpacking wrote, whole:
// it lay in the work directory meanwhile. False when it is not; then
// nothing is staged.
bool takeAhead(const platform::Directory& folder, const AheadEntry& entry, FileJob& job,
               const platform::Directory& staging)
{
    std::error_code err;
    platform::File file = folder.openFile(entry.file, err);
    std::optional<platform::FileIdentity> identity = file.isOpen() ? file.identity(err) : std::nullopt;
    if (!identity || !identity->sameFile(entry.identity) || identity->links != 1 || identity->size != job.size)
        return false;
    // Flushed through the handle that wrote it, and still that very file
    // with those very bytes.
    std::optional<std::uint32_t> crc = crc32Of(file, err);
    if (!crc || *crc != job.crc || !folder.moveInto(file, entry.file, staging, job.staged, err))
        return false;
    job.written = *identity;
    file.close(err);
    return staging.setPermissionsOf(job.staged, job.mode & ~platform::creationMask(), err);
}

std::optional<HeldFile> writeFiles(zip_t* archive, platform::File& archiveFile, Swapper& swapper,
                                   ExtractionPlan& plan, const AheadEntries& ahead, const HolderQuery& query)
{
    Staging& staging = swapper.staging;
    const platform::Directory& folder = staging.folder();
    std::error_code err;
    AheadByHeader byHeader;
    std::vector<CentralEntry> directory;
    if (!ahead.empty() && ahead.folder.isOpen()) {
        if (std::optional<std::vector<CentralEntry>> read = readCentralDirectory(archiveFile, archive)) {
            directory = std::move(*read);
            for (const auto& [place, entry] : ahead)
                byHeader.emplace(entry.offset, &entry);
        }
    }
    std::vector<const AheadEntry*> candidates(plan.writes.size());
    for (std::size_t i = 0; i < plan.writes.size(); ++i) {
        plan.writes[i].staged = staging.fileName(i);
        candidates[i] = aheadFor(plan.writes[i], directory, byHeader);
    }
    // Taking a file reads all of it again: on both cores.
    std::vector<char> taken(plan.writes.size(), 0);
    std::atomic<std::size_t> next{0};
    auto take = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();)
            taken[i] = candidates[i] != nullptr && takeAhead(ahead.folder, *candidates[i], plan.writes[i], folder);
    };
    {
        std::jthread helper(take);
        take();
    }
    std::vector<std::size_t> toWrite;
    for (std::size_t i = 0; i < plan.writes.size(); ++i) {
        if (!taken[i]) {
            if (!folder.removeTree(plan.writes[i].staged, err))
                fatalf("  -> Error removing existing file '{}': {}", staging.path() + platform::kSeparator +
                       plan.writes[i].staged, err.message());
            toWrite.push_back(i);
        }
    }
    // Every new file complete, checked and on the disk before the first
    // one takes its target's place.
    writeEntries(archive, folder, plan.writes, toWrite);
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

// Through a handle on the file itself, opened without following a link,
// and only while it has no other name: a file also reached from elsewhere
// was written anew instead (see the plan).
void fixModes(const std::string& base, const std::vector<ModeFix>& fixes)
{
    for (const ModeFix& fix : fixes) {
        std::error_code err;
        const std::size_t last = fix.target.find_last_of("/\\");
        platform::Directory folder = openOwnFolder(base, fix.target.substr(0, last), err);
        if (!folder.isOpen() ||
            !folder.setPermissionsOf(fix.target.substr(last + 1), fix.mode & ~platform::creationMask(), err))
            fatalf("  -> Error accessing file '{}': {}", fix.target, err.message());
    }
}

// The archive, opened once: the entry itself, never through a link, a
// regular file with no other name.
platform::File openArchiveFile(const std::string& archive)
{
    const std::size_t last = archive.find_last_of("/\\");
    const std::string folder = last == std::string::npos ? std::string(".") : archive.substr(0, last == 0 ? 1 : last);
    std::error_code err;
    platform::Directory directory = platform::Directory::open(folder, {}, err);
    platform::File file =
        directory.isOpen() ? directory.openFile(last == std::string::npos ? archive : archive.substr(last + 1), err)
                           : platform::File{};
    if (!file.isOpen())
        fatalf("  -> Error opening zip archive: {}", err.message());
    return file;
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

namespace {

std::optional<HeldFile> extract(platform::File& archiveFile, const std::string& destination, AheadEntries ahead,
                                const HolderQuery& query)
{
    // No second name: nothing else can change the bytes while they are read
    // (none at all is fine: the name was taken from it since it was checked).
    std::error_code err;
    std::optional<platform::FileIdentity> identity = archiveFile.identity(err);
    if (!identity)
        fatalf("  -> Error opening zip archive: {}", err.message());
    if (identity->links > 1)
        fatalf("  -> Error opening zip archive: {}", platform::notRegularFileError().message());
    Archive zip = openArchive(archiveFile);

    // First decided and logged in archive order, touching nothing; then
    // written aside on both cores; then moved into place.
    const std::string normalized = normalizePath(destination, platform::kSeparator);
    const std::string recordPath = unpackRecordPath(normalized);
    const UnpackRecord known = readUnpackRecord(recordPath);
    ExtractionPlan plan = planExtraction(zip.get(), destination, known);
    // The directory's sizes are exact: an archive that unpacks past the
    // free space is refused before its first file is written.
    requireFreeSpace(normalized, unpackingNeed(plan.writes, ahead));

    const std::string base = ownedBaseOf(normalized);
    Staging staging(base, normalized + ".staging");
    Swapper swapper{base, staging};
    const std::string unpackedEarlier = aheadFolder(normalized);
    clearStaging(staging.path());
    if (ahead.empty())
        clearStaging(unpackedEarlier); // a leftover
    std::optional<HeldFile> held;
    if (!plan.writes.empty())
        held = writeFiles(zip.get(), archiveFile, swapper, plan, ahead, query);
    ahead = {}; // the folder is let go before it is cleared
    if (held) {
        // Nothing of this run is left beside the runtime; the archive stays
        // and the next run unpacks it.
        staging.clear();
        clearStaging(unpackedEarlier);
        closeArchive(std::move(zip));
        return held;
    }
    makeDirectoryEntries(swapper, plan.directories);
    staging.clear(); // emptied by the moves, or holding what was swapped out
    clearStaging(unpackedEarlier); // what the extraction did not need
    fixModes(base, plan.modeFixes);
    closeArchive(std::move(zip));

    UnpackRecord seen = std::move(plan.current);
    for (const FileJob& job : plan.writes)
        seen[job.key] = {job.crc, job.size, job.modified};
    if (seen != known)
        writeUnpackRecord(recordPath, seen);
    return std::nullopt;
}

} // namespace

std::optional<HeldFile> unpackZip(const std::string& archive, const std::string& destination, AheadEntries ahead,
                                  const HolderQuery& query)
{
    logf("Unpacking {} archive to {}:", archive, destination);
    platform::File file = openArchiveFile(archive);
    return extract(file, destination, std::move(ahead), query);
}

std::optional<HeldFile> unpackZip(platform::File& archiveFile, const std::string& archive,
                                  const std::string& destination, AheadEntries ahead, const HolderQuery& query)
{
    logf("Unpacking {} archive to {}:", archive, destination);
    return extract(archiveFile, destination, std::move(ahead), query);
}

