// A label with a text size and colour of its own. Both are taken once,
// when the label is first polished (before it is first shown), and kept
// for its whole life: later text changes keep them, later changes of the
// fields have no effect.
#pragma once

#include <QColor>
#include <QLabel>
#include <optional>

// Selects the theme colour of an ordinary label's text.
enum class Importance { Medium, High, Low, Danger, Warning, Success };

class Label final : public QLabel {
    Q_OBJECT
public:
    explicit Label(const QString& text = {}, QWidget* parent = nullptr);

    Importance importance = Importance::Medium;
    // 0: the theme's text size, and TextColor is not used either, as for
    // an ordinary label.
    float TextSize = 0;
    // Absent: the colour the importance selects.
    std::optional<QColor> TextColor;

protected:
    bool event(QEvent* event) override;

private:
    void takeLook();
    bool lookTaken_ = false;
};

// The theme colour for text of that importance.
QColor importanceColour(Importance importance);
