// A plain filled rectangle with optionally rounded corners: the window's
// background and the central panel's face.
#pragma once

#include <QColor>
#include <QWidget>

class FilledRectangle final : public QWidget {
    Q_OBJECT
public:
    explicit FilledRectangle(QColor fill, float cornerRadius = 0, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    float cornerRadius_;
};
