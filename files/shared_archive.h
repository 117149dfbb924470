// One open archive read by several threads. libzip's handles are not made
// for that, so every call on this one takes its turn under a lock, and only
// the entries' bytes as stored are read through it: inflating them, the
// slow part, happens outside the lock.
#pragma once

#include <zip.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "files/zip_archive.h"

class SharedArchive {
public:
    explicit SharedArchive(zip_t* archive) : archive_(archive) {}

private:
    friend class StoredBytes;
    zip_t* archive_;
    std::mutex lock_;
};

// An entry's bytes as the archive stores them: deflated, or not. A failure
// to open or close it is fatal.
class StoredBytes {
public:
    StoredBytes(SharedArchive& archive, zip_uint64_t index);
    ~StoredBytes();
    StoredBytes(const StoredBytes&) = delete;
    StoredBytes& operator=(const StoredBytes&) = delete;

    // Up to size bytes; 0 at the end, -1 on a failure that errorText names.
    zip_int64_t read(void* buffer, std::size_t size);
    std::string errorText();
    void close();

private:
    SharedArchive& archive_;
    EntryStream stream_;
};
