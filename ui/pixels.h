// Qt places widgets on whole pixels while the window's geometry is given in
// fractional units. Every layout rounds its own results the same way: x, y,
// width and height each to the nearest whole pixel, relative to the
// whole-pixel rectangle Qt gave it. Errors therefore never pile up by more
// than half a pixel per level of nesting.
#pragma once

#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

inline QRect wholePixels(const QRectF& rect)
{
    return {qRound(rect.x()), qRound(rect.y()), qRound(rect.width()), qRound(rect.height())};
}

inline QSize wholePixels(const QSizeF& size)
{
    return {qRound(size.width()), qRound(size.height())};
}
