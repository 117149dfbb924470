#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

// The certificate authority of the test run, made once per build tree:
// ca.pem, server.pem and server.key in the returned directory.
std::filesystem::path testCertificates();
std::string testCaPem();

// The fault-injecting HTTPS server on 127.0.0.1, serving files from its own
// directory. It stops when the owner goes (or by itself after a while).
class TestServer {
public:
    // With a prefix, the server is started through it, e.g. inside a
    // SlowLink (SlowLink::inside({})).
    explicit TestServer(const std::vector<std::string>& prefix = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Where served files go: root() / name is served as /name.
    const std::filesystem::path& root() const { return root_; }
    void serve(const std::string& name, const std::string& content);
    // Faults per path, as JSON: {"/name": {"status": 404}, ...}.
    void setFaults(const std::string& json);

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // The request lines seen so far, one JSON object per line.
    std::string requests() const;
    // Body bytes sent so far for the path ("/name"), over all answers.
    std::int64_t bytesSent(const std::string& path) const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    Child child_;
    int port_ = 0;
};

// The SHA-256 of a text as lower-case hex.
std::string sha256Hex(const std::string& content);
