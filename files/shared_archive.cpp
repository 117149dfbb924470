/*
 * Opens, reads and closes entries of one archive, holding its lock around each libzip call so that
 * threads take turns.
 */
#include "files/shared_archive.h"

#include "app/log.h"

StoredBytes::StoredBytes(SharedArchive& archive, zip_uint64_t index) : archive_(archive)
{
    std::lock_guard guard(archive_.lock_);
    stream_.reset(zip_fopen_index(archive_.archive_, index, ZIP_FL_COMPRESSED));
    if (!stream_)
        fatalf("  -> Error opening file in zip: {}", archiveErrorText(archive_.archive_));
}

StoredBytes::~StoredBytes()
{
    std::lock_guard guard(archive_.lock_);
    // Reset inside the guard: the member's own destructor would close the entry after the lock is
    // released.
    stream_.reset();
}

zip_int64_t StoredBytes::read(void* buffer, std::size_t size)
{
    std::lock_guard guard(archive_.lock_);
    return zip_fread(stream_.get(), buffer, size);
}

std::string StoredBytes::errorText()
{
    std::lock_guard guard(archive_.lock_);
    return zip_file_strerror(stream_.get());
}

void StoredBytes::close()
{
    std::lock_guard guard(archive_.lock_);
    // release() empties the stream, so the destructor does not close it again.
    if (int code = zip_fclose(stream_.release()); code != 0)
        fatal(zipErrorText(code));
}
