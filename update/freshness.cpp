#include "update/freshness.h"

#include <fmt/format.h>

#include "app/log.h"
#include "platform/platform.h"

namespace {

// Shows the message in the dialog, then logs it as a detail line.
FreshnessResult reportFailure(StatusPanel& panel, const std::string& message)
{
    panel.showErrorDialog(message);
    logf("  -> {}", message);
    return {};
}

} // namespace

bool isFileExists(const std::string& path, std::error_code& err)
{
    return platform::queryPath(path, err).exists;
}

FreshnessResult getFileSize(StatusPanel& panel, HttpClient& client, const std::string& url,
                            const std::string& localPath, const KnownDigests& known)
{
    std::string error;
    std::optional<HttpResponse> response = client.head(url, error);
    if (!response)
        return reportFailure(panel, fmt::format("Error checking '{}' file size from '{}' url: {}", localPath, url, error));
    if (response->status() != 200)
        return reportFailure(
            panel, fmt::format("Error, server returned status code {} for '{}' url.", response->statusText(), url));
    // Without a length there is nothing to compare against or to show.
    std::int64_t remoteSize = response->contentLength();
    if (remoteSize < 0)
        return reportFailure(panel, fmt::format("Error, server returned no file size for '{}' url.", url));

    FreshnessResult result{remoteSize, response->header("X-Checksum-SHA256"), false};

    std::error_code err;
    bool exists = isFileExists(localPath, err);
    if (err)
        return reportFailure(panel, fmt::format("Error checking local '{}' file: {}", localPath, err.message()));
    std::int64_t localSize = 0;
    bool regular = false;
    if (exists) {
        platform::PathInfo info = platform::queryPath(localPath, err);
        if (err || !info.exists)
            return reportFailure(panel, fmt::format("Error getting local '{}' file size: {}", localPath,
                                                    err ? err.message() : "file disappeared"));
        localSize = info.size;
        regular = info.type == platform::PathType::File;
    }

    logf("  -> Local file size: {}, remote: {}", localSize, remoteSize);
    if (localSize != remoteSize) {
        logLine("  -> Size differed, need download the file!");
        return result;
    }
    // A missing file is never current, even when the server announces 0
    // bytes; nor is a FIFO, a folder or a device, which is never opened (a
    // FIFO would wait for a writer forever) and is downloaded anew instead.
    std::string localChecksum = regular ? currentSHA256(localPath, known) : std::string();
    logf("  -> Local file SHA256 checksum: {}", localChecksum);
    logf("  -> Remote file SHA256 checksum: {}", result.checksum);
    if (regular && localChecksum == result.checksum) {
        logLine("  -> File size on server and local are the same. Skipping download.");
        result.current = true;
        result.bytes = 0;
        return result;
    }
    logLine("  -> Checksums differed, need download the file!");
    return result;
}
