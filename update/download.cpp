#include "update/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "app/log.h"
#include "files/player_failure.h"
#include "files/flush_as_written.h"
#include "files/held_file.h"
#include "files/work_dir.h"
#include "platform/mapping.h"
#include "update/accepted_releases.h"
#include "update/fetch.h"
#include "update/freshness.h"
#include "update/part.h"
#include "update/patch_decoder.h"
#include "update/patch_url.h"
#include "update/resume_record.h"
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

namespace {

// One file's download across its attempts: the part being filled beside
// the target, and what its bytes are held to.
struct Transfer {
    Transfer(const std::string& url, const std::string& localPath) : url(url), localPath(localPath), part(localPath, url)
    {
    }

    std::string url;
    std::string localPath;
    RemoteCopy expected;
    std::optional<ReleaseStatement> statement; // with pinned keys: what the bytes are held to
    Part part;
    std::optional<Sha256Stream> digest; // of every byte in the part
    std::string digestHex;              // the digest's, once taken: it is taken once
    UnpackAhead* ahead = nullptr;       // for an archive: sees what the digest sees
    bool rechecked = false;             // the server was asked again once
    bool replaced = false;              // the part was replaced by another program once
    std::int64_t shown = 0;             // bytes the bar was advanced by for this file

    // What the part is the beginning of, as its record says.
    ResumeRecord record() const { return {url, expected.checksum, expected.size, part.validator()}; }
};

// The digest, and whatever follows the bytes with it, start from the first.
// The unpacking reads what it falls behind on back from the part.
void beginStream(Transfer& t)
{
    t.digest.emplace();
    t.digestHex.clear();
    if (t.ahead)
        t.ahead->restart(&t.part.file());
}

void endStream(Transfer& t)
{
    t.digest.reset();
    t.digestHex.clear();
    if (t.ahead)
        t.ahead->restart();
}

// Whether every byte in the part hashes to the checksum the bytes are held to.
bool digestMatches(Transfer& t)
{
    if (!t.digest || t.expected.checksum.empty())
        return false;
    if (t.digestHex.empty())
        t.digestHex = t.digest->hex();
    return t.digestHex == t.expected.checksum;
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
    t.part.drop();
    endStream(t);
}

void showProgress(StatusPanel& panel, Transfer& t, std::int64_t bytesBefore, const std::string& totalText,
                  std::int64_t attemptBytes, double elapsedSeconds, std::int64_t justRead)
{
    const std::int64_t kept = t.part.size();
    panel.setText(PanelLabel::Status, progressText(bytesBefore + kept, totalText, attemptBytes, elapsedSeconds));
    // Bytes fetched again after a start-over were shown once already.
    const std::int64_t ahead = kept - t.shown;
    panel.advanceBar(static_cast<double>(std::max<std::int64_t>(0, std::min(ahead, justRead))));
    t.shown = std::max(t.shown, kept);
}

// Takes up what an earlier run left, when it is the beginning of the copy
// the server offers now; anything else left under those names goes.
void adoptKeptPart(StatusPanel& panel, Transfer& t, std::int64_t bytesBefore, const std::string& totalText)
{
    // Hashed once here; the bytes that follow are added as they arrive.
    const std::int64_t kept = t.part.adopt({t.url, t.expected.checksum, t.expected.size, {}},
                                           [&](std::span<const unsigned char> bytes) {
                                               if (!t.digest)
                                                   beginStream(t);
                                               addKeptToStream(t, bytes);
                                           });
    if (kept == 0) {
        endStream(t);
        return;
    }
    showProgress(panel, t, bytesBefore, totalText, 0, 0.0, kept);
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

// One release per run: a file the server now states for another release
// than the one the run's checks settled on is not installed.
bool ofAnotherRelease(const Transfer& t, std::uint64_t runRelease)
{
    return t.statement && runRelease != 0 && t.statement->release != runRelease;
}

std::int64_t releaseChanged(const Transfer& t, std::uint64_t runRelease)
{
    logf("  -> '{}' is now of release {}, not {}; checking every file again.", t.url, t.statement->release,
         runRelease);
    return kReleaseChanged;
}

// The whole file, from the first byte or from the end of its part.
class WholeFile : public FetchSink {
public:
    WholeFile(StatusPanel& panel, Transfer& t, std::int64_t bytesBefore, const std::string& totalText)
        : panel_(panel), t_(t), bytesBefore_(bytesBefore), totalText_(totalText)
    {
    }

    // The copy being sent is not the one announced: it changed on the server.
    bool changed() const { return changed_; }

    std::int64_t held() const override { return t_.part.isOpen() ? t_.part.size() : 0; }
    std::string validator() const override { return t_.part.validator(); }
    void resumes(std::int64_t from) override
    {
        logf("  -> Resuming '{}' at byte {} of {}.", t_.localPath, from, t_.expected.size);
    }

    SinkSays check(const HttpResponse& response) override
    {
        const std::string sending = response.header("X-Checksum-SHA256");
        changed_ = !t_.expected.checksum.empty() && !sending.empty() && sending != t_.expected.checksum;
        return changed_ ? SinkSays::stop("another copy is sent") : SinkSays::more();
    }

    SinkSays begin(const HttpResponse& response) override
    {
        // The download goes beside its target and takes its place only once
        // complete and verified: whatever fails, the working file stays.
        if (!t_.part.isOpen()) {
            const std::string validator = t_.expected.validator.empty() ? validatorOf(response) : t_.expected.validator;
            t_.part.create(ResumeRecord{t_.url, t_.expected.checksum, t_.expected.size, validator});
            beginStream(t_);
        }
        // The flush before the rename then finds little left to write.
        flushing_.emplace(t_.part.file());
        return SinkSays::more();
    }

    bool startOver(bool sentWhole) override
    {
        if (sentWhole)
            logf("  -> The server sent '{}' whole; starting over.", t_.url);
        dropPart(t_);
        return true;
    }

    SinkSays take(std::span<const unsigned char> bytes, const AttemptProgress& progress) override
    {
        t_.part.append(bytes);
        addToStream(t_, bytes);
        flushing_->written(t_.part.size());
        showProgress(panel_, t_, bytesBefore_, totalText_, progress.received, progress.elapsedSeconds,
                     static_cast<std::int64_t>(bytes.size()));
        return SinkSays::more();
    }

    void attemptEnded() override
    {
        if (!flushing_)
            return;
        // A failed flush may not be reported again by the next: the part
        // can no longer be trusted to hold what was hashed.
        std::error_code err;
        const bool flushed = flushing_->finish(err);
        flushing_.reset();
        if (!flushed && t_.part.isOpen()) {
            dropPart(t_);
            failOnFile(err, t_.part.path(), fmt::format("{}: {}", t_.part.path(), err.message()));
        }
    }

private:
    StatusPanel& panel_;
    Transfer& t_;
    std::int64_t bytesBefore_;
    const std::string& totalText_;
    std::optional<FlushAsWritten> flushing_;
    bool changed_ = false;
};

enum class Put { Done, Held, Replaced };

// Puts the verified part in the target's place. Held: a program holds the
// target, which was reported; the verified part waits, with its record, for
// the game to close. Replaced: another program put a file of its own at the
// part's name; nothing was installed and the part is gone.
Put install(StatusPanel& panel, Transfer& t, const std::string& releasesPath, platform::File* installed)
{
    if (std::optional<HeldFile> held = firstHeld({t.localPath})) {
        t.part.close();
        t.part.keepRecord(t.record());
        reportHeldFile(panel, *held);
        return Put::Held;
    }
    // Recorded before the file takes its place, so no stop in between
    // leaves the file without the release it came with (and an older
    // release acceptable again). The verified part stays with its record
    // when that fails: the next run puts it in place without fetching it
    // again.
    std::error_code err;
    if (t.statement && !recordAcceptedRelease(releasesPath, t.url, t.statement->release, err))
        fatalf("  -> Error writing '{}': {}", releasesPath, err.message());
    switch (t.part.install(t.record(), installed)) {
    case Part::Installed::Held:
        reportHeldFile(panel, HeldFile{t.localPath, t.part.heldBy(), false});
        return Put::Held;
    case Part::Installed::Replaced:
        endStream(t);
        logf("  -> '{}' is not the file that was downloaded: another program replaced it.", t.part.path());
        return Put::Replaced;
    case Part::Installed::Done:
        break;
    }
    logf("  -> File '{}' from '{}' successfully downloaded!", t.localPath, t.url);
    return Put::Done;
}

// The patch from the local copy to the announced file, decoded as it
// arrives straight into the part's view.
class PatchSink : public FetchSink {
public:
    PatchSink(StatusPanel& panel, Transfer& t, std::span<const unsigned char> old, const std::string& url,
              std::int64_t bytesBefore, const std::string& totalText)
        : panel_(panel), t_(t), old_(old), url_(url), bytesBefore_(bytesBefore), totalText_(totalText)
    {
    }

    std::int64_t held() const override { return fetched_; }
    std::string validator() const override { return validator_; }
    // The first request is not tried again: the whole file is as good. A
    // dropped link costs only the rest of the patch: the decoder keeps its
    // place, and the rest of that very patch is asked for.
    bool mayRetry() const override { return fetched_ > 0; }
    bool startOver(bool) override { return false; }

    SinkSays begin(const HttpResponse& response) override
    {
        if (decoder_)
            return SinkSays::more();
        logf("  -> Patching '{}' from its local copy with '{}'.", t_.localPath, url_);
        validator_ = validatorOf(response);
        // A patched part has no record while it is made: a stopped run
        // asks for the patch again.
        t_.part.create(std::nullopt);
        std::error_code err;
        out_ = platform::WriteMapping::of(t_.part.file(), t_.expected.size, err);
        if (err)
            return SinkSays::stop(err.message());
        decoder_.emplace(old_, out_.bytes());
        if (!decoder_->ready())
            return SinkSays::stop("not enough memory");
        beginStream(t_);
        return SinkSays::more();
    }

    SinkSays take(std::span<const unsigned char> bytes, const AttemptProgress& progress) override
    {
        fetched_ += static_cast<std::int64_t>(bytes.size());
        Feed feed{&*decoder_, bytes, PatchDecoder::Step::More};
        if (!runOverMappings(feed))
            return SinkSays::stop("its local copy was shortened while it was read");
        step_ = feed.step;
        // What the patch made so far goes to the digest and the unpacking,
        // in order, a buffer's worth at a time.
        for (std::int64_t n; (n = std::min<std::int64_t>(decoder_->produced() - hashed_,
                                                         static_cast<std::int64_t>(kDownloadBufferSize))) > 0;) {
            scratch_.resize(static_cast<std::size_t>(n));
            Copy copy{out_.bytes().subspan(static_cast<std::size_t>(hashed_), scratch_.size()), scratch_.data()};
            if (!runOverMappings(copy))
                return SinkSays::stop("the part was shortened while it was written");
            addKeptToStream(t_, scratch_);
            hashed_ += n;
        }
        panel_.setText(PanelLabel::Status, progressText(bytesBefore_ + fetched_, totalText_, progress.received,
                                                        progress.elapsedSeconds));
        panel_.advanceBar(static_cast<double>(bytes.size()));
        if (step_ == PatchDecoder::Step::Broken)
            return SinkSays::stop(decoder_->errorText());
        return step_ == PatchDecoder::Step::Done ? SinkSays::enough() : SinkSays::more();
    }

    // Whether the patch gave the whole file, put on the disk.
    std::optional<std::string> finish()
    {
        if (step_ != PatchDecoder::Step::Done)
            return "the patch ended early";
        if (!digestMatches(t_))
            return "the result does not match the checksum announced";
        std::error_code err;
        if (!out_.flush(err))
            return err.message();
        return std::nullopt;
    }

private:
    // Work on the views that another program could cut short under them.
    struct Feed {
        PatchDecoder* decoder;
        std::span<const unsigned char> bytes;
        PatchDecoder::Step step;
    };
    struct Copy {
        std::span<const unsigned char> from;
        unsigned char* to;
    };

    bool runOverMappings(Feed& feed)
    {
        return platform::runOverMappings(views(), [](void* f) {
            auto* w = static_cast<Feed*>(f);
            w->step = w->decoder->feed(w->bytes);
        }, &feed);
    }
    bool runOverMappings(Copy& copy)
    {
        return platform::runOverMappings(views(), [](void* c) {
            auto* w = static_cast<Copy*>(c);
            std::memcpy(w->to, w->from.data(), w->from.size());
        }, &copy);
    }
    std::span<const std::span<const unsigned char>> views()
    {
        views_[0] = old_;
        views_[1] = out_.bytes();
        return views_;
    }

    StatusPanel& panel_;
    Transfer& t_;
    std::span<const unsigned char> old_;
    const std::string& url_;
    std::int64_t bytesBefore_;
    const std::string& totalText_;
    std::string validator_;
    std::int64_t fetched_ = 0;
    std::int64_t hashed_ = 0;
    std::vector<unsigned char> scratch_;
    std::span<const unsigned char> views_[2];
    // The view before the decoder that reads and writes it: the decoder
    // goes first.
    platform::WriteMapping out_;
    std::optional<PatchDecoder> decoder_;
    PatchDecoder::Step step_ = PatchDecoder::Step::More;
};

struct Hashing {
    std::span<const unsigned char> bytes;
    Sha256Stream* digest;
};

// Rebuilds the file from the local copy and the server's patch from that
// copy to the one announced, when the server has one: then the part holds
// the new file, held to the announced size and checksum as a download is,
// and fetched counts the patch's bytes. The patch is fetched as the whole
// file is, under the same limits, and is never longer than the file.
// Anything else (no patch, a cut, damaged or endless one, a result that
// does not match) leaves no part behind, and the whole file is fetched as
// if no patch had been asked for.
bool fetchByPatch(StatusPanel& panel, HttpClient& client, Transfer& t, const std::string& localCopy,
                  std::int64_t bytesBefore, const std::string& totalText, std::vector<unsigned char>& buffer,
                  std::int64_t& fetched)
{
    std::error_code err;
    // A part kept from an earlier run is resumed instead: it is further on.
    if (t.expected.checksum.empty() || t.expected.size <= 0 || platform::queryOwnPath(t.part.path(), err).exists ||
        platform::queryOwnPath(resumeRecordName(t.localPath), err).exists)
        return false;
    // The copy is read through one handle: its digest names the patch, and
    // the patch is applied to the very bytes that were hashed. It is mapped,
    // not read into memory: a copy the size of the file would cost its
    // reading and as much memory again.
    platform::File old = platform::File::open(localCopy, platform::OpenMode::Read, 0, err);
    platform::ReadMapping base = old.isOpen() ? platform::ReadMapping::of(old, err) : platform::ReadMapping();
    if (base.bytes().empty())
        return false;
    Sha256Stream oldDigest;
    Hashing hashing{base.bytes(), &oldDigest};
    const std::span<const unsigned char> oldView[] = {base.bytes()};
    if (!platform::runOverMappings(oldView, [](void* h) {
            auto* w = static_cast<Hashing*>(h);
            w->digest->add(w->bytes);
        }, &hashing))
        return false; // shortened while hashed: no patch names it
    const std::string url = patchUrl(t.url, oldDigest.hex(), t.expected.checksum);
    // The sink, with the part's view and the decoder, is gone before the
    // part may be dropped: Windows removes no file that is open or mapped.
    const auto patch = [&]() -> std::optional<std::string> {
        PatchSink sink(panel, t, base.bytes(), url, bytesBefore, totalText);
        const FetchOutcome result = fetch(panel, client, url, sink, -1, t.expected.size, buffer);
        fetched = sink.held();
        switch (result.end) {
        case FetchOutcome::End::Complete:
            return sink.finish();
        case FetchOutcome::End::TooLong:
            return fmt::format("it is longer than the file's {} bytes", t.expected.size);
        case FetchOutcome::End::Stopped:
            return result.why;
        case FetchOutcome::End::Failed:
            if (result.status == 404 && sink.held() == 0)
                return std::string(); // none
            return result.why;
        }
        return result.why;
    };
    const std::optional<std::string> failure = patch();
    if (!failure) {
        t.part.setSize(t.expected.size);
        return true;
    }
    if (failure->empty())
        logf("  -> No patch at '{}'; downloading the whole file.", url);
    else
        logf("  -> The patch '{}' could not be used ({}); downloading the whole file.", url, *failure);
    dropPart(t);
    return false;
}

} // namespace

std::int64_t downloadFile(StatusPanel& panel, HttpClient& client, const std::string& url,
                          const std::string& localPath, std::int64_t bytesBefore, const std::string& totalText,
                          const std::string& expectedChecksum, const RemoteCopy& announced, UnpackAhead* ahead,
                          const std::string& localCopy, std::uint64_t runRelease, platform::File* installed)
{
    logf("Downloading file '{}' from '{}':", localPath, url);
    Transfer t(url, localPath);
    t.expected = announced;
    t.expected.checksum = expectedChecksum;
    t.ahead = ahead;
    const std::vector<UpdateKey> keys = pinnedUpdateKeys();
    const std::string releasesPath = keys.empty() ? std::string() : acceptedReleasesPath(getWorkDir());
    // A part kept from an earlier run stays: its record ties it to one
    // checksum, and only a statement of that checksum lets it be used.
    if (std::optional<std::string> refusal = acceptAnnounced(t, keys, releasesPath))
        return reportFailure(panel, *refusal);
    if (ofAnotherRelease(t, runRelease))
        return releaseChanged(t, runRelease);
    std::vector<unsigned char> buffer(kDownloadBufferSize);
    std::int64_t patchBytes = 0;
    bool patched = fetchByPatch(panel, client, t, localCopy.empty() ? localPath : localCopy, bytesBefore, totalText,
                                buffer, patchBytes);
    for (;;) {
        if (!t.part.isOpen())
            adoptKeptPart(panel, t, bytesBefore, totalText);
        FetchOutcome result;
        bool changed = false;
        // A part as long as the file needs no request: its digest tells.
        if (t.part.isOpen() && t.part.size() > 0 && t.part.size() == t.expected.size) {
            result.end = FetchOutcome::End::Complete;
        } else {
            WholeFile sink(panel, t, bytesBefore, totalText);
            // Nothing past the announced (or signed) size is taken.
            result = fetch(panel, client, url, sink, t.expected.size,
                           t.expected.size >= 0 ? t.expected.size : kNoLimit, buffer);
            changed = sink.changed();
        }
        switch (result.end) {
        case FetchOutcome::End::Complete:
            if (digestMatches(t)) {
                switch (install(panel, t, releasesPath, installed)) {
                case Put::Done:
                    return patched ? patchBytes : t.part.size();
                case Put::Held:
                    return -1;
                case Put::Replaced:
                    // Fetched anew once; a program that does it again is
                    // told, not raced.
                    if (t.replaced)
                        return reportFailure(
                            panel, fmt::format("Error, '{}' was replaced by another program while it was written; "
                                               "'{}' file from '{}' url was not installed.",
                                               t.part.path(), localPath, url));
                    t.replaced = true;
                    patched = false;
                    continue;
                }
            }
            patched = false;
            if (t.part.fromEarlierRun()) {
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
            break;
        case FetchOutcome::End::TooLong:
            // More bytes than the file was announced with cannot be the file:
            // they are not written, and the server is asked again (a release
            // may have changed the file meanwhile). With a signed size the
            // answer is final.
            dropPart(t);
            if (t.statement)
                return reportFailure(panel, longerThanSigned(t));
            logf("  -> '{}' sends more than the {} bytes announced.", url, t.expected.size);
            break;
        case FetchOutcome::End::Stopped:
            if (!changed) {
                dropPart(t);
                return reportFailure(panel, fmt::format("Error downloading '{}' file from '{}' url: {}", localPath,
                                                        url, result.why));
            }
            break;
        case FetchOutcome::End::Failed: {
            // What arrived stays for the next attempt, with its record.
            t.part.close();
            if (!result.statusText.empty())
                return reportFailure(panel, fmt::format("Error, server returned status code {} for '{}' url.",
                                                        result.statusText, url));
            return reportFailure(panel,
                                 fmt::format("Error downloading '{}' file from '{}' url: {}", localPath, url, result.why));
        }
        }
        // During a release the server's copy can change between the check
        // and the download, or a cache can hold the old one: ask once more
        // and hold the bytes to the new answer.
        if (t.rechecked) {
            dropPart(t);
            return reportFailure(panel, verificationFailure(localPath, url, t.expected.checksum));
        }
        logf("  -> The file at '{}' changed on the server; checking it again.", url);
        t.rechecked = true;
        dropPart(t);
        std::optional<RemoteCopy> remote = askServer(panel, client, url, localPath);
        if (!remote)
            return -1;
        t.expected = *remote;
        if (std::optional<std::string> refusal = acceptAnnounced(t, keys, releasesPath))
            return reportFailure(panel, *refusal);
        if (ofAnotherRelease(t, runRelease))
            return releaseChanged(t, runRelease);
    }
}
