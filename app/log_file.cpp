#include "app/log_file.h"

#include "app/log.h"
#include "files/own_path.h"
#include "files/work_dir_access.h"
#include "platform/platform.h"

namespace {

std::string withoutTrailingSeparator(std::string path)
{
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

// One line for each wait on a file another program held (a virus scanner
// looking at what was just written), so a slow run can be told apart.
void noteHold(const std::string& path, std::chrono::milliseconds waited, bool succeeded)
{
    logf("  -> '{}' was held by another program; {} after {:.1f} s.", path, succeeded ? "went on" : "gave up",
         static_cast<double>(waited.count()) / 1000.0);
}

} // namespace

void openLog(const std::string& workDir)
{
    // Before anything is written there, so that it all inherits the list.
    const std::vector<std::string> protection = protectWorkDir(workDir);
    std::error_code err;
    const std::string dir = withoutTrailingSeparator(workDir);
    if (!platform::createDirectories(dir, 0777, err))
        fatalf("Error creating parent directories: {} ('{}')", err.message(), dir);
    // Nothing has been redirected yet: these failures go to standard error.
    const std::string path = workDir + "loader-log.txt";
    if (!clearForFile(path, err))
        fatalf("Error clearing '{}' for the log: {}", path, err.message());
    platform::File file = platform::File::open(path, platform::OpenMode::Append, 0644, err);
    if (err)
        fatalf("Error opening log file '{}': {}", path, err.message());
    redirectLog(std::move(file));
    for (const std::string& line : protection)
        logf("{}", line);
    platform::setHoldObserver(&noteHold);
}
