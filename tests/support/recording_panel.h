/*
 * Keeps a record of the panel calls a test provokes: text changes, bar resets and hides go into
 * one ordered list, error dialogs into a list of their own, and bar progress only into a running
 * sum. One mutex covers the methods but not direct reads of the public fields, so read those when
 * no other thread is still calling.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/status_panel.h"

// A status panel that remembers what was done to it, for headless tests.
class RecordingPanel final : public StatusPanel {
public:
    void setText(PanelLabel label, const std::string& text) override
    {
        std::lock_guard lock(mutex_);
        // Indexed by the label's value, so the order here must match the enum's.
        const char* names[] = {"heading", "message", "status"};
        calls.push_back(std::string(names[static_cast<int>(label)]) + ": " + text);
        texts[static_cast<int>(label)] = text;
    }
    void resetBar(double total) override
    {
        std::lock_guard lock(mutex_);
        barValue = 0;
        barMaximum = total;
        // The cast drops any fraction: a total of 1500.7 is recorded as "reset: 1500".
        calls.push_back("reset: " + std::to_string(static_cast<long long>(total)));
    }
    void advanceBar(double bytes) override
    {
        std::lock_guard lock(mutex_);
        barValue += bytes;
    }
    void hideBar() override
    {
        std::lock_guard lock(mutex_);
        barHidden = true;
        calls.push_back("hide");
    }
    void showErrorDialog(const std::string& message) override
    {
        std::lock_guard lock(mutex_);
        dialogs.push_back(message);
    }
    // As new, for the next case of a table.
    void clear()
    {
        std::lock_guard lock(mutex_);
        calls.clear();
        dialogs.clear();
        for (std::string& text : texts)
            text.clear();
        barValue = 0;
        barMaximum = 1;
        barHidden = false;
    }

    std::vector<std::string> calls;
    std::vector<std::string> dialogs;
    std::string texts[3];
    double barValue = 0;
    double barMaximum = 1;
    bool barHidden = false;

private:
    std::mutex mutex_;
};
