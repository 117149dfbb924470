#include "app/window.h"

#include <QApplication>
#include <QBoxLayout>
#include <QScreen>
#include <QStackedLayout>

#include "app/log.h"
#include "app/status_panel.h"
#include "ui/close_button.h"
#include "ui/filled_rectangle.h"
#include "ui/fixed.h"
#include "ui/image_renderer.h"
#include "ui/label.h"
#include "ui/scroll_container.h"
#include "ui/theme.h"
#include "ui/unpad.h"

namespace {

const QColor kBackground{19, 18, 36};
const QColor kPanelFace{25, 23, 40};
const QColor kBrand{77, 83, 255};
const QColor kMessageText{170, 170, 170};
const QColor kStatusText{96, 95, 107};
const QColor kBarBackground{16, 15, 27};
constexpr float kPanelRadius = 20;

constexpr Fixed kIconCell{15, 10, 28, 28};
constexpr Fixed kNameCell{0, 8, 100, 28};
// 11.840004 is the single-precision value four steps above 11.84.
constexpr Fixed kCentralPanel{10, 11.840004f, 663, 293.76f};
constexpr Fixed kHeadingCell{0, 90, 0, 0};
constexpr Fixed kMessageCell{0, 120, 0, 0};
constexpr Fixed kStatusCell{0, 220, 0, 0};
constexpr Fixed kBarCell{15, 250, 633, 32};

std::unique_ptr<FixedLayout> cellOf(Fixed fixed, QWidget* child)
{
    auto cell = std::make_unique<FixedLayout>(fixed);
    cell->addWidget(child);
    return cell;
}

// Children one after the other at their own size, the theme padding (as
// it is when the window is built) between them; the space left over stays
// empty at the end.
template <typename Box>
std::unique_ptr<Box> packedBox()
{
    auto box = std::make_unique<Box>();
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(qRound(theme().padding));
    return box;
}

Label* newLabel(const char* text, Qt::Alignment alignment, QWidget* parent)
{
    auto* label = new Label(QString::fromUtf8(text), parent); // owned by the parent
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment);
    return label;
}

Label* panelLabel(const char* text, QWidget* parent)
{
    return newLabel(text, Qt::AlignHCenter | Qt::AlignTop, parent);
}

// Named, like the other elements without a place in WindowWidgets, so that
// tests can find them.
template <typename T>
T* named(T* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

ScrollContainer* backgroundLayer(QWidget* window)
{
    auto* fill = named(new FilledRectangle(kBackground, 0, window), "background"); // owned by the window
    return new ScrollContainer(fill, window);
}

ImageRenderer* iconImage(QWidget* parent)
{
    return named(NewImageRenderer(getImage("runtime/favicon.png", 28, 28), parent), "icon");
}

Label* nameLabel(QWidget* parent)
{
    Label* name = named(newLabel("Mirevault", Qt::AlignCenter, parent), "name");
    name->TextSize = 10;
    name->TextColor = kBrand;
    return name;
}

std::unique_ptr<QHBoxLayout> headerRow(std::unique_ptr<FixedLayout> closeCell, QWidget* parent)
{
    auto row = packedBox<QHBoxLayout>();
    row->addLayout(cellOf(kIconCell, iconImage(parent)).release());
    row->addLayout(cellOf(kNameCell, nameLabel(parent)).release());
    row->addLayout(closeCell.release());
    row->addStretch();
    return row;
}

ProgressBar* newProgressBar(QWidget* parent)
{
    auto* bar = new ProgressBar(parent); // owned by the parent
    bar->BackgroundColor = kBarBackground;
    bar->ForegroundColor = kBrand;
    return bar;
}

std::unique_ptr<FixedLayout> centralPanel(const WindowWidgets& widgets, QWidget* parent)
{
    auto panel = std::make_unique<FixedLayout>(kCentralPanel);
    panel->addWidget(named(new FilledRectangle(kPanelFace, kPanelRadius, parent), "panelFace")); // owned by the parent
    panel->addLayout(cellOf(kHeadingCell, widgets.headingLabel).release());
    panel->addLayout(cellOf(kMessageCell, widgets.messageLabel).release());
    panel->addLayout(cellOf(kStatusCell, widgets.statusLabel).release());
    panel->addLayout(cellOf(kBarCell, widgets.progressBar).release());
    return panel;
}

ScrollContainer* contentLayer(std::unique_ptr<QHBoxLayout> header, std::unique_ptr<FixedLayout> panel, QWidget* window)
{
    auto column = packedBox<QVBoxLayout>();
    column->addLayout(header.release());
    column->addLayout(panel.release());
    column->addStretch();
    // Installing the layout moves the widgets into the content in the
    // layout's order, which is also their drawing order: later over earlier.
    auto* content = new QWidget(window); // owned by the window, then by the scroll container
    content->setLayout(column.release());
    return new ScrollContainer(content, window); // owned by the window
}

QWidget* unpadded(Unpad unpad, QWidget* child, QWidget* window)
{
    auto* wrapper = new QWidget(window); // owned by the window
    auto layout = std::make_unique<UnpadLayout>(unpad);
    layout->addWidget(child);
    wrapper->setLayout(layout.release());
    return wrapper;
}

// Both layers fill the window, the content over the background.
void stackLayers(QWidget* window, QWidget* background, QWidget* content)
{
    auto* stack = new QStackedLayout(window); // owned by the window
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->addWidget(background);
    stack->addWidget(content);
    stack->setCurrentWidget(content);
}

} // namespace

std::unique_ptr<QWidget> getWindow(QApplication&)
{
    auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window->setWindowTitle(QString::fromUtf8(kWindowTitle));
    return window;
}

void placeWindow(QWidget* window)
{
    // Qt works in whole pixels: 683 x 345.6 rounds to the nearest, 683 x 346.
    QSize size(qRound(kWindowWidth), qRound(kWindowHeight));
    window->setFixedSize(size);
    if (QScreen* screen = window->screen()) {
        QRect area = screen->availableGeometry();
        // Exactly centred, to the nearest pixel (QRect::center rounds down).
        window->move(area.x() + qRound((area.width() - size.width()) / 2.0),
                     area.y() + qRound((area.height() - size.height()) / 2.0));
    }
}

WindowWidgets buildWindowContent(QWidget* window)
{
    WindowWidgets widgets;
    widgets.window = window;
    const StageTexts searching = stageTexts(Stage::Searching);

    logLine("  -> Prepare background with scrollable content!");
    ScrollContainer* background = backgroundLayer(window);

    logLine("  -> Initializing close button!");
    CloseButton close = newCloseButton(window, window);

    logLine("  -> Initializing header combined element!");
    std::unique_ptr<QHBoxLayout> header = headerRow(std::move(close.cell), window);
    Label* status = panelLabel(searching.status, window);
    status->TextSize = 12;
    status->TextColor = kStatusText;
    widgets.statusLabel = status;
    widgets.progressBar = newProgressBar(window);

    logLine("  -> Initializing centered elements!");
    widgets.headingLabel = panelLabel(searching.heading, window);
    Label* message = panelLabel(searching.message, window);
    message->TextSize = 12;
    message->TextColor = kMessageText;
    widgets.messageLabel = message;
    ScrollContainer* content = contentLayer(std::move(header), centralPanel(widgets, window), window);

    logLine("  -> Baking all elements to window canvas!");
    stackLayers(window, unpadded({.top = true}, background, window), unpadded({.top = true, .bottom = true}, content, window));
    return widgets;
}
