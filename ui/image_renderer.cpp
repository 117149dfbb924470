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
    scaled_ = QImage();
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
    // Scaled smoothly beforehand, once per size: the images are far larger
    // than drawn, and sampling them while painting would lose the thin
    // strokes. A palette image is scaled in true colour, or the result is
    // dithered back into a handful of colours.
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (img_->size * ratio).toSize();
    if (scaled_.size() != pixels || scaled_.devicePixelRatio() != ratio) {
        const QImage& source = img_->image;
        scaled_ = (source.format() == QImage::Format_Indexed8 || source.format() == QImage::Format_Mono
                       ? source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                       : source)
                      .scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaled_.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), scaled_);
}
