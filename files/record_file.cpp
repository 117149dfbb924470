/*
 * Reads a record whole or not at all, and replaces one by renaming a finished ".part" neighbour
 * over it.
 */
#include "files/record_file.h"

#include "files/own_path.h"
#include "files/partial_name.h"
#include "platform/platform.h"

std::optional<std::string> readRecordFile(const std::string& path, std::int64_t mostBytes)
{
    std::error_code err;
    platform::PathInfo info = platform::queryOwnPath(path, err);
    if (err || info.type != platform::PathType::File || info.size > mostBytes)
        return std::nullopt;
    platform::File file = platform::File::open(path, platform::OpenMode::Read, 0, err);
    if (!file.isOpen())
        return std::nullopt;
    std::string text;
    char block[64 * 1024];
    for (std::int64_t n; (n = file.read(block, sizeof block, err)) > 0;) {
        text.append(block, static_cast<std::size_t>(n));
        if (static_cast<std::int64_t>(text.size()) > mostBytes)
            return std::nullopt; // it grew while being read
    }
    // A failed read ends the loop too; without this check the part read so far would pass for the
    // whole record.
    if (err)
        return std::nullopt;
    return text;
}

bool replaceRecordFile(const std::string& path, const std::string& text, std::error_code& err)
{
    const std::string partial = partialName(path);
    if (!clearForFile(path, err) || !clearForFile(partial, err))
        return false;
    platform::removePath(partial, err); // a leftover of an interrupted run
    err.clear();
    platform::File out = platform::File::open(partial, platform::OpenMode::CreateNew, 0644, err);
    // The order matters: the bytes are synced before the rename, the folder after it. The first
    // step to fail skips the rest and leaves its error in err.
    bool written = out.isOpen() && out.write(text.data(), text.size(), err) && out.sync(err) && out.close(err) &&
                   platform::replaceFile(partial, path, err) && platform::syncDirectory(folderOrHere(path), err);
    if (!written) {
        // A separate code, so that the clean-up does not overwrite the error the caller gets.
        std::error_code ignored;
        out.close(ignored);
        platform::removePath(partial, ignored);
    }
    return written;
}
