/*
 * Starts a virtual X server and reads its windows through a helper script that prints one line per
 * window. The error dialog is recognised from that list alone, by title, size and number of
 * windows.
 */
#include "x_display.h"

#include <csignal>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const std::string kWindowTool = std::string(MIREVAULT_SOURCE_DIR) + "/scripts/x11-window";

} // namespace

XDisplay::XDisplay()
{
    // With -displayfd 1 the server picks a free display number and writes it to standard output
    // once it is ready, so "99" read there becomes ":99".
    child_ = startChild({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    name_ = ":" + readLine(child_, 10s);
}

XDisplay::~XDisplay()
{
    ::kill(child_.pid, SIGTERM);
    stopChild(child_);
}

std::vector<ShownWindow> shownWindows(const XDisplay& display)
{
    std::vector<ShownWindow> windows;
    std::istringstream lines(runProcess({kWindowTool, "list"}, {{"DISPLAY", display.name()}}).out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        ShownWindow window;
        fields >> window.id >> window.geometry;
        // The title is the rest of the line, as it may contain spaces.
        std::getline(fields >> std::ws, window.title);
        std::istringstream size(window.geometry);
        char x = 0;
        // "800x400+10+20" gives 800 and 400; reading stops at the plus sign.
        size >> window.width >> x >> window.height;
        windows.push_back(window);
    }
    return windows;
}

bool errorDialogShown(const XDisplay& display)
{
    const std::vector<ShownWindow> windows = shownWindows(display);
    if (windows.size() < 2)
        return false;
    for (const ShownWindow& window : windows)
        if (window.title == "Mirevault Loader" && window.width >= 600 && window.height >= 300 &&
            window.geometry.rfind("683x346+", 0) != 0)
            return true;
    return false;
}
