// Downloads one file with live progress and verifies it against the
// checksum the server announced.
#pragma once

#include <cstdint>
#include <string>

#include "app/status_panel.h"
#include "files/partial_name.h"
#include "files/unpack_ahead.h"
#include "platform/platform.h"
#include "update/freshness.h"
#include "update/http_client.h"

inline constexpr std::size_t kDownloadBufferSize = 1024 * 1024;

// Returns the bytes fetched for the file (its size, or a patch's), or -1
// when the download failed and was reported; then the file at localPath is
// as it was. bytesBefore and totalText make one status line cover a pass.
// announced: the rest of what the check learnt (size and validator), which
// lets a stopped download resume; without it a download resumes only
// within this call. Transient failures are tried again under the client's
// retry policy. ahead, for an archive: handed every byte the digest is, as
// it is. When a local copy exists (localCopy, else localPath), the
// server's patch from it to the announced copy is tried first
// (update/patch_url.h); without one the whole file is fetched.
// runRelease: with pinned keys, the release the run's checks settled on
// (0: none). A file whose bytes turn out to be of another release is not
// installed: the call drops what it fetched and returns kReleaseChanged,
// having shown nothing, for the caller to check every file again.
// installed, when given: receives a handle for reading the file that was
// installed, the very file that was verified (left closed when nothing was
// installed or no such handle could be had).
inline constexpr std::int64_t kReleaseChanged = -2;
std::int64_t downloadFile(StatusPanel& panel, HttpClient& client, const std::string& url,
                          const std::string& localPath, std::int64_t bytesBefore, const std::string& totalText,
                          const std::string& expectedChecksum, const RemoteCopy& announced = {},
                          UnpackAhead* ahead = nullptr, const std::string& localCopy = {},
                          std::uint64_t runRelease = 0, platform::File* installed = nullptr);

// "%.2f MB / %v MB %.2f MB/s"; no elapsed time yet reads as 0.00 MB/s.
std::string progressText(std::int64_t doneBytes, const std::string& totalText, std::int64_t fileBytes,
                         double elapsedSeconds);

// A byte count in megabytes with two decimals: 75.00.
std::string megabytesText(std::int64_t bytes);
