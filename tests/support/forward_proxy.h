#pragma once

#include <string>

#include "temp_dir.h"

// A real forward proxy (Debian's tinyproxy) on 127.0.0.1 at a free port,
// with a configuration of its own: clients from 127.0.0.1 only, tunnels
// (CONNECT) to the one given port only, its log in its own directory. It
// runs in the foreground as this process's child and stops with its
// owner, or by itself after ten minutes.
class ForwardProxy {
public:
    explicit ForwardProxy(int connectPort);
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:PORT, as https_proxy takes it.
    std::string url() const;
    // One line per event; a tunnel shows as "CONNECT host:port HTTP/1.1".
    std::string log() const;

private:
    bool start(int port, int connectPort);

    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
};
