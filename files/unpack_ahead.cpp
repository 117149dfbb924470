#include "files/unpack_ahead.h"

#include <libdeflate.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "files/file_flusher.h"
#include "files/flush_as_written.h"
#include "files/little_endian.h"
#include "files/own_path.h"
#include "files/raw_inflate.h"
#include "platform/platform.h"

namespace {

// Bytes waiting for the worker. Over this it has fallen behind a fast link,
// and holding more would only grow the process: it reads the rest from the
// part instead, where the download has written it.
constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint32_t kZip64Size = 0xffffffff;
constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::uint16_t kDataDescriptor = 0x0008;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::size_t kOutBuffer = 256 * 1024;
// What is read from the part at a time once the unpacking is behind.
constexpr std::size_t kPartRead = 1024 * 1024;
// As many as an archive without ZIP64 can hold.
constexpr std::uint64_t kMaxEntries = 65535;

} // namespace

// Follows one stream of the archive's bytes, entry after entry.
class UnpackAhead::Follower {
public:
    Follower(const std::string& folder, std::int64_t budget) : folder_(folder), budget_(budget) {}

    // A new stream: the folder is emptied and what was unpacked forgotten.
    void begin()
    {
        end();
        settle();
        inflate_.reset();
        entries_.clear();
        index_ = 0;
        headerAt_ = 0;
        spent_ = 0;
        header_.clear();
        state_ = clearFolder() ? State::Header : State::Stopped;
    }

    void take(std::span<const unsigned char> bytes)
    {
        while (!bytes.empty() && state_ != State::Stopped) {
            std::size_t n = 0;
            switch (state_) {
            case State::Header:
                n = std::min(kLocalHeaderSize - header_.size(), bytes.size());
                header_.insert(header_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                if (header_.size() == kLocalHeaderSize)
                    beginEntry();
                break;
            case State::Skip:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
                if (nameLeft_ > 0) { // the name comes first, the extra field after it
                    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(nameLeft_, n));
                    entry_.name.append(reinterpret_cast<const char*>(bytes.data()), part);
                    nameLeft_ -= part;
                }
                skip_ -= n;
                if (skip_ == 0)
                    enterData();
                break;
            case State::Data:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
                entryBytes(bytes.first(n));
                remaining_ -= n;
                if (remaining_ == 0 && state_ == State::Data)
                    endEntry();
                break;
            case State::Stopped:
                break;
            }
            bytes = bytes.subspan(n);
        }
    }

    // The stream's bytes still to take before the entry under way is done:
    // 0 between two entries and once stopped.
    std::uint64_t untilEntryEnd() const
    {
        switch (state_) {
        case State::Header:
            return header_.empty() ? 0 : kLocalHeaderSize - header_.size();
        case State::Skip:
            return skip_ + remaining_;
        case State::Data:
            return remaining_;
        case State::Stopped:
            break;
        }
        return 0;
    }

    bool stopped() const { return state_ == State::Stopped; }

    // Nothing more from this stream; an entry not yet whole goes.
    void end()
    {
        dropEntry();
        state_ = State::Stopped;
    }

    // Everything goes, the folder too.
    void discard()
    {
        end();
        settle();
        entries_.clear();
        directory_ = {}; // Windows removes no folder that is held open
        std::error_code err;
        platform::removeTree(folder_, err);
    }

    AheadEntries unpacked()
    {
        settle();
        return {std::move(entries_), std::move(directory_)};
    }

private:
    enum class State { Header, Skip, Data, Stopped };

    // Made anew, none of the folders on the way a link, and then held open:
    // every file goes into this very folder, whatever its name comes to
    // mean meanwhile.
    bool clearFolder()
    {
        directory_ = {};
        std::error_code err;
        platform::PathInfo info = platform::queryOwnPath(folder_, err);
        if (err || (info.exists && !platform::removeTree(folder_, err)))
            return false;
        const std::string base = ownedBaseOf(folder_);
        if (!makeOwnDirectories(base, folder_, err))
            return false;
        directory_ = platform::Directory::open(base, folder_.substr(base.size()), err);
        return directory_.isOpen();
    }

