#pragma once

#include <string>
#include <vector>

#include "process.h"

// A network of its own whose loopback passes through a rate limit
// (tests/support/link_sim.py): what runs inside shares that rate, both
// directions together. It goes away with its owner. Where no network
// namespace can be made (no privilege), available() is false and
// whyUnavailable() says why.
class SlowLink {
public:
    explicit SlowLink(const std::string& rate); // "40mbit"
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    bool available() const { return available_; }
    const std::string& whyUnavailable() const { return why_; }
    // argv run inside the link's network; it keeps the process id it is
    // started with.
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;

private:
    Child holder_;
    std::string pid_;
    bool available_ = false;
    std::string why_;
};
