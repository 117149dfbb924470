/*
 * Maps whole files into memory and turns a bus error met while reading such a view into an
 * ordinary false return. Each mapping object owns its view alone: moving hands it over, and the
 * destructor unmaps it. The two factories report failure through err and an empty object, and an
 * empty file also gives an empty object, so err tells the two apart. For guarded work, a
 * process-wide SIGBUS handler looks up the current thread's guard and jumps back into the call
 * that set it.
 */
#include "platform/mapping.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <limits>
#include <utility>

namespace platform {
namespace {

std::error_code errorOf(int code)
{
    return {code, std::generic_category()};
}

void unmap(void* view, std::size_t size)
{
    if (view != nullptr)
        ::munmap(view, size);
}

bool fitsMemory(std::int64_t size)
{
    // The cast turns a negative size into a huge one, which a 64-bit size_t still accepts, so
    // WriteMapping::of rejects negatives before it asks. With a 32-bit size_t, a 5 GiB file is
    // refused here instead of being mapped with a truncated length.
    return static_cast<std::uint64_t>(size) <= std::numeric_limits<std::size_t>::max();
}

// Takes the disk's blocks for the first `size` bytes, so that writing them
// through a view cannot meet a full disk; a longer file is cut to `size`.
bool setLength(int fd, std::int64_t size, std::error_code& err)
{
    // posix_fallocate rejects a length of zero, so an empty target goes straight to ftruncate. It
    // returns its error code and does not set errno, hence the separate variable.
    if (size > 0) {
        int code;
        do
            code = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        while (code == EINTR);
        // Only where the file system has no way to reserve blocks: the
        // length alone then, as any write would have it.
        if (code != 0 && code != EOPNOTSUPP) {
            err = errorOf(code);
            return false;
        }
    }
    // Still needed after a successful reservation, because posix_fallocate grows a file but does
    // not shorten it.
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) {
            err = errorOf(errno);
            return false;
        }
    }
    return true;
}

} // namespace

ReadMapping::ReadMapping(ReadMapping&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

ReadMapping& ReadMapping::operator=(ReadMapping&& other) noexcept
{
    // On a self-move, unmapping first would leave view_ pointing at memory that is already gone.
    if (this != &other) {
        unmap(view_, size_);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ReadMapping::~ReadMapping()
{
    unmap(view_, size_);
}

ReadMapping ReadMapping::of(const File& file, std::error_code& err)
{
    err.clear();
    struct stat st {};
    if (::fstat(file.fd_, &st) != 0) {
        err = errorOf(errno);
        return {};
    }
    if (!fitsMemory(st.st_size)) {
        err = std::make_error_code(std::errc::value_too_large);
        return {};
    }
    ReadMapping mapping;
    if (st.st_size == 0)
        return mapping; // mmap refuses an empty range
    const auto size = static_cast<std::size_t>(st.st_size);
    // The view outlives the descriptor, so the file may be closed afterwards. Pages are read when
    // first touched: a file cut short later raises SIGBUS then, which runOverMappings is there to
    // catch.
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd_, 0);
    if (view == MAP_FAILED) {
        err = errorOf(errno);
        return mapping;
    }
    mapping.view_ = view;
    mapping.size_ = size;
    return mapping;
}

WriteMapping::WriteMapping(WriteMapping&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

WriteMapping& WriteMapping::operator=(WriteMapping&& other) noexcept
{
    if (this != &other) {
        release();
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

WriteMapping::~WriteMapping()
{
    release();
}

void WriteMapping::release()
{
    // Both fields are cleared before the unmapping, so a second release finds a null view and does
    // nothing.
    unmap(std::exchange(view_, nullptr), std::exchange(size_, 0));
}

WriteMapping WriteMapping::of(File& file, std::int64_t size, std::error_code& err)
{
    err.clear();
    if (size < 0) {
        err = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    if (!fitsMemory(size)) {
        err = std::make_error_code(std::errc::value_too_large);
        return {};
    }
    // The length comes before the mapping, since touching pages beyond the end of the file raises
    // SIGBUS. A size of 0 still empties the file here, although nothing is mapped.
    if (!setLength(file.fd_, size, err))
        return {};
    WriteMapping mapping;
    if (size == 0)
        return mapping;
    const auto length = static_cast<std::size_t>(size);
    // A shared writable view needs a descriptor open for both reading and writing; with a
    // write-only one mmap fails.
    void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd_, 0);
    if (view == MAP_FAILED) {
        err = errorOf(errno);
        return mapping;
    }
    mapping.view_ = view;
    mapping.size_ = length;
    return mapping;
}

bool WriteMapping::flush(std::error_code& err)
{
    err.clear();
    if (view_ != nullptr && ::msync(view_, size_, MS_SYNC) != 0) {
        err = errorOf(errno);
        return false;
    }
    return true;
}

} // namespace platform

namespace platform {
namespace {

struct MappingGuard {
    std::span<const std::span<const unsigned char>> views;
    sigjmp_buf jump;
};

// The guard of the call under way on this thread, if any.
thread_local MappingGuard* guarding = nullptr;
struct sigaction beforeGuards {};
std::once_flag guardsInstalled;

void onBusError(int /*signal*/, siginfo_t* info, void* /*context*/)
{
    // The system delivers a fault's SIGBUS to the thread that caused it, so the thread-local
    // pointer finds the right guard.
    if (MappingGuard* guard = guarding) {
        const auto* at = static_cast<const unsigned char*>(info->si_addr);
        for (std::span<const unsigned char> view : guard->views)
            if (at >= view.data() && at < view.data() + view.size())
                siglongjmp(guard->jump, 1);
    }
    // Not a guarded view: the fault, met again on return, takes its course
    // as it would have without the guard.
    ::sigaction(SIGBUS, &beforeGuards, nullptr);
}

} // namespace

bool runOverMappings(std::span<const std::span<const unsigned char>> views, void (*work)(void*), void* context)
{
    // Installed once: a second installation would save our own handler as the earlier one, and
    // handing a foreign fault back would then lead here again.
    std::call_once(guardsInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &beforeGuards);
    });
    MappingGuard guard{views, {}};
    // The nonzero second argument saves the signal mask. SIGBUS is blocked while its handler runs,
    // and the jump must unblock it again. The jump runs no destructors in the frames it leaves, so
    // work must not hold anything there that needs cleaning up.
    if (sigsetjmp(guard.jump, 1) != 0) {
        guarding = nullptr;
        return false;
    }
    // Set only once the jump buffer is filled, and cleared on both ways out, because guard lives
    // in this stack frame.
    guarding = &guard;
    work(context);
    guarding = nullptr;
    return true;
}

} // namespace platform
