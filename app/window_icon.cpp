#include "app/window_icon.h"

#include <QImage>
#include <QPixmap>

#include "assets/icon_resource.h"
#include "ui/downscale.h"

QIcon windowIcon()
{
    const StaticResource& resource = iconResource();
    QImage image;
    image.loadFromData(resource.content.data(), static_cast<int>(resource.content.size()), "PNG");
    // The sizes window systems ask for: the largest from the full-size
    // image, which is not kept, the others from the largest.
    const QImage largest = downscaled(image, QSize(256, 256));
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(largest));
    for (int size : {128, 64, 48, 32, 24, 16})
        icon.addPixmap(QPixmap::fromImage(downscaled(largest, QSize(size, size))));
    return icon;
}
