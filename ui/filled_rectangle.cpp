/*
 * Fills its whole area with one colour and no outline; a radius of zero or less takes the plain
 * path, whose straight edges need no antialiasing.
 */
#include "ui/filled_rectangle.h"

#include <QPainter>

FilledRectangle::FilledRectangle(QColor fill, float cornerRadius, QWidget* parent)
    : QWidget(parent), fill_(fill), cornerRadius_(cornerRadius)
{
}

void FilledRectangle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    if (cornerRadius_ <= 0) {
        painter.drawRect(rect());
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
}
