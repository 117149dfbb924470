/*
 * Builds a loader, copies it into a folder of its own and runs it there with a controlled
 * environment. installLoader must come before runLoader, which starts the path it stored.
 */
#include "installed_loader.h"

#include "distribution.h"

using namespace std::chrono_literals;

std::filesystem::path InstalledLoader::installLoader(const std::string& configJson, const std::string& updateKeys)
{
    std::filesystem::path built = buildLoaderVariant(configJson, install.path() / "variant", updateKeys);
    loader = install.path() / "MirevaultLoader";
    // copy_file throws if the target exists, so an object can install only once.
    std::filesystem::copy_file(built, loader);
    return built;
}

std::string InstalledLoader::log() const
{
    return readFile(workDir() / "loader-log.txt");
}

std::map<std::string, std::string> InstalledLoader::environment() const
{
    return {{"XDG_DATA_HOME", data.path().string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"MIREVAULT_LAUNCH_RECORD", record().string()},
            {"MIREVAULT_LAUNCHER_NO_WINDOW", "1"}};
}

ProcessResult InstalledLoader::runLoader(const std::string& stopAtLine,
                                         const std::map<std::string, std::string>& extraEnv) const
{
    std::map<std::string, std::string> env = environment();
    // Applied last, so a test can override the defaults.
    for (const auto& [name, value] : extraEnv)
        env[name] = value;
    std::function<bool()> stop;
    // Reads the whole log again at each check, so the text may also span lines.
    if (!stopAtLine.empty())
        stop = [this, stopAtLine] { return log().find(stopAtLine) != std::string::npos; };
    return runProcess({loader.string()}, env, 60s, stop);
}
