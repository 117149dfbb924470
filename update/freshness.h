// Compares a local file with the distribution server's copy: the announced
// length first, then the SHA-256 that the server sends in X-Checksum-SHA256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "app/status_panel.h"
#include "update/hash_ahead.h"
#include "update/http_client.h"

// What the server said of its copy of a file in answer to a HEAD.
struct RemoteCopy {
    std::int64_t size = -1;
    std::string checksum;  // X-Checksum-SHA256; empty when none was sent
    std::string validator; // a strong ETag, else Last-Modified; empty when neither
    // The signed release statement and its signature (update/statement_check.h).
    std::string statement; // X-Release-Statement
    std::string signature; // X-Signature-Ed25519
};

// The HEAD, tried again through transient failures under the client's
// retry policy. nullopt when the server could not be asked or gave no
// usable answer; that failure has been shown and logged.
std::optional<RemoteCopy> askServer(StatusPanel& panel, HttpClient& client, const std::string& url,
                                    const std::string& localPath);

// What identifies this copy of the file for a later "If-Range".
std::string validatorOf(const HttpResponse& response);

struct FreshnessResult {
    // -1: the check failed and was reported; otherwise the announced length.
    std::int64_t bytes = -1;
    // The checksum the server announced; empty when it sent none.
    std::string checksum;
    // The local file is current: same size and same checksum.
    bool current = false;
    // The server's copy as announced (size, checksum, validator).
    RemoteCopy remote;

    bool failed() const { return bytes < 0; }
};

// A local file found in known unchanged is not read again.
FreshnessResult getFileSize(StatusPanel& panel, HttpClient& client, const std::string& url,
                            const std::string& localPath, const KnownDigests& known = {});

// True when the path names a file or a directory. "Not found" is no error.
bool isFileExists(const std::string& path, std::error_code& err);

// SHA-256 of the whole file as 64 lower-case hex digits. Failures are fatal.
std::string calculateSHA256(const std::string& path);
