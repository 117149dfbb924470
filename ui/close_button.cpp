/*
 * Makes a button and an image as siblings and puts both in one cell, where they share a rectangle.
 * The button's hover callbacks swap the picture, and its click closes the window.
 */
#include "ui/close_button.h"

namespace {
constexpr Fixed kCloseCell{508, 10, 28, 28};
// Only their first size: the cell draws both crosses at 28 x 28.
constexpr float kDecodedSize = 36;
} // namespace

CloseButton newCloseButton(QWidget* window, QWidget* parent)
{
    CloseButton close;
    close.button = new Button(QString(), parent); // owned by the parent
    close.button->setObjectName(QStringLiteral("closeButton"));
    close.button->Transparent = true;
    QObject::connect(close.button, &QAbstractButton::clicked, window, &QWidget::close);

    // Both pictures are decoded here, so hovering only swaps pointers.
    std::shared_ptr<ImageObject> rest = getImage("runtime/buttons/close.png", kDecodedSize, kDecodedSize);
    std::shared_ptr<ImageObject> hover = getImage("runtime/buttons/close_hover.png", kDecodedSize, kDecodedSize);
    close.image = NewImageRenderer(rest, parent);
    close.image->setObjectName(QStringLiteral("closeImage"));
    // The callbacks share ownership of the pictures but hold the renderer by plain pointer, so it
    // must outlive any hover event.
    close.button->OnMouseEntered = [image = close.image, hover] { image->updateImage(hover); };
    close.button->OnMouseExited = [image = close.image, rest] { image->updateImage(rest); };

    close.cell = std::make_unique<FixedLayout>(kCloseCell);
    close.cell->addWidget(close.button);
    close.cell->addWidget(close.image);
    return close;
}
