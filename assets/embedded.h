// Read-only files compiled into the executable: the "config" set with
// config/config.json, the "runtime" set with the window's images, and the
// "tls" set with the optional extra certificate authority.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct EmbeddedFile {
    std::string_view set;
    std::string_view path;
    std::span<const unsigned char> data;
};

// Defined by the source that the build generates for each executable.
std::span<const EmbeddedFile> embeddedFiles();

// A stream over an embedded file. A path that is not embedded is fatal.
std::unique_ptr<std::istream> getEmbedResource(std::string_view set, std::string_view path);

// Reads the stream to its end. A read failure is fatal.
std::vector<unsigned char> readerToBytesBuffer(std::istream& stream);

// The embedded file's bytes, or nothing when it is not embedded.
std::span<const unsigned char> findEmbedded(std::string_view set, std::string_view path);
