// The launcher window: borderless, fixed size, centred, with the header and
// the central panel that holds the status widgets.
#pragma once

#include <QLabel>
#include <QWidget>
#include <memory>

#include "ui/progress_bar.h"

class QApplication;

inline constexpr const char* kWindowTitle = "Mirevault Loader";
inline constexpr float kWindowWidth = 683.0f;
inline constexpr float kWindowHeight = 345.6f;

// The window and the four widgets the pipeline writes to.
struct WindowWidgets {
    QWidget* window = nullptr;
    QLabel* headingLabel = nullptr;
    QLabel* messageLabel = nullptr;
    QLabel* statusLabel = nullptr;
    ProgressBar* progressBar = nullptr;
};

// A borderless top-level window titled kWindowTitle.
std::unique_ptr<QWidget> getWindow(QApplication& app);

// Sizes, fixes and centres the window.
void placeWindow(QWidget* window);

// Builds the window's content in its logged groups; the window owns it.
WindowWidgets buildWindowContent(QWidget* window);
