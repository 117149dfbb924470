/*
 * Clears and creates the paths the loader is about to write, looking at each name itself through
 * queryOwnPath before anything is made there. makeOwnDirectories walks down from a base, which
 * ownedBaseOf can supply, and replaces whatever is not a directory. The folder helpers work on the
 * text of a path alone.
 */
#include "files/own_path.h"

#include "files/work_dir.h"
#include "platform/platform.h"

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

bool clearForFile(const std::string& path, std::error_code& err)
{
    platform::PathInfo info = platform::queryOwnPath(path, err);
    if (err)
        return false;
    if (!info.exists || info.type == platform::PathType::File)
        return true;
    return platform::removeTree(path, err);
}

bool makeOwnDirectories(const std::string& base, const std::string& path, std::error_code& err)
{
    err.clear();
    // Not under base: nothing of it is known to be the loader's own.
    if (base.empty() || path.size() <= base.size() || path.compare(0, base.size(), base) != 0)
        return platform::createDirectories(path, 0777, err);
    const std::size_t start = base.size();
    // The loop runs one past the last character so that a final element without a separator is
    // handled too. With base "/a" and path "/a/b/c" it stops at "/a/b", then at "/a/b/c".
    for (std::size_t end = start; end <= path.size(); ++end) {
        if (end < path.size() && !isSeparator(path[end]))
            continue;
        // A doubled or leading separator ends no new element.
        if (end == 0 || isSeparator(path[end - 1]))
            continue;
        if (end <= start)
            continue; // base itself
        const std::string folder = path.substr(0, end);
        platform::PathInfo info = platform::queryOwnPath(folder, err);
        if (err)
            return false;
        if (info.type == platform::PathType::Directory)
            continue;
        if (info.exists && !platform::removeTree(folder, err))
            return false;
        // Parents below base were dealt with in earlier rounds, so a link there is gone before
        // anything is created beneath it.
        if (!platform::createDirectories(folder, 0777, err))
            return false;
    }
    return true;
}

std::string folderOf(const std::string& path)
{
    std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last);
}

std::string folderOrHere(const std::string& path)
{
    std::string folder = folderOf(path);
    return folder.empty() ? std::string(".") : folder;
}

std::string ownedBaseOf(const std::string& path)
{
    const std::string workDir = getWorkDir();
    // The longer-than test sends the work directory itself to folderOf, as it does not lie inside
    // itself.
    if (!workDir.empty() && path.size() > workDir.size() && path.compare(0, workDir.size(), workDir) == 0)
        return workDir;
    return folderOf(path);
}
