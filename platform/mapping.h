// A whole open file seen as memory: the old copy a patch refers to, read in
// place, and the new file written in place, without a copy of either in
// the process's own memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "platform/platform.h"

namespace platform {

// The file's bytes as they are when it is mapped. The view stays valid when
// the file is closed. On POSIX another program that shortens the file
// meanwhile makes reading past its new end fail with a signal; Windows
// refuses to shorten a mapped file.
class ReadMapping {
public:
    ReadMapping() = default;
    ReadMapping(ReadMapping&& other) noexcept;
    ReadMapping& operator=(ReadMapping&& other) noexcept;
    ReadMapping(const ReadMapping&) = delete;
    ReadMapping& operator=(const ReadMapping&) = delete;
    ~ReadMapping();

    // An empty file gives an empty view and no error.
    static ReadMapping of(const File& file, std::error_code& err);

    std::span<const unsigned char> bytes() const { return {static_cast<const unsigned char*>(view_), size_}; }

private:
    void* view_ = nullptr;
    std::size_t size_ = 0;
};

// The file made exactly `size` bytes long, its space taken on the disk
// first, and mapped for writing: what is written through the view is the
// file's content, with no private copy. The file must be open for reading
// and writing (OpenMode::ReadWriteTruncate); it may be closed afterwards.
class WriteMapping {
public:
    WriteMapping() = default;
    WriteMapping(WriteMapping&& other) noexcept;
    WriteMapping& operator=(WriteMapping&& other) noexcept;
    WriteMapping(const WriteMapping&) = delete;
    WriteMapping& operator=(const WriteMapping&) = delete;
    ~WriteMapping();

    // No room on the disk for `size` bytes is an error here, never a fault
    // when the view is written later.
    static WriteMapping of(File& file, std::int64_t size, std::error_code& err);

    std::span<unsigned char> bytes() const { return {static_cast<unsigned char*>(view_), size_}; }

    // Puts what was written through the view on the disk before returning.
    bool flush(std::error_code& err);

private:
    void release();

    void* view_ = nullptr;
    std::size_t size_ = 0;
#ifdef _WIN32
    // A handle of the file's own, so that flushing works whatever became of
    // the caller's.
    void* file_ = nullptr;
#endif
};

// Runs work(context) and returns true, or false when work read or wrote a
// page of one of the views that its file no longer has: another program
// shortened a mapped file meanwhile. On POSIX such a touch is a signal that
// would end the process; here it ends work alone, abandoned where it
// stood, so nothing between this call and the touch may need a destructor
// run (plain C code, trivial locals). Windows refuses to shorten a mapped
// file: there work simply runs.
bool runOverMappings(std::span<const std::span<const unsigned char>> views, void (*work)(void*), void* context);

} // namespace platform
