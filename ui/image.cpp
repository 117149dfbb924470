#include "ui/image.h"

#include "app/log.h"
#include "assets/embedded.h"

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
    return object;
}
