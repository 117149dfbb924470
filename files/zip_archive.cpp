#include "files/zip_archive.h"

#include "app/log.h"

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
    if (!archive)
        fatalf("  -> Error opening zip archive: {}", zipErrorText(code));
    return archive;
}

void closeArchive(Archive archive)
{
    if (zip_close(archive.get()) != 0)
        fatal(archiveErrorText(archive.get()));
    archive.release(); // zip_close freed it
}
