/*
 * Starts a helper script that holds the limited network, learns from its first output line whether
 * that worked, and wraps commands so that they join it by the holder's process id.
 */
#include "slow_link.h"

#include <chrono>

namespace {

const std::string kLinkSim = std::string(MIREVAULT_SOURCE_DIR) + "/tests/support/link_sim.py";

} // namespace

SlowLink::SlowLink(const std::string& rate)
{
    holder_ = startChild({"python3", kLinkSim, "hold", "--rate", rate});
    std::string line = readLine(holder_, std::chrono::seconds(30));
    // "READY 1234" leaves "1234", the text after the six leading characters.
    if (line.rfind("READY ", 0) == 0) {
        pid_ = line.substr(6);
        available_ = true;
    } else {
        why_ = line.rfind("UNAVAILABLE ", 0) == 0 ? line.substr(12) : "link_sim.py said '" + line + "'";
    }
}

SlowLink::~SlowLink()
{
    stopChild(holder_);
}

std::vector<std::string> SlowLink::inside(const std::vector<std::string>& argv) const
{
    std::vector<std::string> wrapped = {"python3", kLinkSim, "enter", pid_, "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}
