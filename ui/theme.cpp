/*
 * Holds the one theme of the process and derives fonts, icons and the application's palette from
 * it. Readers get a reference to that single object, so code that asks at each paint or layout
 * follows a replacement. What was copied out of it, such as the palette, keeps the old values
 * until it is applied again.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

namespace {

// Only the GUI thread reads or replaces it.
Theme& current()
{
    static Theme dark;
    return dark;
}

} // namespace

const Theme& theme()
{
    return current();
}

void setTheme(const Theme& replacement)
{
    // Assigns into the same object, so references handed out earlier stay valid and show the new
    // values.
    current() = replacement;
}

namespace {

// A round error badge with an exclamation mark, drawn in the theme's colours.
QIcon errorIcon()
{
    QIcon icon;
    // Drawn afresh at each size instead of scaled. At 32 the stroke is 4 wide and runs from y =
    // 6.4 to 19.2, with the dot starting at 21.76.
    for (int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme().error);
        painter.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
        painter.setBrush(theme().onPrimary);
        const qreal w = size / 8.0;
        painter.drawRoundedRect(QRectF((size - w) / 2, size * 0.2, w, size * 0.4), w / 2, w / 2);
        painter.drawEllipse(QRectF((size - w) / 2, size * 0.68, w, w));
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

QFont textFont(float size)
{
    QFont font = QApplication::font();
    // The size must round to at least 1, as Qt rejects a pixel size of zero.
    font.setPixelSize(qRound(size));
    return font;
}

QIcon themeIcon(const char* name)
{
    if (QString::fromLatin1(name) == QLatin1String("error"))
        return errorIcon();
    // An unknown name gives a null icon, not an error.
    return {};
}

void applyDarkTheme(QApplication& app)
{
    const Theme& t = theme();
    // Comes before the palette, because changing the style can reset the application's palette.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    palette.setColor(QPalette::Window, t.background);
    palette.setColor(QPalette::WindowText, t.foreground);
    palette.setColor(QPalette::Base, t.background.darker(120));
    palette.setColor(QPalette::AlternateBase, t.background);
    palette.setColor(QPalette::Text, t.foreground);
    palette.setColor(QPalette::Button, t.background.lighter(150));
    palette.setColor(QPalette::ButtonText, t.foreground);
    palette.setColor(QPalette::Highlight, t.primary);
    palette.setColor(QPalette::HighlightedText, t.onPrimary);
    palette.setColor(QPalette::ToolTipBase, t.background);
    palette.setColor(QPalette::ToolTipText, t.foreground);
    palette.setColor(QPalette::PlaceholderText, t.disabled);
    // The calls above set a role for every colour group, so the disabled colours must follow them
    // or be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, t.disabled);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, t.disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, t.disabled);
    app.setPalette(palette);
    QFont font = app.font();
    font.setPixelSize(static_cast<int>(t.textSize));
    app.setFont(font);
}
