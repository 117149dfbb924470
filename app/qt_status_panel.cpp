/*
 * Turns each panel call into a closure that carries its own copies of the values and a QPointer to
 * its widget, and queues it for the window's thread. The pointer is checked when the closure runs,
 * since the widget may be destroyed while the change waits.
 */
#include "app/qt_status_panel.h"

#include <QMetaObject>

#include "app/error_dialog.h"

QtStatusPanel::QtStatusPanel(QWidget* window, QLabel* heading, QLabel* message, QLabel* status, ProgressBar* bar)
    : window_(window), heading_(heading), message_(message), status_(status), bar_(bar)
{
}

// Every change goes through the window's event queue, one queue for all
// widgets, which keeps the order of the calls.
template <typename Change>
void QtStatusPanel::post(Change change)
{
    if (window_)
        QMetaObject::invokeMethod(window_, std::move(change), Qt::QueuedConnection);
}

void QtStatusPanel::setText(PanelLabel which, const std::string& text)
{
    QPointer<QLabel> label = which == PanelLabel::Heading ? heading_ : which == PanelLabel::Message ? message_ : status_;
    post([label, text = QString::fromStdString(text)] {
        if (label)
            label->setText(text);
    });
}

void QtStatusPanel::resetBar(double total)
{
    post([bar = bar_, total] {
        if (!bar)
            return;
        bar->setValue(0);
        bar->setMaximum(total);
    });
}

void QtStatusPanel::advanceBar(double bytes)
{
    // The sum is made when the closure runs, not when it is queued: after a reset, queued steps of
    // 100 and 50 give 150.
    post([bar = bar_, bytes] {
        if (bar)
            bar->setValue(bar->value() + bytes);
    });
}

void QtStatusPanel::hideBar()
{
    post([bar = bar_] {
        if (bar)
            bar->hide();
    });
}

void QtStatusPanel::showErrorDialog(const std::string& message)
{
    // The leading :: picks the free function; without it the name would mean this method.
    post([window = window_, text = QString::fromStdString(message)] {
        if (window)
            ::showErrorDialog(text, window);
    });
}
