#include "ui/image.h"

#include "app/log.h"
#include "assets/embedded.h"
#include "ui/downscale.h"

namespace {
constexpr qreal kLargestPixelRatio = 4;
} // namespace

std::unique_ptr<ImageObject> getImage(const std::string& path, float width, float height)
{
    std::unique_ptr<std::istream> stream = getEmbedResource("runtime", path);
    std::vector<unsigned char> bytes = readerToBytesBuffer(*stream);
    auto object = std::make_unique<ImageObject>();
    // Named, so Qt uses its own PNG reader instead of loading every image
    // plugin to guess the format: a noticeable part of the start-up.
    if (!object->image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG"))
        fatalf("image: unknown format or broken data in {}", path);
    object->size = QSizeF(width, height);
    // Only what the window can show is kept: an image far larger than drawn
    // (the 1500-pixel emblem drawn at 28) is scaled, smoothly and in true
    // colour, to what a display of four times the density needs.
    const QSize enough = (QSizeF(width, height) * kLargestPixelRatio).toSize();
    if (object->image.width() > 2 * enough.width() && object->image.height() > 2 * enough.height())
        object->image = downscaled(object->image, enough);
    return object;
}
