// The header's close button: a transparent button with the image of a
// cross drawn over it. The cross is dark at rest and white while the
// pointer is over the button; a tap closes the window.
#pragma once

#include <memory>

#include "ui/button.h"
#include "ui/fixed.h"
#include "ui/image_renderer.h"

struct CloseButton {
    std::unique_ptr<FixedLayout> cell; // the button, then the image over it
    Button* button = nullptr;
    ImageRenderer* image = nullptr;
};

// The button and the image are children of parent; tapping closes window.
CloseButton newCloseButton(QWidget* window, QWidget* parent);
