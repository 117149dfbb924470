/*
 * Connects libzip to a file handle that is already open. openArchive wraps the handle in a
 * HandleSource, and libzip then calls readFromHandle with one command after another to size, seek
 * and read the archive. The state passes to the libzip source once that is created, and the source
 * to the archive once that is opened, so each failure on the way releases just what has not been
 * passed on yet.
 */
#include "files/zip_archive.h"

#include "app/log.h"
#include "platform/platform.h"

#include <algorithm>
#include <optional>
#include "files/player_failure.h"

std::string zipErrorText(int code)
{
    // The message can point into the error object, so it is copied before zip_error_fini.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string archiveErrorText(zip_t* archive)
{
    return zip_error_strerror(zip_get_error(archive));
}

namespace {

// libzip reads the archive through this, from the handle at offsets of its
// own: the file's bytes as they are, whatever its name has come to mean.
struct HandleSource {
    platform::File& file;
    // Taken once when the archive is opened; bytes appended to the file later are not read.
    zip_uint64_t size = 0;
    zip_uint64_t offset = 0;
    // Keeps the last failure until libzip fetches it with ZIP_SOURCE_ERROR.
    zip_error_t error{};
};

zip_int64_t readFromHandle(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* source = static_cast<HandleSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // A seek may leave the offset at the end; the comparison also keeps the unsigned
        // subtraction from wrapping.
        const zip_uint64_t left = source->offset < source->size ? source->size - source->offset : 0;
        // At most 1 GiB per call. With size 100, offset 90 and length 4096, 10 bytes are asked
        // for, and the next call returns 0, the end of the data.
        const auto want = static_cast<std::size_t>(std::min<zip_uint64_t>({length, left, 1u << 30}));
        if (want == 0)
            return 0;
        std::error_code err;
        const std::int64_t n =
            source->file.readAt(static_cast<std::int64_t>(source->offset), data, want, err);
        if (n < 0) {
            zip_error_set(&source->error, ZIP_ER_READ, err.value());
            return -1;
        }
        // Advances by what was really read, so after a short read the next call goes on at the
        // right byte.
        source->offset += static_cast<zip_uint64_t>(n);
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = source->size;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SEEK: {
        // Works out the target from the start, the current offset or the end, and records an error
        // when it falls outside the file.
        const zip_int64_t to =
            zip_source_seek_compute_offset(source->offset, source->size, data, length, &source->error);
        if (to < 0)
            return -1;
        source->offset = static_cast<zip_uint64_t>(to);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(source->offset);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

Archive openArchive(platform::File& file)
{
    std::error_code err;
    std::optional<platform::FileIdentity> identity = file.identity(err);
    if (!identity)
        fatalf("  -> Error opening zip archive: {}", err.message());
    // A negative size is taken as 0 before the cast, which would otherwise make it enormous.
    auto* state = new HandleSource{file, static_cast<zip_uint64_t>(std::max<std::int64_t>(identity->size, 0))};
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(readFromHandle, state, &error);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state; // not taken over
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        fatalf("  -> Error opening zip archive: {}", text);
    }
    // From here the source owns the state, and the archive the source.
    Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        // A failed open leaves the source with the caller. Freeing it sends ZIP_SOURCE_FREE, which
        // deletes the state too, so there is no separate delete here.
        zip_source_free(source);
        // Code and text are both taken before zip_error_fini clears the error.
        const int code = zip_error_code_zip(&error);
        const std::string line = fmt::format("  -> Error opening zip archive: {}", zip_error_strerror(&error));
        zip_error_fini(&error);
        // What the server sent is refused; a file the loader cannot read is
        // the loader's own failure.
        if (code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_MEMORY)
            fatal(line);
        refuseArchive(line);
    }
    zip_error_fini(&error);
    return archive;
}

void closeArchive(Archive archive)
{
    // A failed zip_close leaves the archive allocated, so its error text can still be read.
    if (zip_close(archive.get()) != 0)
        fatal(archiveErrorText(archive.get()));
    archive.release(); // zip_close freed it
}
