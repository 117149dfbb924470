#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "temp_dir.h"
#include "test_server.h"

// A port on 127.0.0.1 that nothing listens on right now.
int freePort();

// The distribution server of the deployment (nginx with the checksum map),
// started on a free port over the test certificate authority. It stops with
// its owner, or by itself after ten minutes.
class DistributionServer {
public:
    // Serves root when given (a folder, or a link to the release folder of
    // the day), else a folder of its own.
    explicit DistributionServer(const std::filesystem::path& root = {});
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

// The edge cache of larger deployments (scripts/edge-cache) in front of an
// origin, on a free port over the test certificate authority, with the
// EDGE_* settings given. It stops with its owner, or by itself after ten
// minutes.
class EdgeCache {
public:
    explicit EdgeCache(const DistributionServer& origin, const std::map<std::string, std::string>& settings = {});
    ~EdgeCache();
    EdgeCache(const EdgeCache&) = delete;
    EdgeCache& operator=(const EdgeCache&) = delete;

    int port() const { return port_; }
    // https://localhost:PORT/name
    std::string url(const std::string& name) const;
    // Forgets everything cached, as an operator does after a rollout.
    void purge();
    // One line per request: the request, status, range and cache status.
    std::string accessLog() const;
    std::string errorLog() const;

private:
    TempDir dir_;
    std::filesystem::path state_;
    int port_ = 0;
};

// The game's files as the server offers them: the runtime archive (with
// that many random bytes in it) and Launcher.jar, written into dir.
void makeGameContent(const std::filesystem::path& dir, std::size_t runtimeBytes = 300000);

// The shipped configuration's four entries and loader address on the server.
std::string configFor(const DistributionServer& server);
std::string configFor(const EdgeCache& edge);
std::string configFor(const TestServer& server); // the fault server

// Builds the loader with that configuration, the test certificate
// authority and, when given, the update keys (PEM files separated by ';')
// into dir; returns the executable.
std::filesystem::path buildLoaderVariant(const std::string& configJson, const std::filesystem::path& dir,
                                         const std::string& updateKeys = {});
