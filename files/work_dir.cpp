/*
 * Chooses the folder the loader works in. The two rule functions decide from their arguments
 * alone, while getWorkDir asks the system for those arguments and applies the rule of the platform
 * it is built for. File names are appended straight to the result, which is why it ends in a
 * separator.
 */
#include "files/work_dir.h"

#include "app/log.h"
#include "platform/platform.h"

std::string windowsWorkDir(bool driveRootExists, const std::optional<std::string>& appData,
                           const std::optional<std::string>& account)
{
    if (driveRootExists)
        return "C:\\Mirevault\\";
    if (appData && !appData->empty())
        return *appData + "\\Mirevault\\";
    if (!account)
        return "C:\\Mirevault\\";
    return "C:\\Mirevault\\Users\\" + *account + "\\AppData\\Roaming\\" + "\\Mirevault\\";
}

std::string posixWorkDir(const std::optional<std::string>& xdgDataHome, const std::optional<std::string>& home)
{
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    std::string base;
    if (xdgDataHome && !xdgDataHome->empty() && xdgDataHome->front() == '/')
        base = *xdgDataHome;
    else if (home && !home->empty() && home->front() == '/')
        base = *home + "/.local/share";
    else
        return {}; // never a folder at the file-system root
    // Trailing slashes go before the join, so "/data//" becomes "/data" and the result
    // "/data/Mirevault/".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // A lone "/" survives the loop above; left as it is, the join would start with two slashes.
    if (base == "/")
        base.clear();
    return base + "/Mirevault/";
}

bool checkDirExists(const std::string& path)
{
    std::error_code err;
    platform::PathInfo info = platform::queryPath(path, err);
    if (err)
        fatalf("  -> Error checking file existence: {}", err.message());
    return info.exists && info.isDirectory;
}

std::string getWorkDir()
{
#ifdef _WIN32
    // With the drive root present the rule returns before it reads the other two values, so
    // neither is queried.
    if (checkDirExists("C:\\"))
        return windowsWorkDir(true, std::nullopt, std::nullopt);
    return windowsWorkDir(false, platform::environmentVariable("APPDATA"), platform::accountName());
#else
    std::string dir = posixWorkDir(platform::environmentVariable("XDG_DATA_HOME"), platform::homeDirectory());
    if (dir.empty())
        fatal("  -> Unable to find the home directory of the account running the loader.");
    return dir;
#endif
}
