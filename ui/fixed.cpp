/*
 * Turns a fixed rectangle into the place of the layout's items, rounded to whole pixels.
 */
#include "ui/fixed.h"

#include "ui/pixels.h"
#include "ui/theme.h"

QRectF fixedChildRect(const Fixed& fixed, QSizeF container, float padding)
{
    // With padding 4, a 500 x 300 container gives 500 x 304; x and y still apply.
    const bool fill = fixed.width == 0 && fixed.height == 0;
    const QSizeF size = fill ? QSizeF(container.width(), container.height() + padding)
                             : QSizeF(fixed.width, fixed.height);
    return {QPointF(fixed.x, fixed.y), size};
}

QSizeF fixedMinSize(const Fixed& fixed)
{
    return {fixed.width, fixed.height};
}

FixedLayout::FixedLayout(Fixed fixed) : fixed_(fixed) {}

QSize FixedLayout::sizeHint() const
{
    return minimumSize();
}

QSize FixedLayout::minimumSize() const
{
    return wholePixels(fixedMinSize(fixed_));
}

QRect FixedLayout::itemRect(const QRect& area) const
{
    // The padding is read at every layout, so a new theme applies at once.
    const QRectF child = fixedChildRect(fixed_, QSizeF(area.size()), theme().padding);
    // Rounded before the shift, so the area's own offset cannot change the rounding.
    return wholePixels(child).translated(area.topLeft());
}
