#include "update/java_launch.h"

#include <fmt/format.h>

#include "app/log.h"
#include "files/own_path.h"
#include "files/work_dir.h"
#include "platform/directory.h"
#include "platform/platform.h"

std::string javaProgram(const std::string& javaDir)
{
#ifdef _WIN32
    return javaDir + "\\bin\\java.exe";
#else
    return javaDir + "/bin/java";
#endif
}

const DownloadResult* findLauncher(const std::vector<DownloadResult>& results)
{
    for (const DownloadResult& result : results) {
        if (result.Path.ends_with(".jar") || result.Path.ends_with(".war"))
            return &result;
    }
    return nullptr;
}

std::vector<std::string> launcherArguments(const std::string& launcherPath)
{
    return {"-Dlauncher.debug=true", "-Dlauncher.stacktrace=true", "-jar", launcherPath};
}

platform::File openLauncherOutput(const std::string& path, std::error_code& err)
{
    // Made anew, never opened through a link or written through a second
    // name: whatever stood there goes first.
    if (!clearForFile(path, err))
        return {};
    if (platform::queryOwnPath(path, err).exists && !platform::removePath(path, err))
        return {};
    return platform::File::open(path, platform::OpenMode::CreateNew, 0644, err);
}

namespace {

// The program started must be the one unpacked: reached from the work
// folder one real folder at a time, and a regular file itself. A folder on
// the way swapped for a link would start someone else's program; the next
// extraction puts a real folder back.
bool reachedDirectly(const std::string& program, std::error_code& err)
{
    const std::string base = ownedBaseOf(program);
    const std::string folder = folderOf(program);
    if (folder.size() > base.size() && folder.compare(0, base.size(), base) == 0) {
        platform::Directory held = platform::Directory::open(base, folder.substr(base.size()), err);
        if (!held.isOpen())
            return false;
    }
    platform::PathInfo info = platform::queryOwnPath(program, err);
    if (!err && info.exists && info.type != platform::PathType::File)
        err = platform::notRegularFileError();
    return !err;
}

} // namespace

void launchJava(StatusPanel& panel, const std::vector<DownloadResult>& results, const std::string& javaDir)
{
    if (javaDir.empty()) {
        panel.showErrorDialog("No Java path found.");
        logLine("  -> No Java path found.");
        return;
    }
    enterStage(panel, Stage::Launching);
    const DownloadResult* launcher = findLauncher(results);
    if (launcher == nullptr) {
        // Nothing to start: say so rather than leave the window waiting.
        panel.showErrorDialog("No Java launcher found.");
        logLine("  -> No Java launcher found.");
        return;
    }
    logf("Running {} java application.", launcher->Path);
    // What the launcher says is all there is to go on when the game does
    // not come up; a file that cannot be made costs only that.
    const std::string outputPath = getWorkDir() + kLauncherOutputName;
    std::error_code err;
    platform::File output = openLauncherOutput(outputPath, err);
    if (!output.isOpen())
        logf("  -> The launcher's output is not kept: '{}': {}", outputPath, err.message());
    const std::string program = javaProgram(javaDir);
    if (reachedDirectly(program, err))
        platform::startProcess(program, launcherArguments(launcher->Path), platform::StartMode::Hidden, err, &output);
    if (err) {
        std::string message = fmt::format("Error running Java app: {}", err.message());
        panel.showErrorDialog(message);
        logLine(message);
        return;
    }
    logLine("Java app launched successfully.");
    platform::exitProcess(0);
}
