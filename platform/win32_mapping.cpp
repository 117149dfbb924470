/*
 * Maps whole files into memory through Win32 sections, as a read-only view or as a writable one
 * that first sets the file's length. Both factories clear err, go through mapView for the view,
 * and hand back a move-only style owner whose destructor unmaps it. The writable owner also keeps
 * a duplicate of the file handle, so that flush can push first the view's pages and then the
 * file's buffers. Failures come back in err beside an empty mapping.
 */
#include "platform/mapping.h"
#include "platform/win32_internal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <utility>

namespace platform {
namespace {

// Must run straight after the failed call, since a later Win32 call may overwrite the thread's
// error.
std::error_code lastError()
{
    return win32Error(GetLastError());
}

void unmap(void* view)
{
    if (view != nullptr)
        UnmapViewOfFile(view);
}

// Maps the file's first `size` bytes. The mapping object is closed at once:
// the view keeps it.
void* mapView(HANDLE file, std::uint64_t size, DWORD protection, DWORD access, std::error_code& err)
{
    // The size goes in as two 32-bit halves: 0x180000000 bytes become 1 and 0x80000000. Two zeros
    // would mean the file's current length, which fails for an empty file, so both callers return
    // before this at size 0.
    UniqueHandle section(CreateFileMappingW(file, nullptr, protection, static_cast<DWORD>(size >> 32),
                                            static_cast<DWORD>(size & 0xffffffffu), nullptr));
    if (!section) {
        err = lastError();
        return nullptr;
    }
    void* view = MapViewOfFile(section.get(), access, 0, 0, static_cast<SIZE_T>(size));
    if (view == nullptr)
        err = lastError();
    return view;
}

} // namespace

ReadMapping::ReadMapping(ReadMapping&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

ReadMapping& ReadMapping::operator=(ReadMapping&& other) noexcept
{
    if (this != &other) {
        unmap(view_);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ReadMapping::~ReadMapping()
{
    unmap(view_);
}

ReadMapping ReadMapping::of(const File& file, std::error_code& err)
{
    err.clear();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.handle_, &size)) {
        err = lastError();
        return {};
    }
    ReadMapping mapping;
    // An empty file and a failure both give an empty mapping; only err tells them apart.
    if (size.QuadPart == 0)
        return mapping; // an empty file cannot be mapped
    void* view = mapView(file.handle_, static_cast<std::uint64_t>(size.QuadPart), PAGE_READONLY, FILE_MAP_READ, err);
    if (view == nullptr)
        return mapping;
    mapping.view_ = view;
    mapping.size_ = static_cast<std::size_t>(size.QuadPart);
    return mapping;
}

WriteMapping::WriteMapping(WriteMapping&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)), size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, nullptr))
{
}

WriteMapping& WriteMapping::operator=(WriteMapping&& other) noexcept
{
    if (this != &other) {
        // The old view and handle go first, as the next lines overwrite them; the check above
        // keeps self-assignment from releasing what it should keep.
        release();
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

WriteMapping::~WriteMapping()
{
    release();
}

void WriteMapping::release()
{
    // Each member is nulled as it is given up, so a second release finds nothing to do.
    unmap(std::exchange(view_, nullptr));
    size_ = 0;
    HandleCloser{}(std::exchange(file_, nullptr));
}

WriteMapping WriteMapping::of(File& file, std::int64_t size, std::error_code& err)
{
    err.clear();
    if (size < 0) {
        err = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    // NTFS takes the clusters for the new length here, so a full disk
    // fails this call rather than a write through the view.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    // This cuts a longer file as well as extending a shorter one, and the new length stays even if
    // a later step fails.
    if (!SetFileInformationByHandle(file.handle_, FileEndOfFileInfo, &end, sizeof end)) {
        err = lastError();
        return {};
    }
    WriteMapping mapping;
    HANDLE own = nullptr;
    // The mapping's own handle stays valid after file closes its one; the same access carries over
    // the write right that FlushFileBuffers needs.
    if (!DuplicateHandle(GetCurrentProcess(), file.handle_, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        err = lastError();
        return mapping;
    }
    mapping.file_ = own;
    if (size == 0)
        return mapping; // an empty file cannot be mapped
    void* view = mapView(file.handle_, static_cast<std::uint64_t>(size), PAGE_READWRITE, FILE_MAP_WRITE, err);
    // The local mapping already owns the duplicate, so its destructor closes it here.
    if (view == nullptr)
        return {};
    mapping.view_ = view;
    mapping.size_ = static_cast<std::size_t>(size);
    return mapping;
}

bool WriteMapping::flush(std::error_code& err)
{
    err.clear();
    // The view's pages go to the file, then the file's to the disk.
    if (view_ != nullptr && !FlushViewOfFile(view_, 0)) {
        err = lastError();
        return false;
    }
    // A mapping of size 0 has no view but does have a handle, so its new length is still flushed.
    if (file_ != nullptr && !FlushFileBuffers(file_)) {
        err = lastError();
        return false;
    }
    return true;
}

} // namespace platform

namespace platform {

// Runs work once, on the calling thread, and reports true whatever work did.
bool runOverMappings(std::span<const std::span<const unsigned char>> /*views: never shortened while mapped*/,
                     void (*work)(void*), void* context)
{
    work(context);
    return true;
}

} // namespace platform
