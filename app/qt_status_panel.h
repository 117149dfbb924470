// The status panel on screen. The pipeline thread calls it; each call is
// posted to the window's thread, so drawing never races a change and the
// changes arrive in the order they were made.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "app/status_panel.h"
#include "ui/progress_bar.h"

class QtStatusPanel final : public StatusPanel {
public:
    QtStatusPanel(QWidget* window, QLabel* heading, QLabel* message, QLabel* status, ProgressBar* bar);

    void setText(PanelLabel label, const std::string& text) override;
    void resetBar(double total) override;
    void advanceBar(double bytes) override;
    void hideBar() override;
    void showErrorDialog(const std::string& message) override;

private:
    template <typename Change>
    void post(Change change);

    QPointer<QWidget> window_;
    QPointer<QLabel> heading_;
    QPointer<QLabel> message_;
    QPointer<QLabel> status_;
    QPointer<ProgressBar> bar_;
};
