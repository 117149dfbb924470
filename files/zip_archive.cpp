#include "files/zip_archive.h"

#include "app/log.h"
#include "files/player_failure.h"

std::string zipErrorText(int code)
{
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

Archive openArchive(const std::string& path)
{
    int code = 0;
    Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        // What the server sent is refused; a file the loader cannot read is
        // the loader's own failure.
        const std::string line = fmt::format("  -> Error opening zip archive: {}", zipErrorText(code));
        if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_MEMORY)
            fatal(line);
        refuseArchive(line);
    }
    return archive;
}

void closeArchive(Archive archive)
{
    if (zip_close(archive.get()) != 0)
        fatal(archiveErrorText(archive.get()));
    archive.release(); // zip_close freed it
}
