// A widget that shows one swappable image, stretched to the widget's size.
// It takes no pointer input: hovering and taps reach the widget beneath.
#pragma once

#include <QWidget>
#include <memory>

#include "ui/image.h"

class ImageRenderer final : public QWidget {
    Q_OBJECT
public:
    explicit ImageRenderer(std::shared_ptr<ImageObject> image, QWidget* parent = nullptr);

    // Shows that image from now on, at the widget's size.
    void updateImage(std::shared_ptr<ImageObject> image);
    // The one image drawn.
    const std::shared_ptr<ImageObject>& image() const { return img_; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<ImageObject> img_;
    QImage scaled_; // img_ at the drawn size
};

ImageRenderer* NewImageRenderer(std::shared_ptr<ImageObject> image, QWidget* parent);
