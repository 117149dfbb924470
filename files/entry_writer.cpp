#include "files/entry_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <thread>

#include "app/log.h"
#include "files/file_flusher.h"
#include "files/flush_as_written.h"
#include "files/player_failure.h"
#include "files/raw_inflate.h"
#include "files/shared_archive.h"
#include "files/zip_archive.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kThreads = 2;
// Entries up to this size, packed and unpacked, are inflated in one go,
// which is about twice as fast as streaming. Each thread's two buffers for
// that are allocated once at this size, so what a thread holds is the same
// whatever the archive holds.
constexpr std::size_t kWholeEntryLimit = 512 * 1024;
constexpr std::size_t kStreamIn = 128 * 1024;
constexpr std::size_t kStreamOut = 256 * 1024;

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What one thread keeps from entry to entry.
struct Worker {
    Worker(SharedArchive& shared, FileFlusher& flush, const platform::Directory& folder)
        : archive(shared), flusher(flush), staging(folder)
    {
    }
    SharedArchive& archive;
    FileFlusher& flusher;
    const platform::Directory& staging;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater{libdeflate_alloc_decompressor()};
    std::vector<unsigned char> packed = std::vector<unsigned char>(kWholeEntryLimit);
    std::vector<unsigned char> unpacked = std::vector<unsigned char>(kWholeEntryLimit);
    std::vector<unsigned char> streamIn = std::vector<unsigned char>(kStreamIn);
    std::vector<unsigned char> streamOut = std::vector<unsigned char>(kStreamOut);
};

// A cut or corrupt file is never kept, not even under its staging name.
[[noreturn]] void failWriting(const platform::Directory& staging, platform::File& file, const FileJob& job,
                              const std::string& why)
{
    std::error_code err;
    file.close(err);
    staging.remove(job.staged, err);
    fatalf("  -> Error writing file in zip: {}: {}", job.target, why);
}

// The same for the system's refusal, which a full disk shows the player.
[[noreturn]] void failWriting(const platform::Directory& staging, platform::File& file, const FileJob& job,
                              const std::error_code& why)
{
    std::error_code err;
    file.close(err);
    staging.remove(job.staged, err);
    failOnFile(why, job.target, fmt::format("  -> Error writing file in zip: {}: {}", job.target, why.message()));
}

// Writes what an entry yields, keeping the CRC-32 and the count that are
// checked against the archive's at the end.
struct Output {
    const platform::Directory& staging;
    const FileJob& job;
    platform::File& file;
    std::uint32_t crc = 0;
    std::int64_t written = 0;
    FlushAsWritten flushing{file};

    void write(const unsigned char* data, std::size_t size)
    {
        written += static_cast<std::int64_t>(size);
        if (written > job.size) // more than the archive announced: no use going on
            failWriting(staging, file, job, zipErrorText(ZIP_ER_CRC));
        crc = libdeflate_crc32(crc, data, size);
        std::error_code err;
        if (!file.write(data, size, err))
            failWriting(staging, file, job, err);
        flushing.written(written);
    }

    void check()
    {
        std::error_code err;
        if (!flushing.finish(err))
            failWriting(staging, file, job, err);
        if (written != job.size || crc != job.crc)
            failWriting(staging, file, job, zipErrorText(ZIP_ER_CRC));
    }
};

// Large and stored entries, a buffer at a time.
void writeStreamed(Worker& w, const FileJob& job, platform::File& file)
{
    StoredBytes stored(w.archive, job.index);
    Output out{w.staging, job, file};
    std::optional<RawInflate> deflated;
    if (job.deflated && !deflated.emplace().ready())
        failWriting(w.staging, file, job, zipErrorText(ZIP_ER_MEMORY));
    bool ended = !job.deflated;
    for (;;) {
        zip_int64_t n = stored.read(w.streamIn.data(), w.streamIn.size());
        if (n < 0)
            failWriting(w.staging, file, job, stored.errorText());
        if (n == 0 || (job.deflated && ended))
            break;
        if (!job.deflated) {
            out.write(w.streamIn.data(), static_cast<std::size_t>(n));
            continue;
        }
        RawInflate::Step step = deflated->feed({w.streamIn.data(), static_cast<std::size_t>(n)}, w.streamOut,
                                               [&](std::span<const unsigned char> piece) {
                                                   out.write(piece.data(), piece.size()); // or fails the run
                                                   return true;
                                               });
        if (step == RawInflate::Step::Broken)
            failWriting(w.staging, file, job, zipErrorText(ZIP_ER_ZLIB));
        ended = step == RawInflate::Step::Ended;
    }
    stored.close();
    if (!ended)
        failWriting(w.staging, file, job, zipErrorText(ZIP_ER_ZLIB));
    out.check();
}

