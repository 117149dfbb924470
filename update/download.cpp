#include "update/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "app/log.h"
#include "files/flush_as_written.h"
#include "files/held_file.h"
#include "files/own_path.h"
#include "files/work_dir.h"
#include "platform/mapping.h"
#include "update/accepted_releases.h"
#include "update/content_range.h"
#include "update/patch_decoder.h"
#include "update/patch_url.h"
#include "update/freshness.h"
#include "update/resume_record.h"
#include "update/retry.h"
#include "update/sha256_stream.h"
#include "update/statement_check.h"

namespace {

constexpr double kMegabyte = 1048576.0;

std::int64_t reportFailure(StatusPanel& panel, const std::string& message)
{
    panel.showErrorDialog(message);
    logf("  -> {}", message);
    return -1;
}

std::string verificationFailure(const std::string& localPath, const std::string& url, const std::string& expected)
{
    if (expected.empty())
        return fmt::format("Error, server announced no checksum for '{}' file from '{}' url, "
                           "the downloaded file cannot be verified.",
                           localPath, url);
    return fmt::format("Error, downloaded '{}' file from '{}' url does not match the checksum "
                       "announced by the server.",
                       localPath, url);
}

} // namespace

std::string megabytesText(std::int64_t bytes)
{
    return fmt::format("{:.2f}", static_cast<double>(bytes) / kMegabyte);
}

std::string progressText(std::int64_t doneBytes, const std::string& totalText, std::int64_t fileBytes,
                         double elapsedSeconds)
{
    double speed = elapsedSeconds > 0 ? static_cast<double>(fileBytes) / elapsedSeconds / 1024 / 1024 : 0.0;
    return fmt::format("{:.2f} MB / {} MB {:.2f} MB/s", static_cast<double>(doneBytes) / kMegabyte, totalText, speed);
}

platform::File createFileWithParentDirs(const std::string& path)
{
    // Whatever stands at the name (a leftover, a folder, a link planted to
    // send the bytes elsewhere) goes; the file is then created anew, never
    // opened through a link.
    std::error_code err;
    if (!clearForFile(path, err))
        fatalf("  -> Error checking file: {}: {}", path, err.message());
    if (platform::queryOwnPath(path, err).exists)
        platform::removePath(path, err); // a failure shows in the creation below
    std::string directory = folderOf(path);
    if (!directory.empty() && !makeOwnDirectories(ownedBaseOf(path), directory, err))
        fatalf("  -> Error creating directories: {}: {}", directory, err.message());
    platform::File file = platform::File::open(path, platform::OpenMode::CreateNew, 0666, err);
    if (err)
        fatalf("  -> Error creating file: {}: {}", path, err.message());
    return file;
}

