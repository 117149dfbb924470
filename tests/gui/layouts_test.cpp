// The fixed and unpad layouts: their arithmetic in the window's fractional
// units, and the whole-pixel placement Qt gets from them.
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include "gui_support.h"
#include "ui/fixed.h"
#include "ui/unpad.h"

namespace {

// The arithmetic is tested first through plain functions that are given the padding, then through
// real Qt containers, where the layouts read it from the theme. LaidOut gives a layout two
// children and forces a pass, so geometry can be read at once without showing a window. Children
// are not stacked beside each other: each gets the same rectangle, worked out from the container.
// The last tests change the theme's padding between passes and nest one layout in another.
constexpr float kPadding = 4;

// Compares with a small tolerance, since values such as 293.76 differ slightly between float and
// double.
void expectRect(const QRectF& actual, const QRectF& expected)
{
    EXPECT_NEAR(actual.x(), expected.x(), 1e-3);
    EXPECT_NEAR(actual.y(), expected.y(), 1e-3);
    EXPECT_NEAR(actual.width(), expected.width(), 1e-3);
    EXPECT_NEAR(actual.height(), expected.height(), 1e-3);
}

TEST(FixedLayout, PlacesChildrenAndAsksForItsOwnSize)
{
    // With width and height both 0 the child takes the container's width, and its height plus the
    // padding: 293.76 + 4 = 297.76. The offset of 90 is not taken off, so the child reaches past
    // the container's bottom. Any other form keeps its own size whatever the container is.
    struct Case {
        const char* what;
        Fixed fixed;
        QSizeF container;
        QRectF child;
        QSizeF minimum;
    } cases[] = {
        {"close cell", {508, 10, 28, 28}, {683, 28}, {508, 10, 28, 28}, {28, 28}},
        {"same in a small container", {508, 10, 28, 28}, {5, 5}, {508, 10, 28, 28}, {28, 28}},
        {"fill form", {0, 90, 0, 0}, {663, 293.76}, {0, 90, 663, 297.76}, {0, 0}},
        {"offset not in the minimum", {15, 250, 633, 32}, {663, 293.76}, {15, 250, 633, 32}, {633, 32}},
        {"only the all-zero form fills", {0, 8, 0, 28}, {100, 28}, {0, 8, 0, 28}, {0, 28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRect(fixedChildRect(c.fixed, c.container, kPadding), c.child);
        EXPECT_EQ(fixedMinSize(c.fixed), c.minimum);
    }
}

TEST(UnpadLayout, ReachesPastTheTopAndBottomPadding)
{
    // Each side that is set adds one padding to the height, and top also moves the child up by it:
    // 345.6 + 4 = 349.6 for one side, 345.6 + 8 = 353.6 for both.
    struct Case {
        const char* what;
        Unpad unpad;
        QRectF child;
    } cases[] = {
        {"top", {.top = true}, {0, -4, 683, 349.6}},
        {"top and bottom", {.top = true, .bottom = true}, {0, -4, 683, 353.6}},
        {"bottom", {.bottom = true}, {0, 0, 683, 349.6}},
        {"neither", {}, {0, 0, 683, 345.6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRect(unpadChildRect(c.unpad, {683, 345.6}, kPadding), c.child);
        EXPECT_EQ(unpadMinSize(), QSizeF(100, 100));
    }
}

// A container laid out by the layout, with two children, the second hidden:
// every child is placed, visible or not.
struct LaidOut {
    QApplication& app = guiApp();
    QWidget container;
    QLabel* first = new QLabel(&container); // owned by the container
    QLabel* second = new QLabel(&container);

    LaidOut(std::unique_ptr<QLayout> layout, QSize size)
    {
        layout->addWidget(first);
        layout->addWidget(second);
        second->hide();
        // setLayout makes the container the owner, so the unique_ptr has to let go or the layout
        // would be deleted twice.
        container.setLayout(layout.release());
        container.resize(size);
        relayout();
    }
    // activate() does nothing for a layout that is already up to date, so invalidate() has to come
    // first. The pass then runs at once instead of waiting for a posted event.
    void relayout()
    {
        container.layout()->invalidate();
        container.layout()->activate();
    }
};

TEST(FixedLayout, RoundsToWholePixelsInsideQtContainers)
{
    // 11.84 rounds to 12 and 293.76 to 294; the fill form then works from the whole 294 and gives
    // 294 + 4 = 298.
    struct Case {
        const char* what;
        Fixed fixed;
        QSize container;
        QRect child;
        QSize minimum;
    } cases[] = {
        {"close cell", {508, 10, 28, 28}, {683, 28}, {508, 10, 28, 28}, {28, 28}},
        {"central panel", {10, 11.840004f, 663, 293.76f}, {683, 294}, {10, 12, 663, 294}, {663, 294}},
        {"fill form", {0, 90, 0, 0}, {663, 294}, {0, 90, 663, 298}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LaidOut laidOut(std::make_unique<FixedLayout>(c.fixed), c.container);
        EXPECT_EQ(laidOut.first->geometry(), c.child);
        EXPECT_EQ(laidOut.second->geometry(), c.child);
        EXPECT_EQ(laidOut.container.layout()->minimumSize(), c.minimum);
    }
}

TEST(UnpadLayout, CoversTheWholeWindowInsideQtContainers)
{
    LaidOut laidOut(std::make_unique<UnpadLayout>(Unpad{.top = true, .bottom = true}), {683, 346});
    // Both sides set: 346 + 2 * 4 = 354, starting 4 above the container.
    EXPECT_EQ(laidOut.first->geometry(), QRect(0, -4, 683, 354));
    EXPECT_EQ(laidOut.second->geometry(), QRect(0, -4, 683, 354));
    EXPECT_EQ(laidOut.container.layout()->minimumSize(), QSize(100, 100));
}

TEST(Layouts, ReadThePaddingAtEveryLayout)
{
    LaidOut fill(std::make_unique<FixedLayout>(Fixed{0, 90, 0, 0}), {663, 294});
    LaidOut unpadded(std::make_unique<UnpadLayout>(Unpad{.top = true}), {683, 346});
    Theme wider = theme();
    wider.padding = 6;
    // Both layouts were made and laid out with the old padding. The containers keep their size, so
    // new geometry can only come from reading the theme again: 294 + 6 = 300 and 346 + 6 = 352.
    ThemeOverride override(wider);
    fill.relayout();
    unpadded.relayout();
    EXPECT_EQ(fill.first->geometry(), QRect(0, 90, 663, 300));
    EXPECT_EQ(unpadded.first->geometry(), QRect(0, -6, 683, 352));
}

TEST(Layouts, NestedCellsAddUpAndEmptyOnesAreHarmless)
{
    guiApp();
    QWidget container;
    auto* label = new QLabel(&container); // owned by the container
    auto panel = std::make_unique<FixedLayout>(Fixed{10, 11.840004f, 663, 293.76f});
    auto cell = std::make_unique<FixedLayout>(Fixed{0, 90, 0, 0});
    cell->addWidget(label);
    panel->addLayout(cell.release());
    // A layout without any widget beside the filled cell; it must neither fail nor disturb its
    // neighbour.
    panel->addLayout(std::make_unique<UnpadLayout>(Unpad{.top = true}).release());
    container.setLayout(panel.release());
    container.resize(683, 346);
    container.layout()->activate();
    // The offsets add up to 11.84 + 90 = 101.84, rounded to 102, and the height is the panel's
    // plus the padding, 297.76, rounded to 298.
    EXPECT_EQ(label->geometry(), QRect(10, 102, 663, 298));
}

} // namespace
