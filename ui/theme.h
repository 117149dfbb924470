// The loader's own dark theme: the window looks the same whatever the
// system prefers.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>

class QApplication;

struct Theme {
    QColor background{23, 23, 23};
    QColor foreground{243, 243, 243};
    QColor primary{41, 111, 246};
    QColor onPrimary{255, 255, 255};
    QColor pressed{255, 255, 255, 102};
    QColor disabled{255, 255, 255, 66};
    QColor error{244, 67, 54};
    QColor warning{255, 152, 0};
    QColor success{67, 160, 71};
    float textSize = 14;
    float padding = 4;
    float innerPadding = 8;
    float inputRadius = 5;
};

// The theme in force. Layouts and widgets read it whenever they lay out or
// draw, so a replaced theme shows at the next layout and paint.
const Theme& theme();
void setTheme(const Theme& replacement);

// The application's font at a text size of the theme's units, which are
// pixels.
QFont textFont(float size);

// The theme's icon of that name ("error").
QIcon themeIcon(const char* name);

void applyDarkTheme(QApplication& app);
