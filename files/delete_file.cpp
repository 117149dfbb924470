#include "files/delete_file.h"

#include "app/log.h"
#include "platform/platform.h"

void deleteFileIfExists(const std::string& path)
{
    std::error_code err;
    platform::PathInfo info = platform::queryPath(path, err);
    if (err)
        fatalf("  -> Error checking file existence: {}", err.message());
    if (!info.exists) {
        logf("  -> File '{}' does not exist.", path);
        return;
    }
    if (!platform::removePath(path, err))
        fatalf("  -> Error deleting file '{}': {}", path, err.message());
    logf("  -> File '{}' deleted successfully.", path);
}
