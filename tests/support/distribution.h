#pragma once

#include <filesystem>
#include <string>

#include "temp_dir.h"

// A port on 127.0.0.1 that nothing listens on right now.
int freePort();

// The distribution server of the deployment (nginx with the checksum map),
// started on a free port over the test certificate authority. It stops with
// its owner, or by itself after ten minutes.
class DistributionServer {
public:
    DistributionServer();
    ~DistributionServer();
    DistributionServer(const DistributionServer&) = delete;
    DistributionServer& operator=(const DistributionServer&) = delete;

    const std::filesystem::path& root() const { return root_; }
    int port() const { return port_; }
    // https://localhost:PORT/name
    std::string url(const std::string& name) const;
    // Serves what is under root() now, with fresh checksums.
    void reload();
    std::string accessLog() const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path state_;
    int port_ = 0;
};

// The game's files as the server offers them: the runtime archive and
// Launcher.jar, written into dir.
void makeGameContent(const std::filesystem::path& dir);

// The shipped configuration's four entries and loader address on the server.
std::string configFor(const DistributionServer& server);

// Builds the loader with that configuration, the test certificate
// authority and, when given, the update key (PEM) into dir; returns the
// executable.
std::filesystem::path buildLoaderVariant(const std::string& configJson, const std::filesystem::path& dir,
                                         const std::filesystem::path& updateKey = {});
