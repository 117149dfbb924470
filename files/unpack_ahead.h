// Unpacks a zip archive's entries while the archive is still arriving, so
// that the extraction after the download finds most of its work done.
//
// It is handed exactly the bytes the download's digest is handed, in the
// same order, from the first; what it unpacks is therefore from the bytes
// that are verified before anything is used. It reads the entries' local
// headers one after the other and writes each stored or deflated entry,
// CRC-32 and size checked, to a file of its own in a folder beside the
// destination, made without following links and held open meanwhile. Each
// file is known by where its local header starts and the name it gives,
// which is how the extraction finds the directory entry it belongs to.
// Anything it does not understand (a data descriptor, ZIP64, encryption,
// another method, bytes between entries) ends its work for that stream,
// and so does any failure of its own or an exhausted budget: the
// extraction then writes those entries itself. It never stops the
// download, and never reports anything.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory.h"
#include "platform/platform.h"

// An entry unpacked whole, as its local header described it.
struct AheadEntry {
    std::string path;        // the file, in the folder
    std::string file;        // its name there
    std::uint64_t offset = 0; // where the entry's local header starts in the archive
    std::string name;        // the entry's name, as the local header stores it
    bool deflated = false;
    std::int64_t compressedSize = 0;
    std::int64_t size = 0;
    std::uint32_t crc = 0;
    platform::FileIdentity identity; // of the file as it was written
};

// The entries unpacked whole, by their place among the archive's local
// headers (first 0), and the folder they lie in, held open so that they
// are taken from the folder they were written to.
struct AheadEntries {
    std::map<std::uint64_t, AheadEntry> byPlace;
    platform::Directory folder;

    bool empty() const { return byPlace.empty(); }
    std::size_t size() const { return byPlace.size(); }
    auto begin() const { return byPlace.begin(); }
    auto end() const { return byPlace.end(); }
    AheadEntry& operator[](std::uint64_t place) { return byPlace[place]; }
};

// The folder for the entries unpacked ahead into destination: beside it,
// where no entry can name it.
std::string aheadFolder(const std::string& destination);

class UnpackAhead {
public:
    // budget: the bytes it may write in all. The bytes it unpacks are not
    // verified yet, so what they can cost the disk is bounded.
    UnpackAhead(std::string folder, std::int64_t budget);
    // Stops at once; what was unpacked goes.
    ~UnpackAhead();
    UnpackAhead(const UnpackAhead&) = delete;
    UnpackAhead& operator=(const UnpackAhead&) = delete;

    // A new stream, from the archive's first byte: what was unpacked goes.
    // part: the file the stream is written to, if there is one; the
    // unpacking reads from a handle of its own to it once it falls behind.
    void restart(const platform::File* part = nullptr);
    // The stream's next bytes, already written to the part if it has one.
    // Never waits: when the unpacking falls too far behind, it goes on
    // reading the stream from the part at its own pace; without a part, the
    // rest of this stream is left to the extraction.
    void add(std::span<const unsigned char> bytes);
    // The same, waiting until the unpacking has taken up what it was given:
    // for bytes already on disk (a kept part), which would otherwise come
    // faster than any inflater and leave the whole stream to the extraction.
    void addPaced(std::span<const unsigned char> bytes);
    // Waits for the bytes handed over so far to be unpacked and returns the
    // entries unpacked whole; their files stay for the extraction to move
    // into place or clear away. Once reading from the part, it ends with the
    // entry under way instead: the extraction, on all its threads, takes the
    // rest sooner than this one thread would.
    AheadEntries finish();

private:
    struct Command {
        enum class Kind { Bytes, Restart, Gap, FromPart } kind;
        std::vector<unsigned char> bytes;
        platform::File part;   // Restart: the handle to read the part with
        std::int64_t from = 0; // FromPart: where in the stream the queue stopped
    };
    class Follower; // follows one stream, entry after entry
    void run();
    void readFromPart(Follower& follower, platform::File& part, std::int64_t at);

    std::string folder_;
    std::int64_t budget_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::condition_variable drained_; // the worker took bytes off the queue
    std::deque<Command> commands_;
    std::size_t queued_ = 0;  // bytes in commands_
    std::int64_t streamed_ = 0; // bytes of this stream handed over
    bool readable_ = false;   // this stream's part can be read from
    bool fromPart_ = false;   // the rest of this stream is read from its part
    bool overrun_ = false;    // bytes were left out since the last restart
    bool ending_ = false;     // finish the queue, then stop
    bool abandoning_ = false; // stop now, the queue unread
    AheadEntries done_;       // the worker's, read once it has stopped
    std::thread worker_;      // last: started once everything above is
};
