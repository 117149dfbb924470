#include "files/entry_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>

#include "app/log.h"
#include "files/partial_name.h"
#include "files/zip_archive.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kThreads = 2;
// Entries up to this size are inflated in one go, which is about twice as
// fast as streaming; the two buffers per thread stay this small.
constexpr std::int64_t kWholeEntryLimit = 1024 * 1024;
constexpr std::size_t kStreamBuffer = 256 * 1024;

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What one thread keeps from entry to entry.
struct Worker {
    zip_t* archive = nullptr; // the caller's handle, or owned below
    Archive owned;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater{libdeflate_alloc_decompressor()};
    std::vector<unsigned char> packed;
    std::vector<unsigned char> unpacked;
    std::vector<char> stream = std::vector<char>(kStreamBuffer);
};

// A cut or corrupt file is never kept, not even beside its target.
[[noreturn]] void failWriting(platform::File& file, const std::string& partial, const std::string& why)
{
    std::error_code err;
    file.close(err);
    platform::removePath(partial, err);
    fatalf("  -> Error writing file in zip: {}", why);
}

void writeStreamed(Worker& w, const EntryJob& job, platform::File& file, const std::string& partial)
{
    EntryStream stream(zip_fopen_index(w.archive, job.index, 0));
    if (!stream)
        fatalf("  -> Error opening file in zip: {}", archiveErrorText(w.archive));
    std::error_code err;
    for (;;) {
        // libzip checks the CRC-32 when it reaches the end of the data.
        zip_int64_t n = zip_fread(stream.get(), w.stream.data(), w.stream.size());
        if (n < 0)
            failWriting(file, partial, zip_file_strerror(stream.get()));
        if (n == 0)
            break;
        if (!file.write(w.stream.data(), static_cast<std::size_t>(n), err))
            failWriting(file, partial, err.message());
    }
    if (int code = zip_fclose(stream.release()); code != 0)
        fatal(zipErrorText(code));
}

void writeWhole(Worker& w, const EntryJob& job, platform::File& file, const std::string& partial)
{
    EntryStream raw(zip_fopen_index(w.archive, job.index, ZIP_FL_COMPRESSED));
    if (!raw)
        fatalf("  -> Error opening file in zip: {}", archiveErrorText(w.archive));
    w.packed.resize(static_cast<std::size_t>(job.compressedSize));
    w.unpacked.resize(static_cast<std::size_t>(job.size));
    for (std::size_t done = 0; done < w.packed.size();) {
        zip_int64_t n = zip_fread(raw.get(), w.packed.data() + done, w.packed.size() - done);
        if (n <= 0)
            failWriting(file, partial, n < 0 ? zip_file_strerror(raw.get()) : zipErrorText(ZIP_ER_EOF));
        done += static_cast<std::size_t>(n);
    }
    if (int code = zip_fclose(raw.release()); code != 0)
        fatal(zipErrorText(code));
    std::size_t produced = 0;
    if (libdeflate_deflate_decompress(w.inflater.get(), w.packed.data(), w.packed.size(), w.unpacked.data(),
                                      w.unpacked.size(), &produced) != LIBDEFLATE_SUCCESS ||
        produced != w.unpacked.size())
        failWriting(file, partial, zipErrorText(ZIP_ER_ZLIB));
    if (libdeflate_crc32(0, w.unpacked.data(), w.unpacked.size()) != job.crc)
        failWriting(file, partial, zipErrorText(ZIP_ER_CRC));
    std::error_code err;
    if (!file.write(w.unpacked.data(), w.unpacked.size(), err))
        failWriting(file, partial, err.message());
}

void writeEntry(Worker& w, EntryJob& job)
{
    const std::string partial = partialName(job.target);
    std::error_code err;
    platform::removePath(partial, err); // a leftover of an interrupted run, perhaps read-only
    platform::File file = platform::File::open(partial, platform::OpenMode::WriteTruncate, job.mode, err);
    if (!file.isOpen())
        fatalf("  -> Error opening file {}: {}", job.target, err.message());
    if (job.deflated && job.size <= kWholeEntryLimit && w.inflater)
        writeWhole(w, job, file, partial);
    else
        writeStreamed(w, job, file, partial);
    if (!file.close(err))
        fatal(err.message());
    if (!platform::replaceFile(partial, job.target, err))
        fatalf("  -> Error writing file in zip: {}", err.message());
    platform::PathInfo written = platform::queryPath(job.target, err);
    if (err)
        fatalf("  -> Error accessing file '{}': {}", job.target, err.message());
    job.modified = written.modified;
}

} // namespace

void writeEntries(zip_t* archive, const std::string& archivePath, std::vector<EntryJob>& jobs)
{
    if (jobs.empty())
        return;
    // Largest first: the biggest entry bounds the time, so it starts at once
    // and the other thread takes everything else meanwhile.
    std::vector<std::size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
    std::atomic<std::size_t> next{0};
    // libzip's handles are not shared between threads: the calling thread
    // keeps the open one, each helper opens the archive anew.
    auto work = [&](zip_t* mine) {
        Worker w;
        if (mine == nullptr)
            w.owned = openArchive(archivePath);
        w.archive = mine != nullptr ? mine : w.owned.get();
        for (std::size_t i; (i = next.fetch_add(1)) < order.size();)
            writeEntry(w, jobs[order[i]]);
    };
    const unsigned threads = std::min<std::size_t>(kThreads, jobs.size());
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back(work, nullptr);
    work(archive);
    for (std::thread& helper : helpers)
        helper.join();
}
