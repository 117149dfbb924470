/*
 * Strips a scroll area of its frame, bars and backgrounds, and refuses the wheel.
 */
#include "ui/scroll_container.h"

#include <QWheelEvent>

ScrollContainer::ScrollContainer(QWidget* content, QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setWidget(content);
    // Set after setWidget, which turns it on.
    content->setAutoFillBackground(false);
}

void ScrollContainer::wheelEvent(QWheelEvent* event)
{
    // Ignoring the event lets Qt offer it to the parent widget.
    event->ignore();
}