    void beginEntry()
    {
        const unsigned char* h = header_.data();
        const std::uint16_t flags = le16(h + 6);
        const std::uint16_t method = le16(h + 8);
        const std::uint32_t packed = le32(h + 18);
        const std::uint32_t size = le32(h + 22);
        // The central directory, or anything this reader does not follow.
        if (le32(h) != kLocalHeaderSignature || (flags & (kEncrypted | kDataDescriptor)) != 0 ||
            (method != kStored && method != kDeflated) || packed == kZip64Size || size == kZip64Size ||
            (method == kStored && packed != size) || index_ >= kMaxEntries) {
            end();
            return;
        }
        const std::string file = std::to_string(index_);
        entry_ = {};
        entry_.path = folder_ + platform::kSeparator + file;
        entry_.file = file;
        entry_.offset = headerAt_;
        entry_.deflated = method == kDeflated;
        entry_.compressedSize = packed;
        entry_.size = size;
        entry_.crc = le32(h + 14);
        nameLeft_ = le16(h + 26);
        skip_ = std::uint64_t{le16(h + 26)} + le16(h + 28);
        headerAt_ += kLocalHeaderSize + skip_ + packed; // where the next one starts
        remaining_ = packed;
        header_.clear();
        crc_ = 0;
        written_ = 0;
        inflateEnded_ = false;
        // An empty entry is as quickly written by the extraction.
        if (size > 0) {
            std::error_code err;
            file_ = directory_.createFile(entry_.file, 0666, err);
            if (!file_.isOpen()) {
                end();
                return;
            }
            flushing_.emplace(file_);
            if (entry_.deflated && !inflate_.emplace().ready()) {
                end();
                return;
            }
        }
        state_ = State::Skip;
        if (skip_ == 0)
            enterData();
    }

    void enterData()
    {
        state_ = State::Data;
        if (remaining_ == 0)
            endEntry();
    }

    void entryBytes(std::span<const unsigned char> bytes)
    {
        if (!file_.isOpen())
            return; // not written, or already given up
        if (!entry_.deflated) {
            write(bytes);
            return;
        }
        if (inflateEnded_) { // stored bytes past the deflate stream's end
            dropEntry();
            return;
        }
        // The inflater stays whole while it runs: the sink only says stop.
        RawInflate::Step step = inflate_->feed(bytes, out_, [this](std::span<const unsigned char> piece) {
            write(piece);
            return file_.isOpen();
        });
        if (!file_.isOpen())
            return; // given up while inflating
        if (step == RawInflate::Step::Broken || (step == RawInflate::Step::Ended && inflate_->unused() > 0))
            dropEntry();
        else
            inflateEnded_ = step == RawInflate::Step::Ended;
    }

    void write(std::span<const unsigned char> piece)
    {
        if (!file_.isOpen() || piece.empty())
            return;
        written_ += static_cast<std::int64_t>(piece.size());
        if (written_ > entry_.size) {
            dropEntry();
            return;
        }
        spent_ += static_cast<std::int64_t>(piece.size());
        if (spent_ > budget_) {
            end();
            return;
        }
        crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, piece.data(), piece.size()));
        std::error_code err;
        if (!file_.write(piece.data(), piece.size(), err)) {
            end(); // the disk may be full: leave it to the extraction
            return;
        }
        flushing_->written(written_);
    }

    void endEntry()
    {
        state_ = State::Header;
        const std::uint64_t index = index_++;
        inflate_.reset();
        if (!file_.isOpen())
            return;
        const bool whole = (!entry_.deflated || inflateEnded_) && written_ == entry_.size && crc_ == entry_.crc;
        std::error_code err;
        const bool flushed = flushing_->finish(err);
        flushing_.reset();
        std::optional<platform::FileIdentity> identity;
        if (!whole || !flushed || !(identity = file_.identity(err))) {
            dropEntry();
            return;
        }
        entry_.identity = *identity;
        entries_[index] = entry_;
        flusher_.add(std::move(file_), static_cast<std::size_t>(index));
    }

    // Waits for the files handed to the flusher; one it could not put on
    // the disk is not kept.
    void settle()
    {
        flusher_.finish();
        std::set<std::size_t> failed;
        {
            std::lock_guard<std::mutex> hold(failedLock_);
            failed.swap(failed_);
        }
        for (std::size_t index : failed) {
            auto found = entries_.find(index);
            if (found == entries_.end())
                continue;
            std::error_code err;
            directory_.remove(found->second.file, err);
            entries_.erase(found);
        }
    }

    // The entry being written is not kept. Its inflater, which may be the
    // caller, stays until the next entry or stream.
    void dropEntry()
    {
        if (!file_.isOpen())
            return;
        flushing_.reset(); // its flushes end before the file goes
        std::error_code err;
        file_.close(err);
        directory_.remove(entry_.file, err);
    }

    const std::string folder_;
    const std::int64_t budget_;
    std::int64_t spent_ = 0; // bytes written this stream
    State state_ = State::Stopped; // until the first stream begins
    std::vector<unsigned char> header_;
    std::uint64_t skip_ = 0;      // name and extra field still to pass
    std::uint64_t nameLeft_ = 0;  // of the name, at the start of what is skipped
    std::uint64_t headerAt_ = 0;  // where the local header at hand starts
    std::uint64_t remaining_ = 0; // of the entry's stored bytes
    std::uint64_t index_ = 0;     // of the entry at hand
    AheadEntry entry_;
    platform::Directory directory_; // the folder, open while the stream is followed
    platform::File file_; // open while the entry at hand is being written
    std::optional<RawInflate> inflate_;
    bool inflateEnded_ = false;
    std::uint32_t crc_ = 0;
    std::int64_t written_ = 0;
    std::optional<FlushAsWritten> flushing_; // of file_, while it is written
    std::vector<unsigned char> out_ = std::vector<unsigned char>(kOutBuffer);
    std::map<std::uint64_t, AheadEntry> entries_;
    std::mutex failedLock_;
    std::set<std::size_t> failed_; // entries whose flush failed, until settle()
    // Last, so that it finishes while what it reports to is still there.
    FileFlusher flusher_{[this](std::size_t index, const std::error_code&) {
        std::lock_guard<std::mutex> hold(failedLock_);
        failed_.insert(index);
    }};
};

