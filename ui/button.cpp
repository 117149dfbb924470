/*
 * A click starts the animation and pointer events move the hover mark; both lead to update(), so
 * all drawing happens in the paint handler. It works from the state it finds at that moment: the
 * hover mark, the transparency taken at polish and the animation's current value.
 */
#include "ui/button.h"

#include <QEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVariantAnimation>

#include "ui/theme.h"

namespace {
constexpr int kTapHighlightMs = 300;
} // namespace

Button::Button(const QString& text, QWidget* parent)
    : QPushButton(text, parent), tapHighlight_(new QVariantAnimation(this))
{
    tapHighlight_->setObjectName(QStringLiteral("tapHighlight"));
    tapHighlight_->setStartValue(0.0);
    tapHighlight_->setEndValue(1.0);
    tapHighlight_->setDuration(kTapHighlightMs);
    // The empty overload picks update() without arguments, so the animated value is dropped here
    // and read back when painting.
    connect(tapHighlight_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    // By now the animation is stopped, so this repaint draws no highlight.
    connect(tapHighlight_, &QVariantAnimation::finished, this, qOverload<>(&QWidget::update));
    // Connected first, so the highlight starts before any tap handler runs.
    connect(this, &QAbstractButton::clicked, tapHighlight_, [this] { tapHighlight_->start(); });
}

bool Button::event(QEvent* event)
{
    // Painting reads only this copy, so writing Transparent after the polish changes nothing on
    // screen.
    if (event->type() == QEvent::Polish)
        transparent_ = Transparent;
    return QPushButton::event(event);
}

void Button::enterEvent(QEnterEvent* event)
{
    // Calling an empty function would throw. During the call isHovered() still gives the old
    // answer.
    if (OnMouseEntered)
        OnMouseEntered();
    setHovered(true);
    QPushButton::enterEvent(event);
}

void Button::leaveEvent(QEvent* event)
{
    if (OnMouseExited)
        OnMouseExited();
    setHovered(false);
    QPushButton::leaveEvent(event);
}

void Button::setHovered(bool hovered)
{
    hovered_ = hovered;
    update();
}

// Back to front: background (unless transparent), tap highlight, text and
// icon.
void Button::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Overrides the hover state the option took from Qt, so the drawing agrees with isHovered().
    option.state.setFlag(QStyle::State_MouseOver, hovered_);
    if (!transparent_)
        painter.drawControl(QStyle::CE_PushButtonBevel, option);
    paintTapHighlight(painter);
    painter.drawControl(QStyle::CE_PushButtonLabel, option);
}

// A pressed-colour rectangle that widens from the centre to the full width
// while it fades out.
void Button::paintTapHighlight(QPainter& painter) const
{
    if (tapHighlight_->state() == QAbstractAnimation::Stopped)
        return;
    // At progress 0.25 a button 200 wide gets a band 50 wide starting at x = 75, with three
    // quarters of the pressed colour's alpha.
    const qreal progress = tapHighlight_->currentValue().toReal();
    QColor colour = theme().pressed;
    colour.setAlphaF(colour.alphaF() * (1 - progress));
    const qreal width = this->width() * progress;
    const qreal radius = theme().inputRadius;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF((this->width() - width) / 2, 0, width, height()), radius, radius);
    painter.restore();
}
