#include "update/download.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "app/log.h"
#include "files/own_path.h"
#include "update/freshness.h"
#include "update/sha256_stream.h"
#include "update/update_key.h"

namespace {

constexpr double kMegabyte = 1048576.0;
constexpr std::int64_t kWriteBackStep = 8 * 1024 * 1024;

std::int64_t reportFailure(StatusPanel& panel, const std::string& message)
{
    panel.showErrorDialog(message);
    logf("  -> {}", message);
    return -1;
}

std::string verificationFailure(const std::string& localPath, const std::string& url, const std::string& expected)
{
    if (expected.empty())
        return fmt::format("Error, server announced no checksum for '{}' file from '{}' url, "
                           "the downloaded file cannot be verified.",
                           localPath, url);
    return fmt::format("Error, downloaded '{}' file from '{}' url does not match the checksum "
                       "announced by the server.",
                       localPath, url);
}

// Closes and removes a download that will not be used; the removal is
// best effort, the freshness check never looks at this name.
void discard(platform::File& file, const std::string& partial)
{
    std::error_code err;
    if (!file.close(err))
        fatalf("{}: {}", partial, err.message());
    platform::removePath(partial, err);
}

} // namespace

std::string megabytesText(std::int64_t bytes)
{
    return fmt::format("{:.2f}", static_cast<double>(bytes) / kMegabyte);
}

std::string progressText(std::int64_t doneBytes, const std::string& totalText, std::int64_t fileBytes,
                         double elapsedSeconds)
{
    double speed = elapsedSeconds > 0 ? static_cast<double>(fileBytes) / elapsedSeconds / 1024 / 1024 : 0.0;
    return fmt::format("{:.2f} MB / {} MB {:.2f} MB/s", static_cast<double>(doneBytes) / kMegabyte, totalText, speed);
}

platform::File createFileWithParentDirs(const std::string& path)
{
    // Whatever stands at the name (a leftover, a folder, a link planted to
    // send the bytes elsewhere) goes; the file is then created anew, never
    // opened through a link.
    std::error_code err;
    if (!clearForFile(path, err))
        fatalf("  -> Error checking file: {}: {}", path, err.message());
    if (platform::queryOwnPath(path, err).exists)
        platform::removePath(path, err); // a failure shows in the creation below
    std::string directory = folderOf(path);
    if (!directory.empty() && !makeOwnDirectories(ownedBaseOf(path), directory, err))
        fatalf("  -> Error creating directories: {}: {}", directory, err.message());
    platform::File file = platform::File::open(path, platform::OpenMode::CreateNew, 0666, err);
    if (err)
        fatalf("  -> Error creating file: {}: {}", path, err.message());
    return file;
}

std::int64_t downloadFile(StatusPanel& panel, HttpClient& client, const std::string& url,
                          const std::string& localPath, std::int64_t bytesBefore, const std::string& totalText,
                          const std::string& expectedChecksum)
{
    logf("Downloading file '{}' from '{}':", localPath, url);
    std::string error;
    std::optional<HttpResponse> response = client.get(url, error);
    if (!response)
        return reportFailure(panel, fmt::format("Error downloading '{}' file from '{}' url: {}", localPath, url, error));
    if (response->status() != 200)
        return reportFailure(
            panel, fmt::format("Error, server returned status code {} for '{}' url.", response->statusText(), url));
    // With a pinned key nothing unsigned is even fetched: the checksum the
    // bytes are held to must be one the key's owner signed.
    if (std::optional<UpdateKey> key = pinnedUpdateKey();
        key && !signatureMatches(*key, expectedChecksum, response->header("X-Signature-Ed25519")))
        return reportFailure(panel, fmt::format("Error, the signature of '{}' file from '{}' url is missing or does "
                                                "not match the update key.",
                                                localPath, url));

    // The download goes beside its target and takes its place only once
    // complete and verified: whatever fails, the working file stays.
    const std::string partial = partialName(localPath);
    platform::File file = createFileWithParentDirs(partial);
    // Hashed as it is written: no second pass over the file afterwards.
    Sha256Stream digest;
    std::vector<unsigned char> buffer(kDownloadBufferSize);
    const auto start = std::chrono::steady_clock::now();
    std::int64_t written = 0;
    std::int64_t handedToDisk = 0;
    for (;;) {
        HttpResponse::Read chunk = response->read(buffer.data(), buffer.size());
        std::error_code err;
        if (chunk.count > 0 && !file.write(buffer.data(), chunk.count, err)) {
            discard(file, partial); // a full disk gets its space back
            fatalf("{}: {}", partial, err.message());
        }
        digest.add({buffer.data(), chunk.count});
        if (!chunk.error.empty()) {
            discard(file, partial);
            return reportFailure(panel, fmt::format("Error downloading '{}' file from '{}' url: {}", localPath, url,
                                                    chunk.error));
        }
        written += static_cast<std::int64_t>(chunk.count);
        // The flush before the rename then finds little left to write.
        if (written - handedToDisk >= kWriteBackStep) {
            file.hintWriteBack();
            handedToDisk = written;
        }

        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        panel.setText(PanelLabel::Status, progressText(bytesBefore + written, totalText, written, elapsed.count()));
        panel.advanceBar(static_cast<double>(chunk.count));
        if (chunk.end)
            break;
    }
    std::error_code err;
    if (expectedChecksum.empty() || digest.hex() != expectedChecksum) {
        discard(file, partial); // unverified bytes are never kept
        return reportFailure(panel, verificationFailure(localPath, url, expectedChecksum));
    }
    // On the disk before its name is: a power cut must not leave the right
    // size and no data under the target's name.
    if (!file.sync(err)) {
        discard(file, partial);
        fatalf("{}: {}", partial, err.message());
    }
    if (!file.close(err)) {
        platform::removePath(partial, err);
        fatalf("{}: {}", partial, err.message());
    }
    if (!platform::replaceFile(partial, localPath, err) || !platform::syncDirectory(folderOrHere(localPath), err)) {
        platform::removePath(partial, err);
        fatalf("{}: {}", localPath, err.message());
    }
    logf("  -> File '{}' from '{}' successfully downloaded!", localPath, url);
    return written;
}
