#include "update/part.h"

#include <vector>

#include "app/log.h"
#include "files/player_failure.h"
#include "files/own_path.h"
#include "files/partial_name.h"
#include "platform/holder.h"

namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;

std::string nameIn(const std::string& path)
{
    const std::string folder = folderOf(path);
    return folder.empty() ? path : path.substr(folder.size() + 1);
}

} // namespace

Part::Part(std::string target, std::string url)
    : target_(std::move(target)), url_(std::move(url)), path_(partialName(target_)),
      record_(resumeRecordName(target_)), name_(nameIn(path_)), targetName_(nameIn(target_))
{
}

Part::~Part()
{
    close();
}

bool Part::openFolder(std::error_code& err)
{
    err.clear();
    if (folder_.isOpen())
        return true;
    // Reached from the folder the loader owns names below, one name at a
    // time, none of them a link; then held, whatever its name comes to mean.
    const std::string folder = folderOf(target_);
    const std::string base = ownedBaseOf(target_);
    if (folder.empty())
        folder_ = platform::Directory::open(".", "", err);
    else if (base.empty() || folder.size() <= base.size() || folder.compare(0, base.size(), base) != 0)
        folder_ = platform::Directory::open(folder, "", err);
    else
        folder_ = platform::Directory::open(base, folder.substr(base.size()), err);
    return folder_.isOpen();
}

void Part::fail(const std::string& what, const std::error_code& err)
{
    drop();
    failOnFile(err, what, fmt::format("{}: {}", what, err.message()));
}

std::int64_t Part::adopt(const ResumeRecord& wanted,
                         const std::function<void(std::span<const unsigned char>)>& read)
{
    std::optional<ResumeRecord> record = readResumeRecord(record_);
    std::error_code err;
    platform::PathInfo found = platform::queryOwnPath(path_, err);
    const bool usable = record && !wanted.checksum.empty() && wanted.size >= 0 && record->url == wanted.url &&
                        record->checksum == wanted.checksum && record->size == wanted.size && !err &&
                        found.type == platform::PathType::File;
    // Read and then added to through one handle, opened as the entry
    // itself: not through a link planted at the name, and not a file with a
    // second name elsewhere, which the added bytes would reach.
    std::optional<platform::FileIdentity> identity;
    if (usable && openFolder(err)) {
        file_ = folder_.openPart(name_, err);
        identity = file_.isOpen() ? file_.identity(err) : std::nullopt;
    }
    if (!identity || identity->links != 1 || identity->size <= 0 || identity->size > wanted.size) {
        if (record || found.exists)
            drop();
        else
            close();
        return 0;
    }
    std::int64_t kept = 0;
    std::vector<unsigned char> block(kReadBlock);
    for (std::int64_t n; (n = file_.read(block.data(), block.size(), err)) > 0;) {
        read({block.data(), static_cast<std::size_t>(n)});
        kept += n;
    }
    if (err || kept != identity->size) {
        drop();
        return 0;
    }
    size_ = kept;
    validator_ = record->validator;
    fromEarlierRun_ = true;
    return kept;
}

void Part::create(const std::optional<ResumeRecord>& record)
{
    drop();
    // Whatever stands at the name (a leftover, a folder, a link planted to
    // send the bytes elsewhere) goes; the part is then made anew in its
    // held folder, never opened through a link.
    std::error_code err;
    if (!clearForFile(path_, err))
        fatalf("  -> Error checking file: {}: {}", path_, err.message());
    const std::string folder = folderOf(target_);
    if (!folder.empty() && !makeOwnDirectories(ownedBaseOf(target_), folder, err))
        failOnFile(err, folder, fmt::format("  -> Error creating directories: {}: {}", folder, err.message()));
    folder_ = {};
    if (!openFolder(err))
        failOnFile(err, folder, fmt::format("  -> Error creating directories: {}: {}", folder, err.message()));
    folder_.remove(name_, err); // whatever failed here fails the creation below
    file_ = folder_.createPart(name_, 0666, err);
    if (!file_.isOpen())
        failOnFile(err, path_, fmt::format("  -> Error creating file: {}: {}", path_, err.message()));
    validator_ = record ? record->validator : std::string();
    if (record && !writeResumeRecord(record_, *record, err))
        logf("  -> Could not write '{}': {}; a stopped download of it starts over.", record_, err.message());
}

void Part::append(std::span<const unsigned char> bytes)
{
    std::error_code err;
    if (!bytes.empty() && !file_.write(bytes.data(), bytes.size(), err))
        fail(path_, err);
    size_ += static_cast<std::int64_t>(bytes.size());
}

void Part::drop()
{
    std::error_code err;
    // Closed first: Windows removes no file that is open, and would only
    // wait for it.
    close();
    platform::removePath(record_, err);
    if (!folder_.isOpen() || !folder_.remove(name_, err))
        platform::removePath(path_, err);
    size_ = 0;
    validator_.clear();
    fromEarlierRun_ = false;
}

void Part::close()
{
    std::error_code err;
    if (file_.isOpen())
        file_.close(err); // nothing more is written through it
}

void Part::keepRecord(const ResumeRecord& record)
{
    std::error_code err;
    if (!writeResumeRecord(record_, record, err))
        logf("  -> Could not write '{}': {}; a stopped download of it starts over.", record_, err.message());
}

Part::Installed Part::install(const ResumeRecord& record, platform::File* installed)
{
    std::error_code err;
    // On the disk before its name is: a power cut must not leave the right
    // size and no data under the target's name.
    if (!file_.sync(err))
        fail(path_, err);
    // The record goes first: once the part has taken the target's name, a
    // record left by a kill would outlive it (a current file is never
    // downloaded again), while a part left without its record is only
    // fetched anew. A record that cannot be removed stops the download: once
    // the file is current nothing would ever remove it.
    if (!platform::removePath(record_, err)) {
        std::error_code ignored;
        if (platform::queryOwnPath(record_, ignored).exists)
            fail(record_, err);
    }
    // What the name holds now is what was written and hashed, or nothing
    // of it is installed.
    if (!folder_.holds(file_, name_, err)) {
        drop();
        return Installed::Replaced;
    }
    if (!folder_.replaceWith(file_, name_, targetName_, err)) {
        if (err == std::errc::operation_canceled) {
            drop();
            return Installed::Replaced;
        }
        if (std::optional<platform::FileHolder> holder = platform::findHolder(target_)) {
            close();
            keepRecord(record);
            heldBy_ = holder->program;
            return Installed::Held;
        }
        fail(target_, err);
    }
    if (installed)
        *installed = file_.reopenForReading(err);
    if (!file_.close(err))
        fatalf("{}: {}", target_, err.message());
    if (!platform::syncDirectory(folderOrHere(target_), err))
        fatalf("{}: {}", target_, err.message());
    return Installed::Done;
}
