// Puts a file on the disk while its writer is still writing it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"

// Every kStep bytes, a thread of its own flushes what was written so far
// while the writer goes on. The disk then takes a large file as it is
// produced, and the flush before the file takes its place finds little
// left: flushed only at the end, the whole file waits for the disk after
// its last byte. The flushes go through a second handle to the writer's
// very file, taken at the first step, so the writer may close or drop its
// own at any time. Where a handle cannot be flushed while it is written
// (platform::kFlushWhileWriting), it does nothing.
class FlushAsWritten {
public:
    static constexpr std::int64_t kStep = 16 * 1024 * 1024;

    // file: the writer's, open; read at the first step only.
    explicit FlushAsWritten(const platform::File& file, std::int64_t step = kStep);
    // Waits for the flushes asked for; their outcome is not asked for.
    ~FlushAsWritten();
    FlushAsWritten(const FlushAsWritten&) = delete;
    FlushAsWritten& operator=(const FlushAsWritten&) = delete;

    // After each write, on the writer's thread: the bytes written to the
    // file in all. Never waits; a step reached while a flush is still
    // running is taken by the next one.
    void written(std::int64_t total);
    // Waits for the flushes asked for. False, with the first failure, if any
    // flush failed: the system may report a failed write to one flush only,
    // so a later flush that succeeds does not clear it.
    bool finish(std::error_code& err);

private:
    void run();
    void stop();

    const platform::File& writers_;
    const std::int64_t step_;
    std::int64_t asked_ = 0; // bytes written when the last flush was asked for
    std::mutex lock_;
    std::condition_variable changed_;
    platform::File file_;  // the second handle, from the first step
    bool wanted_ = false;  // a flush is asked for and not started
    bool running_ = false; // a flush is under way
    bool ending_ = false;
    std::error_code failure_;
    std::thread worker_; // last: started at the first step
};