namespace {

// One file's download across its attempts: the part being filled beside
// the target, and what its bytes are held to.
struct Transfer {
    std::string url;
    std::string localPath;
    std::string partial;
    std::string record;
    RemoteCopy expected;
    std::optional<ReleaseStatement> statement; // with pinned keys: what the bytes are held to
    std::string validator;                     // the part's, as its record has it
    platform::File file;               // the part, open while bytes are added
    std::optional<Sha256Stream> digest; // of every byte in the part
    UnpackAhead* ahead = nullptr;       // for an archive: sees what the digest sees
    std::int64_t kept = 0;             // bytes in the part
    std::int64_t furthest = 0;         // the most bytes the part held after an attempt
    bool fromEarlierRun = false;       // the part's first bytes were found on disk
    bool rechecked = false;            // the server was asked again once
    std::int64_t shown = 0;            // bytes the bar was advanced by for this file
};

enum class Step { Complete, Changed, Retry, Failed };

struct Outcome {
    Step step = Step::Failed;
    std::string message; // shown and logged when the failure is final
    std::string why;     // the log's reason for trying again
    bool progressed = false;
    std::optional<std::chrono::milliseconds> retryAfter;
};

Outcome outcome(Step step)
{
    Outcome result;
    result.step = step;
    return result;
}

Outcome failure(bool transient, std::string message, std::string why, bool progressed = false,
                std::optional<std::chrono::milliseconds> retryAfter = std::nullopt)
{
    return {transient ? Step::Retry : Step::Failed, std::move(message), std::move(why), progressed, retryAfter};
}

// The digest, and whatever follows the bytes with it, start from the first.
// part: where the stream's bytes are written, for the unpacking to read
// them from there when it falls behind.
void beginStream(Transfer& t, const platform::File& part)
{
    t.digest.emplace();
    if (t.ahead)
        t.ahead->restart(&part);
}

void addToStream(Transfer& t, std::span<const unsigned char> bytes)
{
    t.digest->add(bytes);
    if (t.ahead)
        t.ahead->add(bytes);
}

// Bytes read back from the disk come faster than any inflater takes them:
// the unpacking gets them at its own pace, so a resumed archive is
// unpacked ahead as far as a fresh one.
void addKeptToStream(Transfer& t, std::span<const unsigned char> bytes)
{
    t.digest->add(bytes);
    if (t.ahead)
        t.ahead->addPaced(bytes);
}

// The part and its record go; the next attempt starts from the first byte.
void dropPart(Transfer& t)
{
    std::error_code err;
    if (t.file.isOpen())
        t.file.close(err); // the bytes are being thrown away
    platform::removePath(t.record, err);
    platform::removePath(t.partial, err);
    t.digest.reset();
    if (t.ahead)
        t.ahead->restart();
    t.kept = 0;
    t.fromEarlierRun = false;
}

void showProgress(StatusPanel& panel, Transfer& t, std::int64_t bytesBefore, const std::string& totalText,
                  std::int64_t attemptBytes, double elapsedSeconds, std::int64_t justRead)
{
    panel.setText(PanelLabel::Status,
                  progressText(bytesBefore + t.kept, totalText, attemptBytes, elapsedSeconds));
    // Bytes fetched again after a start-over were shown once already.
    std::int64_t ahead = t.kept - t.shown;
    panel.advanceBar(static_cast<double>(std::max<std::int64_t>(0, std::min(ahead, justRead))));
    t.shown = std::max(t.shown, t.kept);
}

// Takes up what an earlier run left, when it is the beginning of the copy
// the server offers now; anything else left under those names goes.
void adoptKeptPart(StatusPanel& panel, Transfer& t, std::int64_t bytesBefore, const std::string& totalText)
{
    std::optional<ResumeRecord> record = readResumeRecord(t.record);
    std::error_code err;
    platform::PathInfo found = platform::queryOwnPath(t.partial, err);
    bool usable = record && !t.expected.checksum.empty() && t.expected.size >= 0 && record->url == t.url &&
                  record->checksum == t.expected.checksum && record->size == t.expected.size && !err &&
                  found.type == platform::PathType::File;
    // Read and then added to through one handle, opened as the entry
    // itself: not through a link planted at the name, and not a file with a
    // second name elsewhere, which the added bytes would reach.
    platform::File part;
    std::optional<platform::FileIdentity> identity;
    if (usable) {
        part = platform::File::open(t.partial, platform::OpenMode::ReadAppend, 0, err);
        identity = part.isOpen() ? part.identity(err) : std::nullopt;
    }
    if (!identity || identity->links != 1 || identity->size <= 0 || identity->size > t.expected.size) {
        part.close(err); // Windows removes no file that is open
        if (record || found.exists)
            dropPart(t);
        return;
    }
    // Hashed once here; the bytes that follow are added as they arrive.
    beginStream(t, part);
    std::int64_t read = 0;
    std::vector<unsigned char> block(kDownloadBufferSize);
    for (std::int64_t n; (n = part.read(block.data(), block.size(), err)) > 0;) {
        addKeptToStream(t, {block.data(), static_cast<std::size_t>(n)});
        read += n;
    }
    if (err || read != identity->size) {
        part.close(err);
        dropPart(t);
        return;
    }
    t.file = std::move(part);
    t.validator = record->validator;
    t.kept = read;
    t.fromEarlierRun = true;
    showProgress(panel, t, bytesBefore, totalText, 0, 0.0, read);
}

// A fresh part, its record beside it before its first byte.
void startPart(Transfer& t, const std::string& validator)
{
    dropPart(t);
    t.file = createFileWithParentDirs(t.partial);
    beginStream(t, t.file);
    t.validator = validator;
    std::error_code err;
    ResumeRecord record{t.url, t.expected.checksum, t.expected.size, validator};
    if (!writeResumeRecord(t.record, record, err))
        logf("  -> Could not write '{}': {}; a stopped download of it starts over.", t.record, err.message());
}

std::string longerThanSigned(const Transfer& t)
{
    return fmt::format("Error, '{}' file from '{}' url is longer than its signed size of {} bytes.", t.localPath,
                       t.url, t.statement->size);
}

// With pinned keys nothing is fetched, and no kept part is used, unless the
// server's answer to the check carries a statement of this file by one of
// the keys; the bytes are then held to its size and checksum. Without keys
// the announced checksum alone is the measure.
std::optional<std::string> acceptAnnounced(Transfer& t, const std::vector<UpdateKey>& keys,
                                           const std::string& releasesPath)
{
    t.statement.reset();
    if (keys.empty())
        return std::nullopt;
    AcceptedReleases accepted = readAcceptedReleases(releasesPath);
    auto found = accepted.find(t.url);
    StatementExpectation expectation{t.url,
                                     t.localPath,
                                     t.expected.size,
                                     t.expected.checksum,
                                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                                     found == accepted.end() ? 0 : found->second};
    StatementVerdict verdict = checkStatement(keys, t.expected.statement, t.expected.signature, expectation);
    if (!verdict.accepted)
        return verdict.refusal;
    t.statement = verdict.accepted;
    t.expected.size = t.statement->size;
    t.expected.checksum = t.statement->checksum;
    return std::nullopt;
}

// More bytes than the file was announced with cannot be the file: they are
// not written, and the server is asked again (a release may have changed
// the file meanwhile). With a signed size the answer is final.
Outcome longerThanAnnounced(Transfer& t)
{
    dropPart(t);
    if (t.statement)
        return failure(false, longerThanSigned(t), "");
    logf("  -> '{}' sends more than the {} bytes announced.", t.url, t.expected.size);
    return outcome(Step::Changed);
}

Outcome attempt(StatusPanel& panel, HttpClient& client, Transfer& t, std::int64_t bytesBefore,
                const std::string& totalText, std::vector<unsigned char>& buffer)
{
    if (!t.file.isOpen())
        adoptKeptPart(panel, t, bytesBefore, totalText);
    // A part as long as the file needs no request: its digest tells.
    if (t.kept > 0 && t.kept == t.expected.size)
        return outcome(Step::Complete);

    RangeRequest range;
    if (t.kept > 0) {
        range = {t.kept, t.expected.validator};
        logf("  -> Resuming '{}' at byte {} of {}.", t.localPath, t.kept, t.expected.size);
    }
    TransferError error;
    std::optional<HttpResponse> response = client.get(t.url, error, range);
    const std::string downloadError = "Error downloading '" + t.localPath + "' file from '" + t.url + "' url: ";
    if (!response)
        return failure(error.transient, downloadError + error.text, error.text);
    long status = response->status();
    if (status == 416 && t.kept > 0)
        return outcome(Step::Complete); // nothing past the part: it may be whole
    if (status != 200 && status != 206) {
        std::string message =
            fmt::format("Error, server returned status code {} for '{}' url.", response->statusText(), t.url);
        return failure(isTransientStatus(status), message, "status code " + response->statusText(), false,
                       parseRetryAfter(response->header("Retry-After"), std::chrono::system_clock::now()));
    }
    if (status == 206 &&
        (t.kept == 0 || !continuesPart(response->header("Content-Range"), t.kept, t.expected.size))) {
        // Not the rest of the part: whatever it is, start from the first byte.
        dropPart(t);
        return failure(true, downloadError + "unexpected partial answer", "unexpected partial answer");
    }
    if (status == 200 && t.kept > 0) {
        logf("  -> The server sent '{}' whole; starting over.", t.url);
        dropPart(t);
    }
    // The copy being sent is not the one announced: it changed on the server.
    std::string sending = response->header("X-Checksum-SHA256");
    if (!t.expected.checksum.empty() && !sending.empty() && sending != t.expected.checksum)
        return outcome(Step::Changed);
    // Nothing past the announced (or signed) size is taken: an endless
    // body is refused at its announced length, or at the first bytes
    // beyond the size.
    if (t.expected.size >= 0 && response->contentLength() > t.expected.size - t.kept)
        return longerThanAnnounced(t);
    // The download goes beside its target and takes its place only once
    // complete and verified: whatever fails, the working file stays.
    if (!t.file.isOpen())
        startPart(t, t.expected.validator.empty() ? validatorOf(*response) : t.expected.validator);

    // The flush before the rename then finds little left to write.
    FlushAsWritten flushing(t.file);
    const auto receive = [&]() -> Outcome {
        const auto start = std::chrono::steady_clock::now();
        std::int64_t received = 0;
        for (;;) {
            HttpResponse::Read chunk = response->read(buffer.data(), buffer.size());
            if (t.expected.size >= 0 && static_cast<std::int64_t>(chunk.count) > t.expected.size - t.kept)
                return longerThanAnnounced(t);
            std::error_code err;
            if (chunk.count > 0 && !t.file.write(buffer.data(), chunk.count, err)) {
                dropPart(t); // a full disk gets its space back
                fatalf("{}: {}", t.partial, err.message());
            }
            addToStream(t, {buffer.data(), chunk.count});
            auto n = static_cast<std::int64_t>(chunk.count);
            received += n;
            t.kept += n;
            flushing.written(t.kept);
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            showProgress(panel, t, bytesBefore, totalText, received, elapsed.count(), n);
            if (!chunk.error.empty())
                return failure(chunk.transient, downloadError + chunk.error, chunk.error, received > 0);
            if (chunk.end)
                return outcome(Step::Complete);
        }
    };
    const Outcome result = receive();
    // A failed flush may not be reported again by the next: the part can
    // no longer be trusted to hold what was hashed.
    std::error_code err;
    if (!flushing.finish(err) && t.file.isOpen()) {
        dropPart(t);
        fatalf("{}: {}", t.partial, err.message());
    }
    return result;
}

// Flushed, then moved over the target, then the name made durable. A
// target a program took hold of since it was checked stops it: the
// verified part stays, its record written again, for the next run.
std::optional<HeldFile> putInPlace(Transfer& t)
{
    std::error_code err;
    // On the disk before its name is: a power cut must not leave the right
    // size and no data under the target's name.
    if (!t.file.sync(err)) {
        dropPart(t);
        fatalf("{}: {}", t.partial, err.message());
    }
    if (!t.file.close(err)) {
        dropPart(t);
        fatalf("{}: {}", t.partial, err.message());
    }
    // The record goes first: once the part has taken the target's name, a
    // record left by a kill would outlive it (a current file is never
    // downloaded again), while a part left without its record is only
    // fetched anew. A record that cannot be removed stops the download: once
    // the file is current nothing would ever remove it.
    if (!platform::removePath(t.record, err)) {
        std::error_code ignored;
        if (platform::queryOwnPath(t.record, ignored).exists) {
            dropPart(t);
            fatalf("{}: {}", t.record, err.message());
        }
    }
    if (!platform::replaceFile(t.partial, t.localPath, err)) {
        if (std::optional<platform::FileHolder> holder = platform::findHolder(t.localPath)) {
            std::error_code ignored;
            writeResumeRecord(t.record, {t.url, t.expected.checksum, t.expected.size, t.validator}, ignored);
            return HeldFile{t.localPath, holder->program, false};
        }
        dropPart(t);
        fatalf("{}: {}", t.localPath, err.message());
    }
    if (!platform::syncDirectory(folderOrHere(t.localPath), err)) {
        dropPart(t);
        fatalf("{}: {}", t.localPath, err.message());
    }
    return std::nullopt;
}

// Puts the verified part in the target's place. False when a program holds
// the target; that was reported.
bool install(StatusPanel& panel, Transfer& t, const std::string& releasesPath)
{
    // Recorded before the file takes its place, so no stop in between
    // leaves the file without the release it came with (and an older
    // release acceptable again). The verified part stays with its record
    // when that fails: the next run puts it in place without fetching it
    // again. A target the running game holds is not replaced: the verified
    // part waits the same way for the game to close.
    std::error_code err;
    if (std::optional<HeldFile> held = firstHeld({t.localPath})) {
        t.file.close(err);
        reportHeldFile(panel, *held);
        return false;
    }
    if (t.statement && !recordAcceptedRelease(releasesPath, t.url, t.statement->release, err))
        fatalf("  -> Error writing '{}': {}", releasesPath, err.message());
    if (std::optional<HeldFile> held = putInPlace(t)) {
        reportHeldFile(panel, *held);
        return false;
    }
    logf("  -> File '{}' from '{}' successfully downloaded!", t.localPath, t.url);
    return true;
}

// Rebuilds the file from the local copy and the server's patch from that
// copy to the one announced, when the server has one: then the part holds
// the new file, held to the announced size and checksum as a download is,
// and fetched counts the patch's bytes. Anything else (no patch, a cut or
// damaged one, a result that does not match) leaves no part behind, and
// the whole file is fetched as if no patch had been asked for.
bool fetchByPatch(StatusPanel& panel, HttpClient& client, Transfer& t, const std::string& localCopy,
                  std::int64_t bytesBefore, const std::string& totalText, std::vector<unsigned char>& buffer,
                  std::int64_t& fetched)
{
    std::error_code err;
    // A part kept from an earlier run is resumed instead: it is further on.
    if (t.expected.checksum.empty() || t.expected.size <= 0 || platform::queryOwnPath(t.partial, err).exists ||
        platform::queryOwnPath(t.record, err).exists)
        return false;
    // The copy is read through one handle: its digest names the patch, and
    // the patch is applied to the very bytes that were hashed.
    platform::File old = platform::File::open(localCopy, platform::OpenMode::Read, 0, err);
    platform::ReadMapping base = old.isOpen() ? platform::ReadMapping::of(old, err) : platform::ReadMapping();
    if (base.bytes().empty())
        return false;
    Sha256Stream oldDigest;
    oldDigest.add(base.bytes());
    const std::string url = patchUrl(t.url, oldDigest.hex(), t.expected.checksum);
    auto giveUp = [&](const std::string& why) {
        logf("  -> The patch '{}' could not be used ({}); downloading the whole file.", url, why);
        dropPart(t);
        return false;
    };
    TransferError error;
    std::optional<HttpResponse> response = client.get(url, error);
    if (!response)
        return giveUp(error.text);
    if (response->status() == 404) {
        logf("  -> No patch at '{}'; downloading the whole file.", url);
        return false;
    }
    if (response->status() != 200)
        return giveUp("status code " + response->statusText());
    logf("  -> Patching '{}' from its local copy with '{}'.", t.localPath, url);
    const std::int64_t patchSize = response->contentLength();
    const std::string validator = validatorOf(*response);
    // The decoder reads back what it wrote: the part is opened for reading
    // too, and is the file just made at that name.
    platform::File made = createFileWithParentDirs(t.partial);
    std::optional<platform::FileIdentity> madeId = made.identity(err);
    made.close(err);
    platform::File part = platform::File::open(t.partial, platform::OpenMode::ReadWriteTruncate, 0666, err);
    std::optional<platform::FileIdentity> partId = part.isOpen() ? part.identity(err) : std::nullopt;
    if (!madeId || !partId || !partId->sameFile(*madeId))
        return giveUp(err ? err.message() : "the part was replaced");
    {
        platform::WriteMapping out = platform::WriteMapping::of(part, t.expected.size, err);
        if (err)
            return giveUp(err.message());
        PatchDecoder decoder(base.bytes(), out.bytes());
        if (!decoder.ready())
            return giveUp("not enough memory");
        beginStream(t, part);
        Backoff backoff(client.retryPolicy());
        const auto start = std::chrono::steady_clock::now();
        std::int64_t hashed = 0;
        for (PatchDecoder::Step step = PatchDecoder::Step::More; step != PatchDecoder::Step::Done;) {
            if (!response) {
                // A dropped link costs only the rest of the patch: the
                // decoder keeps its place, and the rest of that very patch
                // is asked for.
                std::optional<HttpResponse> again = client.get(url, error, {fetched, validator});
                if (!again) {
                    std::optional<std::chrono::milliseconds> wait;
                    if (error.transient)
                        wait = backoff.nextWait(false, std::nullopt);
                    if (!wait)
                        return giveUp(error.text);
                    waitToRetry(panel, url, error.text, *wait);
                    continue;
                }
                response.emplace(std::move(*again));
                if (response->status() != 206 || validator.empty() ||
                    !continuesPart(response->header("Content-Range"), fetched, patchSize))
                    return giveUp("no rest of the patch: status code " + response->statusText());
            }
            HttpResponse::Read chunk = response->read(buffer.data(), buffer.size());
            step = decoder.feed({buffer.data(), chunk.count});
            fetched += static_cast<std::int64_t>(chunk.count);
            // What the patch made so far goes to the digest and the unpacking,
            // in order, a buffer's worth at a time.
            for (std::int64_t n; (n = std::min<std::int64_t>(decoder.produced() - hashed, kDownloadBufferSize)) > 0;) {
                addKeptToStream(t, out.bytes().subspan(static_cast<std::size_t>(hashed), static_cast<std::size_t>(n)));
                hashed += n;
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            panel.setText(PanelLabel::Status, progressText(bytesBefore + fetched, totalText, fetched, elapsed.count()));
            panel.advanceBar(static_cast<double>(chunk.count));
            if (step == PatchDecoder::Step::Broken)
                return giveUp(decoder.errorText());
            if (!chunk.error.empty()) {
                std::optional<std::chrono::milliseconds> wait;
                if (chunk.transient)
                    wait = backoff.nextWait(chunk.count > 0, std::nullopt);
                if (!wait)
                    return giveUp(chunk.error);
                waitToRetry(panel, url, chunk.error, *wait);
                response.reset();
                continue;
            }
            if (chunk.end && step != PatchDecoder::Step::Done)
                return giveUp("the patch ended early");
        }
        if (t.digest->hex() != t.expected.checksum)
            return giveUp("the result does not match the checksum announced");
        if (!out.flush(err))
            return giveUp(err.message());
    } // unmapped: Windows moves no file that is mapped
    t.file = std::move(part);
    t.kept = t.expected.size;
    t.validator.clear();
    return true;
}

} // namespace

std::int64_t downloadFile(StatusPanel& panel, HttpClient& client, const std::string& url,
                          const std::string& localPath, std::int64_t bytesBefore, const std::string& totalText,
                          const std::string& expectedChecksum, const RemoteCopy& announced, UnpackAhead* ahead,
                          const std::string& localCopy, std::uint64_t runRelease)
{
    (void)runRelease;
    logf("Downloading file '{}' from '{}':", localPath, url);
    Transfer t;
    t.url = url;
    t.localPath = localPath;
    t.partial = partialName(localPath);
    t.record = resumeRecordName(localPath);
    t.expected = announced;
    t.expected.checksum = expectedChecksum;
    t.ahead = ahead;
    const std::vector<UpdateKey> keys = pinnedUpdateKeys();
    const std::string releasesPath = keys.empty() ? std::string() : acceptedReleasesPath(getWorkDir());
    // A part kept from an earlier run stays: its record ties it to one
    // checksum, and only a statement of that checksum lets it be used.
    if (std::optional<std::string> refusal = acceptAnnounced(t, keys, releasesPath))
        return reportFailure(panel, *refusal);
    std::vector<unsigned char> buffer(kDownloadBufferSize);
    std::int64_t patchBytes = 0;
    if (fetchByPatch(panel, client, t, localCopy.empty() ? localPath : localCopy, bytesBefore, totalText, buffer,
                     patchBytes))
        return install(panel, t, releasesPath) ? patchBytes : -1;
    Backoff backoff(client.retryPolicy());
    for (;;) {
        const auto attemptStarted = std::chrono::steady_clock::now();
        Outcome result = attempt(panel, client, t, bytesBefore, totalText, buffer);
        switch (result.step) {
        case Step::Complete:
            if (!t.expected.checksum.empty() && t.digest && t.digest->hex() == t.expected.checksum) {
                // Recorded before the file takes its place, so no stop in
                // between leaves the file without the release it came with
                // (and an older release acceptable again). The verified part
                // stays with its record when that fails: the next run puts
                // it in place without fetching it again.
                // A target the running game holds is not replaced: the
                // verified part waits the same way for the game to close.
                return install(panel, t, releasesPath) ? t.kept : -1;
            }
            if (t.fromEarlierRun) {
                // Bytes kept through a power cut may not be the bytes once
                // received; the file is fetched whole before anything is said.
                logf("  -> The kept part of '{}' does not hold; downloading it whole.", localPath);
                dropPart(t);
                continue;
            }
            if (t.expected.checksum.empty() || t.rechecked) {
                dropPart(t); // unverified bytes are never kept
                return reportFailure(panel, verificationFailure(localPath, url, t.expected.checksum));
            }
            [[fallthrough]];
        case Step::Changed: {
            if (t.rechecked) {
                dropPart(t);
                return reportFailure(panel, verificationFailure(localPath, url, t.expected.checksum));
            }
            // During a release the server's copy can change between the
            // check and the download, or a cache can hold the old one: ask
            // once more and hold the bytes to the new answer.
            logf("  -> The file at '{}' changed on the server; checking it again.", url);
            t.rechecked = true;
            dropPart(t);
            std::optional<RemoteCopy> remote = askServer(panel, client, url, localPath);
            if (!remote)
                return -1;
            t.expected = *remote;
            if (std::optional<std::string> refusal = acceptAnnounced(t, keys, releasesPath))
                return reportFailure(panel, *refusal);
            continue;
        }
        case Step::Retry: {
            // New bytes at a live link's pace earn a new deadline; the same
            // bytes fetched again, or a trickle, do not.
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - attemptStarted;
            const auto pace = static_cast<std::int64_t>(static_cast<double>(HttpClient::kStallFloor) * took.count());
            const bool advanced = t.kept > t.furthest && t.kept - t.furthest >= pace;
            t.furthest = std::max(t.furthest, t.kept);
            if (std::optional<std::chrono::milliseconds> wait =
                    backoff.nextWait(result.progressed, result.retryAfter, advanced)) {
                waitToRetry(panel, url, result.why, *wait);
                continue;
            }
            [[fallthrough]];
        }
        case Step::Failed: {
            // What arrived stays for the next attempt, with its record.
            std::error_code err;
            if (t.file.isOpen())
                t.file.close(err);
            return reportFailure(panel, result.message);
        }
        }
    }
}