// Small deflated entries in one go.
void writeWhole(Worker& w, const FileJob& job, platform::File& file)
{
    StoredBytes stored(w.archive, job.index);
    const std::span<unsigned char> packed(w.packed.data(), static_cast<std::size_t>(job.compressedSize));
    const std::span<unsigned char> unpacked(w.unpacked.data(), static_cast<std::size_t>(job.size));
    for (std::size_t done = 0; done < packed.size();) {
        zip_int64_t n = stored.read(packed.data() + done, packed.size() - done);
        if (n <= 0)
            failWriting(w.staging, file, job, n < 0 ? stored.errorText() : zipErrorText(ZIP_ER_EOF));
        done += static_cast<std::size_t>(n);
    }
    stored.close();
    std::size_t produced = 0;
    if (libdeflate_deflate_decompress(w.inflater.get(), packed.data(), packed.size(), unpacked.data(),
                                      unpacked.size(), &produced) != LIBDEFLATE_SUCCESS ||
        produced != unpacked.size())
        failWriting(w.staging, file, job, zipErrorText(ZIP_ER_ZLIB));
    Output out{w.staging, job, file};
    out.write(unpacked.data(), unpacked.size());
    out.check();
}

bool fitsWhole(const FileJob& job)
{
    constexpr auto limit = static_cast<std::int64_t>(kWholeEntryLimit);
    return job.deflated && job.size <= limit && job.compressedSize <= limit;
}

void writeEntry(Worker& w, FileJob& job, std::size_t tag)
{
    std::error_code err;
    platform::File file = w.staging.createFile(job.staged, job.mode, err);
    std::optional<platform::FileIdentity> identity = file.isOpen() ? file.identity(err) : std::nullopt;
    if (!identity)
        failOnFile(err, job.target, fmt::format("  -> Error opening file {}: {}", job.target, err.message()));
    job.written = *identity; // what the move into place must find
    if (fitsWhole(job) && w.inflater)
        writeWhole(w, job, file);
    else
        writeStreamed(w, job, file);
    w.flusher.add(std::move(file), tag);
}

} // namespace

void writeEntries(zip_t* archive, const platform::Directory& staging, std::vector<FileJob>& jobs,
                  const std::vector<std::size_t>& which)
{
    if (which.empty())
        return;
    // Largest first: the biggest entry bounds the time, so it starts at once
    // and the other thread takes everything else meanwhile.
    std::vector<std::size_t> order = which;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
    std::atomic<std::size_t> next{0};
    SharedArchive shared(archive);
    // A failure the player can put right, met on any of these threads: the
    // first one is raised on the caller's once every thread has stopped,
    // and no thread takes up another entry meanwhile.
    std::mutex failedLock;
    std::exception_ptr failed;
    const auto stopWith = [&](std::exception_ptr failure) {
        std::lock_guard<std::mutex> hold(failedLock);
        if (!failed)
            failed = std::move(failure);
        next = order.size();
    };
    // Each file goes to the disk while the next ones are inflated.
    FileFlusher flusher([&](std::size_t tag, const std::error_code& err) {
        std::error_code ignored;
        staging.remove(jobs[tag].staged, ignored);
        try {
            failOnFile(err, jobs[tag].target,
                       fmt::format("  -> Error writing file in zip: {}: {}", jobs[tag].target, err.message()));
        } catch (const PlayerFailure&) {
            stopWith(std::current_exception());
        }
    });
    auto work = [&] {
        try {
            Worker w(shared, flusher, staging);
            for (std::size_t i; (i = next.fetch_add(1)) < order.size();)
                writeEntry(w, jobs[order[i]], order[i]);
        } catch (const PlayerFailure&) {
            stopWith(std::current_exception());
        }
    };
    const unsigned threads = std::min<std::size_t>(kThreads, order.size());
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
    flusher.finish();
    if (failed)
        std::rethrow_exception(failed);
}
