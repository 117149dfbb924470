/*
 * Draws a value between two bounds as a filled bar with a percentage. The fill and the text both
 * come from ratio(), so they cannot disagree, and setValue() is the call that asks for a repaint;
 * set the maximum before it.
 */
#include "ui/progress_bar.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/theme.h"

namespace {

bool isUnset(const QColor& colour)
{
    // Transparent black is the mark for unset; any other transparent colour counts as chosen.
    return colour.red() == 0 && colour.green() == 0 && colour.blue() == 0 && colour.alpha() == 0;
}

} // namespace

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent)
{
    // The rounded corners leave pixels unpainted, so Qt must still draw what lies beneath.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void ProgressBar::setValue(double value)
{
    value_ = value;
    updated_ = true;
    update();
}

void ProgressBar::setMaximum(double maximum)
{
    maximum_ = maximum;
}

double ProgressBar::ratio() const
{
    // An empty or reversed range would divide by zero or break clamp's precondition.
    if (maximum_ <= minimum_)
        return 0;
    double clamped = std::clamp(value_, minimum_, maximum_);
    return (clamped - minimum_) / (maximum_ - minimum_);
}

QString ProgressBar::text() const
{
    if (!updated_)
        return QStringLiteral("0%");
    // Rounded down, so 199 of 200 reads 99%, not 100%.
    return QString::number(static_cast<int>(std::floor(ratio() * 100))) + QLatin1Char('%');
}

QSize ProgressBar::minimumSizeHint() const
{
    // Measured for the longest text, so the size does not change as the value grows.
    QFontMetrics metrics(textFont(theme().textSize));
    int pad = static_cast<int>(theme().innerPadding) * 2;
    return {metrics.horizontalAdvance(QStringLiteral("100%")) + pad, metrics.height() + pad};
}

QSize ProgressBar::sizeHint() const
{
    return minimumSizeHint();
}

// Background over the whole bar (not at a full bar), the filled part from
// the left (not at an empty one), the percentage centred over both. The
// colours are read at every paint.
void ProgressBar::paintEvent(QPaintEvent*)
{
    const Theme& t = theme();
    QColor background = BackgroundColor;
    if (isUnset(background)) {
        background = t.primary;
        background.setAlpha(t.primary.alpha() / 2);
    }
    QColor foreground = isUnset(ForegroundColor) ? t.primary : ForegroundColor;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = t.inputRadius;
    const double r = ratio();
    // Exact comparison works here: clamping to a bound makes the ratio exactly 0 or 1.
    if (r != 1.0) {
        painter.setBrush(background);
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }
    if (r != 0.0) {
        painter.setBrush(foreground);
        painter.drawRoundedRect(QRectF(0, 0, width() * r, height()), radius, radius);
    }
    painter.setPen(t.onPrimary);
    painter.setFont(textFont(t.textSize));
    painter.drawText(rect(), Qt::AlignCenter, text());
}
