// The widget extensions: labels that keep their own size and colour,
// the coloured progress bar, the hover-reporting transparent button and the
// image renderer, each rendered offscreen and checked by its pixels.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QVariantAnimation>
#include <optional>

#include "gui_support.h"
#include "ui/button.h"
#include "ui/filled_rectangle.h"
#include "ui/image_renderer.h"
#include "ui/label.h"
#include "ui/progress_bar.h"

namespace {

// Each test shows one widget by itself, grabs it with snapshot() and compares its pixels or state
// with what its settings should give. shownLabel, shownBar and ButtonOnSurface set the public
// fields before show(), because the label and button tests change those fields afterwards to prove
// that a late change has no effect. snapshot() handles pending events before it grabs, so a test
// can change a widget and look at it on the next line without running an event loop.
const QColor kGrey{128, 128, 128};
const QColor kBarBackground{16, 15, 27};
const QColor kBarFill{77, 83, 255};
const QColor kBehind{60, 60, 60};

// The label has no parent, so it is a window of its own and the caller owns it. Size 0 and an
// empty colour stand for unset.
std::unique_ptr<Label> shownLabel(float size, std::optional<QColor> colour, Importance importance = Importance::Medium)
{
    // The first call applies the theme, so it has to come before the widget is made and before a
    // test reads theme().
    guiApp();
    auto label = std::make_unique<Label>(QStringLiteral("HHHH"));
    label->importance = importance;
    label->TextSize = size;
    label->TextColor = colour;
    label->resize(120, 40);
    label->show();
    return label;
}

// Gives back the background colour itself when no glyph is drawn, so a blank label cannot pass for
// a drawn one.
QColor labelInk(QWidget* label)
{
    return strongestInk(snapshot(label), label->rect(), theme().background);
}

TEST(Label, KeepsItsSizeAndColourThroughTextChanges)
{
    std::unique_ptr<Label> label = shownLabel(12, kGrey);
    for (int i = 0; i < 50; ++i)
        label->setText(QString::number(i));
    // From here on the fields change after show(): neither the 20 nor the red may reach the
    // drawing.
    label->TextSize = 20;
    label->TextColor = QColor(Qt::red);
    // Back to the text of the untouched label, so that the two images can be compared pixel for
    // pixel.
    label->setText(QStringLiteral("HHHH"));
    EXPECT_EQ(label->font().pixelSize(), 12);

    // Drawn exactly like a label that was never touched after showing.
    std::unique_ptr<Label> untouched = shownLabel(12, kGrey);
    EXPECT_EQ(snapshot(label.get()), snapshot(untouched.get()));
    EXPECT_LE(colourDistance(labelInk(label.get()), kGrey), 6) << rgb(labelInk(label.get()));
}

TEST(Label, DrawsInItsOwnColourOrTheImportanceColour)
{
    struct Case {
        const char* what;
        Importance importance;
        float size;
        std::optional<QColor> colour;
        QColor ink;
    } cases[] = {
        {"ordinary", Importance::Medium, 0, std::nullopt, theme().foreground},
        {"importance", Importance::High, 0, std::nullopt, theme().primary},
        {"own colour over importance", Importance::High, 12, kGrey, kGrey},
        {"a colour without a size is not used", Importance::Medium, 0, kGrey, theme().foreground},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Label> label = shownLabel(c.size, c.colour, c.importance);
        QColor ink = labelInk(label.get());
        EXPECT_LE(colourDistance(ink, c.ink), 6) << rgb(ink);
    }
}

// The bar is 200 wide, so at half value the fill ends near x = 100; the probes at x = 10 and x =
// 190 lie well to either side, on the middle row 16.
std::unique_ptr<ProgressBar> shownBar(QColor background, QColor fill)
{
    guiApp();
    auto bar = std::make_unique<ProgressBar>();
    bar->BackgroundColor = background;
    bar->ForegroundColor = fill;
    bar->resize(200, 32);
    bar->show();
    return bar;
}

// Counts exact matches only, as the tolerance defaults to 0; blended edge pixels are left out.
int pixelsOf(const QImage& image, QColor colour)
{
    return pixelsNear(image, image.rect(), colour);
}

TEST(ProgressBar, DrawsBackgroundFillAndWholePercentage)
{
    // The percentage is cut, not rounded: 0.499 gives 49.9 and shows 49%. A value above the
    // maximum, such as 2, is drawn and labelled as a full bar.
    struct Case {
        double value;
        const char* text;
        QColor left;
        QColor right;
    } cases[] = {
        {0, "0%", kBarBackground, kBarBackground},
        {0.5, "50%", kBarFill, kBarBackground},
        {0.499, "49%", kBarFill, kBarBackground},
        {1, "100%", kBarFill, kBarFill},
        {2, "100%", kBarFill, kBarFill},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<ProgressBar> bar = shownBar(kBarBackground, kBarFill);
        bar->setValue(c.value);
        QImage image = snapshot(bar.get());
        EXPECT_EQ(bar->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(rgbAt(image, 10, 16), rgb(c.left));
        EXPECT_EQ(rgbAt(image, 190, 16), rgb(c.right));
        // An empty bar has no fill rectangle, a full one no background.
        if (c.value <= 0) {
            EXPECT_EQ(pixelsOf(image, kBarFill), 0);
        }
        if (c.value >= 1) {
            EXPECT_EQ(pixelsOf(image, kBarBackground), 0);
        }
        // At 50% this rectangle, x 70 to 129, straddles the end of the fill, so the fill counts as
        // ink too; the check works because the text differs from c.right even more than the fill
        // does.
        QColor text = strongestInk(image, QRect(70, 4, 60, 24), c.right);
        EXPECT_LE(colourDistance(text, theme().onPrimary), 40) << rgb(text);
    }
}

TEST(ProgressBar, ShowsZeroPercentUntilFirstSet)
{
    std::unique_ptr<ProgressBar> bar = shownBar(kBarBackground, kBarFill);
    // Setting the maximum must not change the text by itself; afterwards 5 of 10 gives 50%, which
    // shows that the value is divided by the maximum.
    bar->setMaximum(10);
    EXPECT_EQ(bar->text(), QStringLiteral("0%"));
    bar->setValue(5);
    EXPECT_EQ(bar->text(), QStringLiteral("50%"));
}

TEST(ProgressBar, UnsetColoursAreThePrimaryColour)
{
    // Alpha 0 is what marks a colour as unset here, not the black of its other channels.
    std::unique_ptr<ProgressBar> bar = shownBar(QColor(0, 0, 0, 0), QColor(0, 0, 0, 0));
    const QColor primary = theme().primary;
    const QColor behind = theme().background;
    // Blends the primary colour at half its alpha over the window background, in whole numbers.
    // With alpha 255, a channel of 255 over 19 gives 19 + 236 * 127 / 255 = 136.
    auto halfOver = [&](int top, int under) { return under + (top - under) * (primary.alpha() / 2) / 255; };
    QColor expected(halfOver(primary.red(), behind.red()), halfOver(primary.green(), behind.green()),
                    halfOver(primary.blue(), behind.blue()));
    EXPECT_LE(colourDistance(snapshot(bar.get()).pixelColor(10, 16), expected), 2);
    bar->setValue(1);
    EXPECT_EQ(rgbAt(snapshot(bar.get()), 10, 16), rgb(primary));
}

TEST(ProgressBar, FullBarHasNoBackgroundBeneathATranslucentFill)
{
    std::unique_ptr<ProgressBar> bar = shownBar(QColor(0, 0, 255), QColor(255, 0, 0, 128));
    bar->setValue(1);
    QColor full = snapshot(bar.get()).pixelColor(10, 16);
    // The fill lets about half of what lies beneath it through, so a blue background under it
    // would add about 127 of blue. Red comes to at least 128 from the fill alone, hence the limit
    // of 100.
    EXPECT_LE(full.blue(), theme().background.blue()) << rgb(full);
    EXPECT_GT(full.red(), 100) << rgb(full);
}

// A button on a plain surface, so that whatever it draws stands out.
struct ButtonOnSurface {
    // Members are made in this order: the themed application before the widgets, and the surface
    // before the button that takes it as its parent.
    QApplication& app = guiApp();
    FilledRectangle surface{kBehind};
    Button* button = new Button(QString(), &surface); // owned by the surface

    explicit ButtonOnSurface(bool transparent)
    {
        button->Transparent = transparent;
        button->setGeometry(10, 5, 80, 30);
        surface.resize(100, 40);
        surface.show();
    }
    // Grabs the surface and cuts out the button's rectangle, so whatever the button leaves
    // unpainted shows kBehind. Coordinates in the result start at the button's own corner.
    QImage buttonArea() { return snapshot(&surface).copy(button->geometry()); }
    // sendEvent delivers the event before it returns, so the hover state can be checked at once
    // and no real pointer is needed.
    static void sendEnter(QWidget* widget)
    {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(widget, &enter);
    }
    static void sendLeave(QWidget* widget)
    {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leave);
    }
};

TEST(Button, ReportsEnterAndLeaveBeforeTheHoverMarkChanges)
{
    ButtonOnSurface on(true);
    std::vector<std::string> calls;
    // Each callback records the hover mark as it stands during the call: still at rest on
    // entering, still hovered on leaving.
    on.button->OnMouseEntered = [&] { calls.push_back(on.button->isHovered() ? "enter:hovered" : "enter:rest"); };
    on.button->OnMouseExited = [&] { calls.push_back(on.button->isHovered() ? "exit:hovered" : "exit:rest"); };
    ButtonOnSurface::sendEnter(on.button);
    EXPECT_TRUE(on.button->isHovered());
    ButtonOnSurface::sendLeave(on.button);
    EXPECT_FALSE(on.button->isHovered());
    EXPECT_EQ(calls, (std::vector<std::string>{"enter:rest", "exit:hovered"}));

    // Without callbacks it is an ordinary button.
    ButtonOnSurface plain(false);
    ButtonOnSurface::sendEnter(plain.button);
    EXPECT_TRUE(plain.button->isHovered());
}

TEST(Button, TransparentDrawsNothingButTheTapHighlight)
{
    ButtonOnSurface on(true);
    // All 2400 pixels of the button must have exactly the surface's colour.
    auto nothingDrawn = [&] { return pixelsOf(on.buttonArea(), kBehind) == 80 * 30; };
    EXPECT_TRUE(nothingDrawn()) << "at rest";
    ButtonOnSurface::sendEnter(on.button);
    on.button->setFocus();
    EXPECT_TRUE(nothingDrawn()) << "hovered and focused";

    // Halfway through, the highlight is half as wide and half faded.
    on.button->click();
    auto* highlight = on.button->findChild<QVariantAnimation*>(QStringLiteral("tapHighlight"));
    ASSERT_NE(highlight, nullptr);
    // Paused and set to a fixed time, the animation no longer depends on the clock, so the event
    // handling in snapshot() cannot move it on before the grab.
    highlight->pause();
    highlight->setCurrentTime(150);
    QImage halfway = on.buttonArea();
    // Half of the 80 pixels around the centre covers about x 20 to 60: x = 40 is tinted while x =
    // 10 still shows the surface.
    EXPECT_GT(halfway.pixelColor(40, 15).red(), kBehind.red() + 20);
    EXPECT_EQ(rgbAt(halfway, 10, 15), rgb(kBehind));
    highlight->stop();
    EXPECT_TRUE(nothingDrawn()) << "after the highlight";

    // An icon added later is drawn, still without a background.
    QPixmap red(16, 16);
    red.fill(Qt::red);
    on.button->setIcon(QIcon(red));
    QImage withIcon = on.buttonArea();
    EXPECT_GT(pixelsOf(withIcon, Qt::red), 100);
    EXPECT_EQ(rgbAt(withIcon, 2, 2), rgb(kBehind));
}

TEST(Button, OrdinaryDrawsItsBackgroundAndTakesTransparentOnlyBeforeShown)
{
    ButtonOnSurface on(false);
    // The button is already shown, so this must be ignored: it still paints its own background
    // over more than half of its area.
    on.button->Transparent = true;
    EXPECT_LT(pixelsOf(on.buttonArea(), kBehind), 80 * 30 / 2);
}

// The 4 x 4 pixels and the stated size of 36 x 36 both differ from the renderer's 28 x 28, so the
// test can tell which size is drawn.
std::shared_ptr<ImageObject> solidImage(QColor colour)
{
    auto object = std::make_shared<ImageObject>();
    object->image = QImage(4, 4, QImage::Format_ARGB32);
    object->image.fill(colour);
    object->size = QSizeF(36, 36);
    return object;
}

TEST(ImageRenderer, StretchesItsImageAndSwapsIt)
{
    guiApp();
    FilledRectangle surface(kBehind);
    surface.resize(40, 40);
    std::shared_ptr<ImageObject> red = solidImage(Qt::red);
    std::shared_ptr<ImageObject> blue = solidImage(Qt::blue);
    ImageRenderer* renderer = NewImageRenderer(red, &surface);
    renderer->setGeometry(6, 6, 28, 28);
    surface.show();
    EXPECT_TRUE(renderer->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(pixelsOf(snapshot(&surface), Qt::red), 28 * 28);

    renderer->updateImage(blue);
    EXPECT_EQ(renderer->image(), blue);
    // updateImage also writes the renderer's own size into the shared image object, replacing the
    // 36 x 36 it was made with.
    EXPECT_EQ(blue->size, QSizeF(28, 28));
    EXPECT_EQ(pixelsOf(snapshot(&surface), Qt::blue), 28 * 28);
    // Setting the image that is already shown must leave the drawing as it is.
    renderer->updateImage(blue);
    EXPECT_EQ(pixelsOf(snapshot(&surface), Qt::blue), 28 * 28);
}

} // namespace
