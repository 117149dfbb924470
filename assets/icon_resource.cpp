#include "assets/icon_resource.h"

#include "assets/embedded.h"

const StaticResource& iconResource()
{
    static const StaticResource resource = [] {
        StaticResource filled{"runtime/favicon.png", {}};
        std::unique_ptr<std::istream> stream = getEmbedResource("runtime", filled.name);
        filled.content = readerToBytesBuffer(*stream);
        return filled;
    }();
    return resource;
}

namespace {
// Read at program start, so a broken build fails before anything else.
[[maybe_unused]] const StaticResource& filledAtStart = iconResource();
} // namespace
