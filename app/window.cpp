#include "app/window.h"

#include <QApplication>
#include <QScreen>

#include "app/log.h"
#include "app/status_panel.h"

std::unique_ptr<QWidget> getWindow(QApplication&)
{
    auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window->setWindowTitle(QStringLiteral("Mirevault Loader"));
    return window;
}

void placeWindow(QWidget* window)
{
    // Qt works in whole pixels: fractional sizes round to the nearest.
    QSize size(qRound(kWindowWidth), qRound(kWindowHeight));
    window->setFixedSize(size);
    if (QScreen* screen = window->screen()) {
        QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
}

namespace {

QLabel* centredLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

} // namespace

WindowWidgets buildWindowContent(QWidget* window)
{
    WindowWidgets widgets;
    widgets.window = window;
    StageTexts searching = stageTexts(Stage::Searching);

    logLine("  -> Prepare background with scrollable content!");
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(19, 18, 36));
    window->setPalette(palette);

    logLine("  -> Initializing close button!");
    logLine("  -> Initializing header combined element!");
    widgets.statusLabel = centredLabel(QString::fromUtf8(searching.status), window);
    widgets.progressBar = new ProgressBar(window);

    logLine("  -> Initializing centered elements!");
    widgets.headingLabel = centredLabel(QString::fromUtf8(searching.heading), window);
    widgets.messageLabel = centredLabel(QString::fromUtf8(searching.message), window);
    widgets.headingLabel->setGeometry(10, 130, 663, 40);
    widgets.messageLabel->setGeometry(10, 160, 663, 60);
    widgets.statusLabel->setGeometry(10, 260, 663, 30);
    widgets.progressBar->setGeometry(25, 290, 633, 32);

    logLine("  -> Baking all elements to window canvas!");
    return widgets;
}
