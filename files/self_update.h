// The loader replaces itself with the server's copy across three runs,
// through a second file beside it: NAME-tmp (NAME-tmp.exe on Windows).
#pragma once

#include <string>

#include "app/status_panel.h"
#include "files/hand_over_names.h"
#include "update/freshness.h"
#include "update/hash_ahead.h"
#include "update/http_client.h"


// At start-up: a temporary copy copies itself over the home name, starts it
// and ends the process; otherwise a leftover temporary file is removed.
void doLoaderRestartIfNeeded();

// Compares the running executable with the server's copy. True: current,
// and announced (when given) holds what the server said of it. False: a
// failure, already shown and logged. A new loader is downloaded, started,
// and the process ends.
bool doLoaderUpdate(StatusPanel& panel, HttpClient& client, const std::string& loaderUrl,
                    const KnownDigests& known = {}, RemoteCopy* announced = nullptr);

// Starts the program and ends this process with status 0.
[[noreturn]] void doLoaderLaunch(const std::string& path);

// Replaces destination by a full copy of source, made runnable. Failures
// are fatal; until the copy is complete the previous destination stays.
void copyFile(const std::string& source, const std::string& destination);
