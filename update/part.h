// The file a download or a patch fills beside its target (TARGET.part),
// with the record that lets a stopped download resume. It is made once in
// its folder, held open, as the entry itself, by one handle from its first
// byte to the rename that installs it, and compared with what its name
// holds right before that rename: what was hashed is what takes the
// target's place, or nothing does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/directory.h"
#include "platform/platform.h"
#include "update/resume_record.h"

class Part {
public:
    Part(std::string target, std::string url);
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    ~Part();

    const std::string& target() const { return target_; }
    // TARGET.part, for messages.
    const std::string& path() const { return path_; }
    bool isOpen() const { return file_.isOpen(); }
    // The handle; open from create() or adopt() until drop(), close() or install().
    platform::File& file() { return file_; }
    // Bytes in the part.
    std::int64_t size() const { return size_; }
    // The validator of the copy the bytes are from, as its record has it.
    const std::string& validator() const { return validator_; }
    // Whether the bytes were found on disk rather than fetched by this run.
    bool fromEarlierRun() const { return fromEarlierRun_; }

    // Takes up what an earlier run left when its record says it is the
    // beginning of `wanted` (the same URL, checksum and size) and it is a
    // regular file with no other name; anything else left under those
    // names goes. Each block of the kept bytes is handed to `read`, in
    // order. Returns the bytes kept; 0 when none.
    std::int64_t adopt(const ResumeRecord& wanted, const std::function<void(std::span<const unsigned char>)>& read);
    // A new empty part, whatever stood at its name gone first. With a
    // record, that record is written before the first byte. Failures are
    // fatal.
    void create(const std::optional<ResumeRecord>& record);
    // Adds bytes at the end; a failure drops the part (a full disk gets its
    // space back) and is fatal.
    void append(std::span<const unsigned char> bytes);
    // For bytes written otherwise (through a view of the file): the part
    // now holds this many.
    void setSize(std::int64_t size) { size_ = size; }
    // Closes the handle and then removes the part and its record.
    void drop();
    // Closes the handle; the part and its record stay for a later attempt.
    void close();
    // The record of the part as it stands, so a later run takes it up.
    void keepRecord(const ResumeRecord& record);

    enum class Installed {
        Done,     // the part is the target now
        Held,     // a program holds the target; the part stays, with its record
        Replaced, // the part's name no longer held the part: nothing was installed, the part is dropped
    };
    // Flushed, its record removed, compared with its name and renamed over
    // the target through the held folder, the folder flushed. record: what
    // is written again when the target is held. installed, when given:
    // receives a handle for reading the installed file, the very file that
    // was verified (not open when none could be had). Other failures are
    // fatal.
    Installed install(const ResumeRecord& record, platform::File* installed = nullptr);
    // After Installed::Held: the program that holds the target, when the
    // system says.
    const std::string& heldBy() const { return heldBy_; }

private:
    bool openFolder(std::error_code& err);
    // Drops the part, then ends the process with "what: error".
    [[noreturn]] void fail(const std::string& what, const std::error_code& err);

    std::string target_;
    std::string url_;
    std::string path_;       // the part's full name
    std::string record_;     // the record's full name
    std::string name_;       // the part's name in its folder
    std::string targetName_; // the target's name in its folder
    platform::Directory folder_;
    platform::File file_;
    std::int64_t size_ = 0;
    std::string validator_;
    bool fromEarlierRun_ = false;
    std::string heldBy_;
};
