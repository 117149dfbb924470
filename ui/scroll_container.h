// A scroll area that never scrolls on its own: no frame, no scroll bars,
// the wheel passes by, and its content is stretched to the visible area.
// The window's content always fits, so scrolling would only shift it.
#pragma once

#include <QScrollArea>

class ScrollContainer final : public QScrollArea {
    Q_OBJECT
public:
    // Takes the content; it shows whatever lies beneath where it is not
    // drawn itself.
    explicit ScrollContainer(QWidget* content, QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};
