#include "app/window_icon.h"

#include <QImage>
#include <QPixmap>

#include "assets/icon_resource.h"

QIcon windowIcon()
{
    const StaticResource& resource = iconResource();
    QImage image;
    image.loadFromData(resource.content.data(), static_cast<int>(resource.content.size()), "PNG");
    // Scaled once, smoothly and in true colour, to the sizes window systems
    // ask for; the full-size image is not kept.
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    return icon;
}
