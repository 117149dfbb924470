// A file the loader must replace that another program (the running game)
// holds: found before anything is replaced, and told to the player.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/holder.h"

struct HeldFile {
    std::string path;
    std::string program; // empty when the system does not say
    bool partly = false; // found only after some files had taken their places
};

// Who holds a file; platform::findHolder, or a stand-in where a test
// decides.
using HolderQuery = std::function<std::optional<platform::FileHolder>(const std::string& path)>;

// The first of the paths whose file is held, in their order; paths with
// nothing at them are not asked about.
std::optional<HeldFile> firstHeld(const std::vector<std::string>& paths,
                                  const HolderQuery& query = platform::findHolder);

// The error dialog's words: the file, the program when known, and the
// request to close the game.
std::string heldFileMessage(const HeldFile& held);

// The log's line with the same values (log texts are English).
std::string heldFileLogLine(const HeldFile& held);

class StatusPanel;

// The error dialog with heldFileMessage, and the log line.
void reportHeldFile(StatusPanel& panel, const HeldFile& held);
