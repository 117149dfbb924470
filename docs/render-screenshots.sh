#!/bin/sh
# Renders the window in each stage of a run, and the error dialog, into
# docs/ as PNG files. They are drawn by the GUI tests under a virtual X
# server, with the same widgets and theme as the loader.
#   docs/render-screenshots.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
# Listing the tests after the build needs a platform too.
QT_QPA_PLATFORM=offscreen ninja -C "$build" gui_tests
MIREVAULT_SCREENSHOTS="$here" QT_QPA_PLATFORM=xcb \
    xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24" \
    "$build/tests/gui_tests" --gtest_filter='Stages.*:ErrorDialog.FramesTheMessageOverTheBlockedWindow'
