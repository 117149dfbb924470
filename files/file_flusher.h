// Puts finished files on the disk on threads of its own, while the writers
// go on with the next ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

// Each file handed over is flushed through the handle it was written with,
// then closed: no name is looked up again, so the data flushed is the data
// written. Several flushes wait side by side, so that one cache flush of the
// disk serves them all; started while the writing goes on, they let the
// disk take the data as it comes instead of all of it at the end.
class FileFlusher {
public:
    // Called on a flushing thread, the file already closed, for each file
    // whose flush or close failed, with the tag it was added with.
    using Failed = std::function<void(std::size_t tag, const std::error_code& err)>;

    explicit FileFlusher(Failed failed);
    // Finishes what was added.
    ~FileFlusher();
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    // Takes the file. Waits while many files are still waiting for their
    // flush, so that open handles stay few.
    void add(platform::File file, std::size_t tag);
    // Returns once every file added is flushed and closed (or reported).
    void finish();

private:
    void run();

    Failed failed_;
    std::mutex lock_;
    std::condition_variable added_;
    std::condition_variable taken_;
    std::deque<std::pair<platform::File, std::size_t>> waiting_;
    bool ending_ = false;
    std::vector<std::thread> threads_; // started at the first file
};
