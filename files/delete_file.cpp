#include "files/delete_file.h"

#include "app/log.h"
#include "platform/platform.h"

void deleteFileIfExists(const std::string& path)
{
    std::error_code err;
    // The name itself: a link there is what goes, not what it names.
    platform::PathInfo info = platform::queryOwnPath(path, err);
    if (err)
        fatalf("  -> Error checking file existence: {}", err.message());
    if (!info.exists) {
        logf("  -> File '{}' does not exist.", path);
        return;
    }
    // A folder at a name the loader owns is a leftover too.
    bool removed = info.type == platform::PathType::Directory ? platform::removeTree(path, err)
                                                               : platform::removePath(path, err);
    if (!removed)
        fatalf("  -> Error deleting file '{}': {}", path, err.message());
    logf("  -> File '{}' deleted successfully.", path);
}
