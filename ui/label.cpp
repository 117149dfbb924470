/*
 * Gives a label its font and colour on the first polish event, after the base class has handled
 * it; a flag makes later polish events pass without effect.
 */
#include "ui/label.h"

#include <QEvent>

#include "ui/theme.h"

Label::Label(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QColor importanceColour(Importance importance)
{
    const Theme& t = theme();
    switch (importance) {
    case Importance::Medium:
        return t.foreground;
    case Importance::High:
        return t.primary;
    case Importance::Low:
        return t.disabled;
    case Importance::Danger:
        return t.error;
    case Importance::Warning:
        return t.warning;
    case Importance::Success:
        return t.success;
    }
    // Reached only by a value outside the enumeration.
    return t.foreground;
}

bool Label::event(QEvent* event)
{
    const bool handled = QLabel::event(event);
    if (event->type() == QEvent::Polish && !lookTaken_)
        takeLook();
    return handled;
}

void Label::takeLook()
{
    lookTaken_ = true;
    QColor colour = importanceColour(importance);
    // The colour of its own counts only together with a text size of its own.
    if (TextSize != 0) {
        setFont(textFont(TextSize));
        colour = TextColor.value_or(colour);
    }
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, colour);
    setPalette(palette);
}
