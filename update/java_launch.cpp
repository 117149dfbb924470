#include "update/java_launch.h"

#include <fmt/format.h>

#include "app/log.h"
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
    std::error_code err;
    platform::startProcess(javaProgram(javaDir), launcherArguments(launcher->Path), platform::StartMode::Hidden, err);
    if (err) {
        std::string message = fmt::format("Error running Java app: {}", err.message());
        panel.showErrorDialog(message);
        logLine(message);
        return;
    }
    logLine("Java app launched successfully.");
    platform::exitProcess(0);
}
