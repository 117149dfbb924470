// Images from the runtime set, decoded for the window.
#pragma once

#include <QImage>
#include <QSizeF>
#include <memory>
#include <string>

// A decoded image and the size it is drawn at (stretched to fill it).
struct ImageObject {
    QImage image;
    QSizeF size;
};

// Decodes the embedded image at path; failures are fatal.
std::unique_ptr<ImageObject> getImage(const std::string& path, float width, float height);
