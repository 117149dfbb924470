// The whole window rendered offscreen and checked against its placement
// table: where each element lies, its colours, and the close cross.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <set>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include "gui_support.h"
#include "platform/platform.h"
#include "ui/button.h"
#include "ui/image_renderer.h"

namespace {

// The fixture shows a new loader window for each of its tests, so hiding the bar or hovering a
// button in one cannot affect another. Widgets are found by object name or through WindowWidgets,
// then checked by their place in the window and by pixels of a snapshot. The tap on the close
// button runs in a child process instead, because it ends the program.
const QColor kBackground{19, 18, 36};
const QColor kPanelFace{25, 23, 40};
const QColor kBarBackground{16, 15, 27};
const QColor kBarFill{77, 83, 255};
// Centre of the panel face, 10 to 673.
constexpr double kPanelCentreX = 341.5;
// Centre of the close image, which lies at (644, 6) and is 28 x 28: 644 + 14 and 6 + 14.
constexpr int kCloseCrossX = 658;
constexpr int kCloseCrossY = 20;

// mapTo adds up the offsets of all parents in between, so nested widgets compare directly with the
// table; the window has to be an ancestor of the widget.
QRect inWindow(const QWidget* widget, const QWidget* window)
{
    return {widget->mapTo(window, QPoint(0, 0)), widget->size()};
}

// Searches nested children too. ASSERT_NE would need a function that returns nothing, so a missing
// name is reported with EXPECT_NE and null is returned.
template <typename T>
T* named(QWidget* window, const char* name)
{
    T* found = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

class LoaderWindow : public ::testing::Test {
protected:
    // Has to be declared first, as the two members below are initialised from it.
    BuiltWindow built = showLoaderWindow();
    QWidget* window = built.owner.get();
    WindowWidgets& widgets = built.widgets;
};

// Fractional places of the table rounded to the nearest whole pixel.
TEST_F(LoaderWindow, PlacesEveryElementAsTheTableSays)
{
    // The panel's offset of (10, 40) is part of the rows inside it: the heading is at 40 + 90 =
    // 130 and the bar at 10 + 15 = 25. The three text labels are 294 + 4 = 298 high, so they
    // overlap each other and reach past the window's bottom edge at 346.
    struct Row {
        const char* what;
        QWidget* widget;
        QRect placement;
    } rows[] = {
        {"background", named<QWidget>(window, "background"), {0, -4, 683, 350}},
        {"icon", named<QWidget>(window, "icon"), {15, 6, 28, 28}},
        {"name", named<QWidget>(window, "name"), {32, 4, 100, 28}},
        {"close button", named<QWidget>(window, "closeButton"), {644, 6, 28, 28}},
        {"close image", named<QWidget>(window, "closeImage"), {644, 6, 28, 28}},
        {"panel face", named<QWidget>(window, "panelFace"), {10, 40, 663, 294}},
        {"heading", widgets.headingLabel, {10, 130, 663, 298}},
        {"message", widgets.messageLabel, {10, 160, 663, 298}},
        {"status", widgets.statusLabel, {10, 260, 663, 298}},
        {"bar", widgets.progressBar, {25, 290, 633, 32}},
    };
    EXPECT_EQ(window->size(), QSize(683, 346));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Mirevault Loader"));
    for (const Row& row : rows)
        EXPECT_EQ(inWindow(row.widget, window), row.placement) << row.what;
}

TEST_F(LoaderWindow, PaintsBackgroundPanelAndBar)
{
    QImage image = snapshot(window);
    // The panel covers x 10 to 672 and y 40 to 333. (11, 41) and (671, 332) lie inside that
    // rectangle but are cut away by the rounding, while the same columns at mid height show the
    // panel.
    struct Probe {
        const char* what;
        QPoint at;
        QColor colour;
    } probes[] = {
        {"top left corner", {0, 0}, kBackground},
        {"top right corner", {682, 0}, kBackground},
        {"bottom left corner", {0, 345}, kBackground},
        {"bottom right corner", {682, 345}, kBackground},
        {"between header and panel", {341, 36}, kBackground},
        {"below the panel", {341, 340}, kBackground},
        {"left of the panel", {8, 187}, kBackground},
        {"outside the rounded corner", {11, 41}, kBackground},
        {"outside the bottom right corner", {671, 332}, kBackground},
        {"inside the left edge", {11, 187}, kPanelFace},
        {"inside the right edge", {671, 187}, kPanelFace},
        {"inside the top edge", {341, 41}, kPanelFace},
        {"inside the bottom edge", {341, 332}, kPanelFace},
        {"between bar and bottom edge", {341, 326}, kPanelFace},
        {"left of the bar", {20, 306}, kPanelFace},
        {"empty bar", {40, 306}, kBarBackground},
    };
    for (const Probe& probe : probes)
        EXPECT_EQ(rgbAt(image, probe.at.x(), probe.at.y()), rgb(probe.colour)) << probe.what;

    // Half of 633 puts the end of the fill near x = 341, between the two probes.
    widgets.progressBar->setValue(0.5);
    QImage half = snapshot(window);
    EXPECT_EQ(rgbAt(half, 40, 306), rgb(kBarFill));
    EXPECT_EQ(rgbAt(half, 640, 306), rgb(kBarBackground));
}

TEST_F(LoaderWindow, CentresTheTextsOnThePanelInTheirColours)
{
    QImage image = snapshot(window);
    struct Text {
        const char* what;
        QRect area;
        QColor colour;
    } texts[] = {
        {"heading", {12, 130, 659, 26}, theme().foreground},
        {"message", {12, 160, 659, 50}, QColor(170, 170, 170)},
        {"status", {12, 260, 659, 26}, QColor(96, 95, 107)},
    };
    for (const Text& text : texts) {
        SCOPED_TRACE(text.what);
        QRect box = inkBox(image, text.area, kPanelFace);
        ASSERT_FALSE(box.isEmpty());
        // QRect's right() is the last pixel inside, hence the + 1: a box over the whole panel, 10
        // to 672, gives 683 / 2 = 341.5.
        EXPECT_NEAR((box.left() + box.right() + 1) / 2.0, kPanelCentreX, 2);
        EXPECT_LE(colourDistance(strongestInk(image, text.area, kPanelFace), text.colour), 8);
    }
    // Two lines of message, each centred on its own.
    QRect first = inkBox(image, {12, 160, 659, 17}, kPanelFace);
    QRect second = inkBox(image, {12, 177, 659, 20}, kPanelFace);
    // The box around both lines is set by the wider one, so the loop above would not notice a
    // shorter line pushed to one side.
    EXPECT_NEAR((first.left() + first.right() + 1) / 2.0, kPanelCentreX, 2);
    EXPECT_NEAR((second.left() + second.right() + 1) / 2.0, kPanelCentreX, 2);
}

TEST_F(LoaderWindow, CloseCrossTurnsWhiteWhileHovered)
{
    auto* button = named<Button>(window, "closeButton");
    // Takes a new snapshot on every call, so that each check sees the hover state of that moment.
    auto crossCentre = [&] { return snapshot(window).pixelColor(kCloseCrossX, kCloseCrossY); };
    const QColor dark(35, 31, 32);
    EXPECT_LE(colourDistance(crossCentre(), dark), 3) << rgb(crossCentre());

    // The pointer over the image reaches the button beneath it.
    EXPECT_EQ(window->childAt(kCloseCrossX, kCloseCrossY), button);
    // Several rounds, so that the change is shown to work in both directions and not just the
    // first time.
    for (int i = 0; i < 5; ++i) {
        QEnterEvent enter(QPointF(14, 14), QPointF(14, 14), QPointF(14, 14));
        QCoreApplication::sendEvent(button, &enter);
        EXPECT_LE(colourDistance(crossCentre(), Qt::white), 3) << rgb(crossCentre());
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(button, &leave);
        EXPECT_LE(colourDistance(crossCentre(), dark), 3) << rgb(crossCentre());
    }

    // The cross spans the middle half of its image, drawn at 28 x 28 (at
    // its decoded 36 x 36 it would span 18).
    QEnterEvent enter(QPointF(14, 14), QPointF(14, 14), QPointF(14, 14));
    // The cross has to be white to be measured: the dark one is only 16 away from the background,
    // below inkBox's tolerance of 24, and would give an empty box.
    QCoreApplication::sendEvent(button, &enter);
    // The area reaches 4 pixels past the image on each side, so a cross drawn too large would show
    // its real size.
    QRect cross = inkBox(snapshot(window), {640, 2, 36, 36}, kBackground);
    EXPECT_NEAR(cross.center().x(), kCloseCrossX, 1);
    EXPECT_NEAR(cross.center().y(), kCloseCrossY, 1);
    EXPECT_NEAR(cross.width(), 14, 1);
    EXPECT_NEAR(cross.height(), 14, 1);
}

TEST_F(LoaderWindow, NeverScrollsAndKeepsThePanelWhenTheBarHides)
{
    for (QScrollBar* bar : window->findChildren<QScrollBar*>())
        EXPECT_FALSE(bar->isVisible());
    QImage before = snapshot(window);
    for (QScrollArea* area : window->findChildren<QScrollArea*>()) {
        // One wheel step downwards, sent to the viewport because that is where a scroll area
        // receives its wheel events.
        QWheelEvent wheel(QPointF(300, 200), QPointF(300, 200), QPoint(0, -120), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(area->viewport(), &wheel);
    }
    // The whole image must be unchanged: content that moved by even one pixel would show up here.
    EXPECT_EQ(snapshot(window), before);

    widgets.progressBar->hide();
    QImage hidden = snapshot(window);
    EXPECT_EQ(rgbAt(hidden, 40, 306), rgb(kPanelFace));
    // A point just above the panel's bottom edge: the panel must not shrink when the bar no longer
    // takes up room.
    EXPECT_EQ(rgbAt(hidden, 341, 332), rgb(kPanelFace));
    // Rows 0 to 284 end above the bar's top at 290, so nothing in them may change.
    EXPECT_EQ(hidden.copy(0, 0, 683, 285), before.copy(0, 0, 683, 285));
}

// Tapping the cross closes the window; the event loop returns and the
// process ends the way main ends it.
TEST(CloseButtonDeathTest, TapEndsTheRunWithStatusZero)
{
    // The child process starts the test program afresh instead of continuing from a fork, which
    // matters once the toolkit is running in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child. The click is queued and only fires once exec() is running;
    // status 0 is reached only if the loop returns, while a loop that keeps running ends with 3
    // after 30 seconds.
    EXPECT_EXIT(
        {
            BuiltWindow built = showLoaderWindow();
            auto* button = built.owner->findChild<Button*>(QStringLiteral("closeButton"));
            QTimer::singleShot(0, button, &QAbstractButton::click);
            // Only a guard against hanging: a loop still running fails.
            QTimer::singleShot(30000, [] { platform::exitProcess(3); });
            guiApp().exec();
            platform::exitProcess(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// Scaled down in true colour, the emblem keeps the source's smooth shading;
// scaled as a palette image it is dithered into a few dozen colours.
TEST_F(LoaderWindow, EmblemIsScaledSmoothly)
{
    QImage image = snapshot(window);
    QRect icon = inWindow(named<QWidget>(window, "icon"), window);
    // Holds each colour once. The icon has 28 * 28 = 784 pixels, so smooth shading easily passes
    // 200 different tones, while a few dozen palette colours cannot.
    std::set<QRgb> tones;
    for (int y = icon.top(); y <= icon.bottom(); ++y)
        for (int x = icon.left(); x <= icon.right(); ++x)
            tones.insert(image.pixel(x, y));
    EXPECT_GT(tones.size(), 200u);
}

} // namespace
