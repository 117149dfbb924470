#include "update/freshness.h"

#include <fmt/format.h>

#include "app/log.h"
#include "platform/platform.h"
#include "update/retry.h"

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

std::string validatorOf(const HttpResponse& response)
{
    // A weak ETag cannot stand in If-Range; the date then serves.
    std::string etag = response.header("ETag");
    if (!etag.empty() && !etag.starts_with("W/"))
        return etag;
    return response.header("Last-Modified");
}

std::optional<RemoteCopy> askServer(StatusPanel& panel, HttpClient& client, const std::string& url,
                                    const std::string& localPath)
{
    Backoff backoff(client.retryPolicy());
    for (;;) {
        TransferError error;
        std::optional<HttpResponse> response = client.head(url, error);
        if (response && response->status() == 200) {
            // Without a length there is nothing to compare against or to show.
            std::int64_t size = response->contentLength();
            if (size < 0) {
                reportFailure(panel, fmt::format("Error, server returned no file size for '{}' url.", url));
                return std::nullopt;
            }
            return RemoteCopy{size, response->header("X-Checksum-SHA256"), validatorOf(*response),
                              response->header("X-Release-Statement"), response->header("X-Signature-Ed25519")};
        }
        // What a failure that stays is shown as, in the words it always had.
        std::string message =
            response ? fmt::format("Error, server returned status code {} for '{}' url.", response->statusText(), url)
                     : fmt::format("Error checking '{}' file size from '{}' url: {}", localPath, url, error.text);
        bool transient = response ? isTransientStatus(response->status()) : error.transient;
        std::optional<std::chrono::milliseconds> wait;
        if (transient)
            wait = backoff.nextWait(false, response ? parseRetryAfter(response->header("Retry-After"),
                                                                      std::chrono::system_clock::now())
                                                    : std::nullopt);
        if (!wait) {
            reportFailure(panel, message);
            return std::nullopt;
        }
        std::string why = response ? "status code " + response->statusText() : error.text;
        response.reset(); // the connection is not held through the wait
        waitToRetry(panel, url, why, *wait);
    }
}

FreshnessResult getFileSize(StatusPanel& panel, HttpClient& client, const std::string& url,
                            const std::string& localPath, const KnownDigests& known)
{
    std::optional<RemoteCopy> remote = askServer(panel, client, url, localPath);
    if (!remote)
        return {};
    std::int64_t remoteSize = remote->size;
    FreshnessResult result{remoteSize, remote->checksum, false, *remote};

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
