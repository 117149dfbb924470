// The loader's embedded files come from a source generated per executable;
// the fuzz targets embed nothing (no configuration, no pinned key).
#include "assets/embedded.h"

std::span<const EmbeddedFile> embeddedFiles()
{
    return {};
}
