// A virtual X screen of the test's own (Xvfb on a free display number) and
// the top-level windows shown on it, seen the way a window manager sees
// them: how a test tells that the loader's error dialog is up.
#pragma once

#include <string>
#include <vector>

#include "process.h"

class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& name() const { return name_; } // for DISPLAY

private:
    Child child_;
    std::string name_;
};

struct ShownWindow {
    std::string id;
    std::string geometry; // WxH+X+Y
    std::string title;
    int width = 0;
    int height = 0;
};

std::vector<ShownWindow> shownWindows(const XDisplay& display);

// The loader's error dialog over its main window: a second window with the
// loader's title, at least 600 by 300.
bool errorDialogShown(const XDisplay& display);
