#include "files/file_flusher.h"

namespace {

// Flushes in flight at once. The disk answers flushes that wait together
// with one cache flush, so a few threads beat one; more would only hold
// more handles.
constexpr std::size_t kThreads = 8;
// Files waiting for a thread before add() waits too.
constexpr std::size_t kWaitingLimit = 64;

} // namespace

FileFlusher::FileFlusher(Failed failed) : failed_(std::move(failed)) {}

FileFlusher::~FileFlusher()
{
    finish();
}

void FileFlusher::add(platform::File file, std::size_t tag)
{
    {
        std::unique_lock<std::mutex> hold(lock_);
        taken_.wait(hold, [this] { return waiting_.size() < kWaitingLimit; });
        waiting_.emplace_back(std::move(file), tag);
        if (threads_.size() < kThreads)
            threads_.emplace_back([this] { run(); });
    }
    added_.notify_one();
}

void FileFlusher::finish()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    added_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = false; // usable again
}

void FileFlusher::run()
{
    for (;;) {
        std::pair<platform::File, std::size_t> next;
        {
            std::unique_lock<std::mutex> hold(lock_);
            added_.wait(hold, [this] { return ending_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        taken_.notify_one();
        auto& [file, tag] = next;
        std::error_code err;
        const bool flushed = file.sync(err);
        std::error_code closeErr;
        const bool closed = file.close(closeErr);
        if (!flushed)
            failed_(tag, err);
        else if (!closed)
            failed_(tag, closeErr);
    }
}
