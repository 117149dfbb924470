/*
 * Keeps an ordered list of items it owns and gives them all the rectangle a subclass computes in
 * itemRect().
 */
#include "ui/overlay_layout.h"

#include <QWidget>

OverlayLayout::OverlayLayout()
{
    setContentsMargins(0, 0, 0, 0);
}

OverlayLayout::~OverlayLayout()
{
    // The list holds plain pointers, so the items must be deleted here; a widget item's widget is
    // not deleted with it.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void OverlayLayout::addLayout(QLayout* layout)
{
    addChildLayout(layout);
    addItem(layout);
}

void OverlayLayout::addItem(QLayoutItem* item)
{
    items_.append(item);
    invalidate();
}

QLayoutItem* OverlayLayout::itemAt(int index) const
{
    // Gives null for an index out of range, which is how Qt's walk over a layout finds the end.
    return items_.value(index);
}

QLayoutItem* OverlayLayout::takeAt(int index)
{
    if (index < 0 || index >= items_.size())
        return nullptr;
    return items_.takeAt(index);
}

int OverlayLayout::count() const
{
    return int(items_.size());
}

Qt::Orientations OverlayLayout::expandingDirections() const
{
    return {};
}

void OverlayLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    const QRect target = itemRect(rect);
    for (QLayoutItem* item : items_) {
        // Straight to the widget: the children's own size limits and
        // visibility play no part, hidden children are placed too.
        if (QWidget* widget = item->widget())
            widget->setGeometry(target);
        else
            item->setGeometry(target);
    }
}
