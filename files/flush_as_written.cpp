#include "files/flush_as_written.h"

#include <cstdint>

FlushAsWritten::FlushAsWritten(const platform::File& file, std::int64_t step) : writers_(file), step_(step) {}

FlushAsWritten::~FlushAsWritten()
{
    stop();
}

void FlushAsWritten::written(std::int64_t total)
{
    if (!platform::kFlushWhileWriting || total - asked_ < step_)
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (wanted_ || running_ || failure_)
            return;
        if (!worker_.joinable()) {
            std::error_code err;
            file_ = writers_.duplicate(err);
            if (!file_.isOpen()) {
                // No handle to spare: the flush at the end does it all.
                asked_ = INT64_MAX;
                return;
            }
            worker_ = std::thread([this] { run(); });
        }
        wanted_ = true;
        asked_ = total;
    }
    changed_.notify_all();
}

bool FlushAsWritten::finish(std::error_code& err)
{
    stop();
    err = failure_;
    return !err;
}

void FlushAsWritten::stop()
{
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    std::error_code ignored;
    file_.close(ignored); // a close after flushes reports nothing new
}

void FlushAsWritten::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return wanted_ || ending_; });
        if (!wanted_)
            return; // ending, every flush asked for done
        wanted_ = false;
        running_ = true;
        hold.unlock();
        std::error_code err;
        file_.syncWritten(err);
        hold.lock();
        running_ = false;
        if (err) {
            failure_ = err;
            return; // no use flushing a file that is not to be kept
        }
    }
}
