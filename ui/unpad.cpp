/*
 * Stretches one rectangle by the theme's padding according to the two flags, then moves it to the
 * layout area's origin.
 */
#include "ui/unpad.h"

#include "ui/pixels.h"
#include "ui/theme.h"

QRectF unpadChildRect(const Unpad& unpad, QSizeF container, float padding)
{
    // With both flags, height 200 and padding 4 give top -4 and height 208, so the bottom edge
    // lies at 204.
    const qreal height = container.height() + (unpad.top ? padding : 0) + (unpad.bottom ? padding : 0);
    const qreal top = unpad.top ? -padding : 0;
    return {0, top, container.width(), height};
}

QSizeF unpadMinSize()
{
    return {100, 100};
}

UnpadLayout::UnpadLayout(Unpad unpad) : unpad_(unpad) {}

QSize UnpadLayout::sizeHint() const
{
    return minimumSize();
}

QSize UnpadLayout::minimumSize() const
{
    return wholePixels(unpadMinSize());
}

QRect UnpadLayout::itemRect(const QRect& area) const
{
    // The padding is read at every layout, so a new theme applies at once.
    const QRectF child = unpadChildRect(unpad_, QSizeF(area.size()), theme().padding);
    return wholePixels(child).translated(area.topLeft());
}
