// The update pipeline: one background task from the first status text to
// the start of the Java launcher.
#pragma once

#include <string>
#include <vector>

#include "app/status_panel.h"
#include "update/freshness.h"

// The outcome of one freshness check, in check order.
struct DownloadResult {
    std::string URL;
    std::string Path;     // full local path
    bool Downloaded;      // true when the local file is already current
    std::string Checksum; // what the server announced; may be empty
    RemoteCopy Remote;    // the rest of the announcement: size and validator
};

// Logs "Downloading files:" and starts the task; returns at once. The panel
// must outlive the process's work (it lives as long as the window).
void downloadFiles(StatusPanel& panel);

// The task itself, run on the calling thread.
void runPipeline(StatusPanel& panel);

// archive.zip -> archive; empty when the path is no archive (".zip", case
// significant).
std::string archiveTarget(const std::string& path);
