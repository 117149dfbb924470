// A push button that reports the pointer entering and leaving it and that
// can be transparent: no background ever, only the tap highlight, its text
// and its icon.
#pragma once

#include <QPushButton>
#include <functional>

class QVariantAnimation;

class Button final : public QPushButton {
    Q_OBJECT
public:
    explicit Button(const QString& text = {}, QWidget* parent = nullptr);

    // Called before the hover mark changes; may be replaced at any time.
    std::function<void()> OnMouseEntered;
    std::function<void()> OnMouseExited;
    // Taken once, when the button is first polished.
    bool Transparent = false;

    bool isHovered() const { return hovered_; }

protected:
    bool event(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setHovered(bool hovered);
    void paintTapHighlight(QPainter& painter) const;

    bool transparent_ = false;
    bool hovered_ = false;
    QVariantAnimation* tapHighlight_;
};
