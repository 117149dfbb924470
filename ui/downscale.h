// Scaling a picture far larger than it is shown (the 1500-pixel emblem at
// 28 pixels, or in the window icon's sizes), smoothly and in true colour.
#pragma once

#include <QImage>
#include <QSize>

// The image at exactly that size. A palette image is never scaled in its
// palette (that dithers it into a few dozen colours). Most of the way is a
// box filter by a whole factor, one cheap pass over the source; Qt's smooth
// scaling then takes the last step, less than a halving, from a small image. Scaling the whole
// source smoothly costs tens of milliseconds before the first frame.
QImage downscaled(const QImage& source, QSize size);
