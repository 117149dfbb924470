// What the window tests share: the themed application, the loader's window
// built the way main builds it, and pixel helpers.
#pragma once

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/window.h"
#include "ui/theme.h"

// The application that the test program's main makes, themed as the
// loader themes its own.
inline QApplication& guiApp()
{
    auto& app = *qobject_cast<QApplication*>(QCoreApplication::instance());
    static const bool themed = (applyDarkTheme(app), true);
    (void)themed;
    return app;
}

// The window with its content, shown and laid out.
struct BuiltWindow {
    std::unique_ptr<QWidget> owner;
    WindowWidgets widgets;
};

inline BuiltWindow showLoaderWindow()
{
    BuiltWindow built;
    built.owner = getWindow(guiApp());
    placeWindow(built.owner.get());
    built.widgets = buildWindowContent(built.owner.get());
    built.owner->show();
    QApplication::processEvents();
    return built;
}

inline QImage snapshot(QWidget* widget)
{
    QApplication::processEvents();
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline std::string rgb(QColor colour)
{
    return std::to_string(colour.red()) + "," + std::to_string(colour.green()) + "," +
           std::to_string(colour.blue());
}

inline std::string rgbAt(const QImage& image, int x, int y)
{
    return rgb(image.pixelColor(x, y));
}

inline int colourDistance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The smallest rectangle of the area that holds every pixel standing out
// from the background; empty when none does.
inline QRect inkBox(const QImage& image, QRect area, QColor background, int tolerance = 24)
{
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (colourDistance(image.pixelColor(x, y), background) > tolerance)
                box = box.united(QRect(x, y, 1, 1));
    return box;
}

// The pixel of the area that stands out most from the background: a
// glyph's fully covered pixel shows the text colour itself.
inline QColor strongestInk(const QImage& image, QRect area, QColor background)
{
    QColor strongest = background;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (colourDistance(image.pixelColor(x, y), background) > colourDistance(strongest, background))
                strongest = image.pixelColor(x, y);
    return strongest;
}

// How many pixels of the area are within the tolerance of the colour.
inline int pixelsNear(const QImage& image, QRect area, QColor colour, int tolerance = 0)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += colourDistance(image.pixelColor(x, y), colour) <= tolerance;
    return count;
}

// Writes the image as NAME.png into the folder that MIREVAULT_SCREENSHOTS
// names, when it names one: docs/render-screenshots uses this.
inline void saveScreenshot(const QImage& image, const QString& name)
{
    const QString folder = qEnvironmentVariable("MIREVAULT_SCREENSHOTS");
    if (!folder.isEmpty()) {
        ASSERT_TRUE(image.save(QDir(folder).filePath(name + QStringLiteral(".png"))));
    }
}

// Replaces the theme for one test and puts the old one back.
class ThemeOverride {
public:
    explicit ThemeOverride(const Theme& replacement) : saved_(theme()) { setTheme(replacement); }
    ~ThemeOverride() { setTheme(saved_); }
    ThemeOverride(const ThemeOverride&) = delete;
    ThemeOverride& operator=(const ThemeOverride&) = delete;

private:
    Theme saved_;
};
