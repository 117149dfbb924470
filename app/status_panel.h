// What the window shows of the loader's work, as the update core sees it.
// The Qt window implements it; every call is safe from the pipeline thread
// and reaches the screen in the order it was made.
#pragma once

#include <string>

enum class PanelLabel { Heading, Message, Status };

class StatusPanel {
public:
    virtual ~StatusPanel() = default;

    // Replaces the label's whole text; a line feed starts a new line.
    virtual void setText(PanelLabel label, const std::string& text) = 0;
    // Value to 0 and redrawn, then the maximum set to the total.
    virtual void resetBar(double total) = 0;
    virtual void advanceBar(double bytes) = 0;
    // The bar is not shown again during the run.
    virtual void hideBar() = 0;
    // The modal error dialog over the main window; returns at once, and its
    // closing ends the process with status 1.
    virtual void showErrorDialog(const std::string& message) = 0;
};

enum class Stage { Searching, Downloading, Verifying, Launching, RestartingLoader };

struct StageTexts {
    const char* heading;
    const char* message;
    const char* status; // nullptr: the status line keeps its text
    bool hidesBar;
};

StageTexts stageTexts(Stage stage);

// Sets heading, message and status line in that order, then hides the bar
// where the stage hides it.
void enterStage(StatusPanel& panel, Stage stage);