std::string aheadFolder(const std::string& destination)
{
    return destination + ".ahead";
}

UnpackAhead::UnpackAhead(std::string folder, std::int64_t budget)
    : folder_(std::move(folder)), budget_(budget), worker_([this] { run(); })
{
}

UnpackAhead::~UnpackAhead()
{
    if (!worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        abandoning_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void UnpackAhead::restart(const platform::File* part)
{
    Command command{Command::Kind::Restart, {}};
    if (part != nullptr) {
        std::error_code err;
        command.part = part->reopenForReading(err); // without it, falling behind ends the stream
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        commands_.clear(); // the old stream's bytes are of no use now
        queued_ = 0;
        streamed_ = 0;
        readable_ = command.part.isOpen();
        fromPart_ = false;
        overrun_ = false;
        commands_.push_back(std::move(command));
    }
    changed_.notify_all();
}

void UnpackAhead::add(std::span<const unsigned char> bytes)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (overrun_ || bytes.empty())
            return;
        const auto size = static_cast<std::int64_t>(bytes.size());
        if (fromPart_) {
            // Read from the part when the unpacking gets there.
        } else if (queued_ + bytes.size() <= kQueueLimit) {
            queued_ += bytes.size();
            commands_.push_back({Command::Kind::Bytes, {bytes.begin(), bytes.end()}});
        } else if (readable_) {
            fromPart_ = true;
            commands_.push_back({Command::Kind::FromPart, {}, {}, streamed_});
        } else {
            overrun_ = true;
            commands_.push_back({Command::Kind::Gap, {}});
        }
        streamed_ += size;
    }
    changed_.notify_all();
}

void UnpackAhead::addPaced(std::span<const unsigned char> bytes)
{
    {
        std::unique_lock<std::mutex> hold(lock_);
        // One piece at a time: the queue's room stays for the bytes that
        // come over the network after these.
        drained_.wait(hold, [&] { return overrun_ || fromPart_ || queued_ == 0; });
        if (overrun_ || bytes.empty())
            return;
        if (!fromPart_) {
            queued_ += bytes.size();
            commands_.push_back({Command::Kind::Bytes, {bytes.begin(), bytes.end()}});
        }
        streamed_ += static_cast<std::int64_t>(bytes.size());
    }
    changed_.notify_all();
}

AheadEntries UnpackAhead::finish()
{
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    return std::move(done_);
}

void UnpackAhead::run()
{
    Follower follower(folder_, budget_);
    platform::File part; // the stream's, when it has one
    for (;;) {
        Command command{};
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [this] { return abandoning_ || ending_ || !commands_.empty(); });
            if (abandoning_) {
                hold.unlock();
                follower.discard();
                return;
            }
            if (commands_.empty())
                break;
            command = std::move(commands_.front());
            commands_.pop_front();
            queued_ -= command.bytes.size();
        }
        drained_.notify_all();
        switch (command.kind) {
        case Command::Kind::Bytes:
            follower.take(command.bytes);
            break;
        case Command::Kind::Restart:
            part = std::move(command.part);
            follower.begin();
            break;
        case Command::Kind::Gap:
            follower.end();
            break;
        case Command::Kind::FromPart:
            readFromPart(follower, part, command.from);
            break;
        }
    }
    follower.end();
    done_ = follower.unpacked();
}

// The stream from the part, as far as it is written, until a restart, the
// end of the stream, or finish(): then to the end of the entry under way.
void UnpackAhead::readFromPart(Follower& follower, platform::File& part, std::int64_t at)
{
    std::vector<unsigned char> block(kPartRead);
    while (!follower.stopped()) {
        std::size_t want = block.size();
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return abandoning_ || ending_ || !commands_.empty() || streamed_ > at; });
            if (abandoning_ || !commands_.empty())
                return; // the run loop takes it from here
            if (ending_) {
                const std::uint64_t left = follower.untilEntryEnd();
                if (left == 0 || streamed_ <= at)
                    return;
                want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
            }
            want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), streamed_ - at));
        }
        std::error_code err;
        const std::int64_t n = part.readAt(at, block.data(), want, err);
        if (n <= 0) {
            follower.end(); // the extraction writes the rest
            return;
        }
        follower.take({block.data(), static_cast<std::size_t>(n)});
        at += n;
    }
}
