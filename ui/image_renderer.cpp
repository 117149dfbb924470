#include "ui/image_renderer.h"

#include <QPainter>

ImageRenderer::ImageRenderer(std::shared_ptr<ImageObject> image, QWidget* parent)
    : QWidget(parent), img_(std::move(image))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

ImageRenderer* NewImageRenderer(std::shared_ptr<ImageObject> image, QWidget* parent)
{
    auto* renderer = new ImageRenderer(std::move(image), parent); // owned by the parent
    renderer->update();
    return renderer;
}

void ImageRenderer::updateImage(std::shared_ptr<ImageObject> image)
{
    img_ = std::move(image);
    img_->size = QSizeF(size());
    update();
}

QSize ImageRenderer::sizeHint() const
{
    return img_->size.toSize();
}

void ImageRenderer::resizeEvent(QResizeEvent*)
{
    img_->size = QSizeF(size());
}

void ImageRenderer::paintEvent(QPaintEvent*)
{
    // Scaled smoothly beforehand: the images are far larger than drawn, and
    // sampling them while painting would lose the thin strokes.
    const qreal ratio = devicePixelRatioF();
    QImage scaled = img_->image.scaled((img_->size * ratio).toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), scaled);
}
