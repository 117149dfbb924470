#include "app/log_file.h"

#include "app/log.h"
#include "files/work_dir_access.h"
#include "platform/platform.h"

namespace {

std::string parentOf(const std::string& path)
{
    std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last);
}

} // namespace

std::string createFileIfNotExists(const std::string& path)
{
    std::error_code err;
    platform::PathInfo info = platform::queryPath(path, err);
    if (err)
        fatalf("Error accessing file path '{}': {}", path, err.message());
    if (info.exists)
        return path;
    std::string parent = parentOf(path);
    if (!parent.empty() && !platform::createDirectories(parent, 0777, err))
        fatalf("Error creating parent directories: {}", err.message());
    platform::File file = platform::File::open(path, platform::OpenMode::ReadWriteTruncate, 0666, err);
    if (err)
        fatalf("Error creating file '{}': {}", path, err.message());
    if (!file.close(err))
        fatal(err.message());
    return path;
}

void openLog(const std::string& workDir)
{
    // Before anything is written there, so that it all inherits the list.
    protectWorkDir(workDir);
    std::string path = createFileIfNotExists(workDir + "loader-log.txt");
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::Append, 0644, err);
    if (err)
        fatal(err.message());
    redirectLog(std::move(file));
}
