// The fixed layout: every child on one rectangle given relative to the
// container's top-left corner, so the window's elements sit at absolute
// coordinates.
#pragma once

#include <QRectF>
#include <QSizeF>

#include "ui/overlay_layout.h"

// Width and height both exactly 0 is the fill form: the children take the
// container's width and its height plus the theme padding.
struct Fixed {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// The children's rectangle in a container of that size.
QRectF fixedChildRect(const Fixed& fixed, QSizeF container, float padding);

// What the container asks of its parent: its width and height alone; the
// offset is not added, so a fill-form cell asks for nothing.
QSizeF fixedMinSize(const Fixed& fixed);

class FixedLayout final : public OverlayLayout {
public:
    explicit FixedLayout(Fixed fixed);

    QSize sizeHint() const override;
    QSize minimumSize() const override;

protected:
    QRect itemRect(const QRect& area) const override;

private:
    Fixed fixed_;
};
