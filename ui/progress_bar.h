// A progress bar over byte counts (doubles, so files past 2 GiB fit), with
// colours of its own for the background and the filled part.
#pragma once

#include <QColor>
#include <QWidget>

class ProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent = nullptr);

    // All-zero colours mean the theme's: primary at half alpha behind,
    // primary for the filled part.
    QColor BackgroundColor{0, 0, 0, 0};
    QColor ForegroundColor{0, 0, 0, 0};

    double minimum() const { return minimum_; }
    double maximum() const { return maximum_; }
    double value() const { return value_; }
    void setValue(double value);
    void setMaximum(double maximum);
    // The fraction drawn, value clamped into the bounds.
    double ratio() const;
    QString text() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double minimum_ = 0;
    double maximum_ = 1;
    double value_ = 0;
    bool updated_ = false;
};
