// A failure met deep in the update that the player can put right: the disk
// full, a folder the loader may not write, an archive from the server that
// the extraction refuses. It is raised where it is met, as an exception, on
// the pipeline's thread or on a thread the extraction started (which hands
// it over); the pipeline shows it in the error dialog and does nothing
// more, and the dialog's closing ends the program with status 1. Nothing
// after the failure runs on the way: the stack unwinds to the pipeline,
// closing what it held. The log line is written where the failure is met,
// as a fatal failure writes it. Every other local failure stays fatal.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

class PlayerFailure : public std::exception {
public:
    explicit PlayerFailure(std::string message) : message_(std::move(message)) {}
    // The dialog's words.
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The dialog's words for a file-system error at path when the player can
// put it right (a full disk, a refused write); nullopt otherwise.
std::optional<std::string> fileFailureMessage(const std::error_code& err, const std::string& path);

// Logs the line; then raises the failure when the player can put err right,
// or ends the process with status 1 as any fatal failure does.
[[noreturn]] void failOnFile(const std::error_code& err, const std::string& path, std::string_view logLine);

// An archive the server sent (its checksum matched) that the extraction
// refuses, found before anything of it is put in place: the line logged,
// the failure raised with the line's detail for the administrators.
[[noreturn]] void refuseArchive(std::string_view logLine);
