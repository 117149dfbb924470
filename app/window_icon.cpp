#include "app/window_icon.h"

#include <QPixmap>

#include "assets/icon_resource.h"

QIcon windowIcon()
{
    const StaticResource& resource = iconResource();
    QPixmap pixmap;
    pixmap.loadFromData(resource.content.data(), static_cast<uint>(resource.content.size()));
    return QIcon(pixmap);
}
