// The unpad layout: its children reach one theme padding above the
// container's top edge, and one more below its bottom edge when asked, so
// that a layer can cover the strip that padding would leave at the window's
// edge.
#pragma once

#include <QRectF>
#include <QSizeF>

#include "ui/overlay_layout.h"

struct Unpad {
    bool top = false;    // up by one padding, and one padding taller
    bool bottom = false; // one more padding taller
};

// The children's rectangle in a container of that size.
QRectF unpadChildRect(const Unpad& unpad, QSizeF container, float padding);

// Whatever the children and the flags.
QSizeF unpadMinSize();

class UnpadLayout final : public OverlayLayout {
public:
    explicit UnpadLayout(Unpad unpad);

    QSize sizeHint() const override;
    QSize minimumSize() const override;

protected:
    QRect itemRect(const QRect& area) const override;

private:
    Unpad unpad_;
};
