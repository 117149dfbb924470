/*
 * Reduces a picture in two steps: whole blocks of pixels are averaged first, then Qt scales the
 * small result to the exact size. Both sides of the target must be nonzero, because they are
 * divisors.
 */
#include "ui/downscale.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

using Channels = std::array<std::uint32_t, 4>; // premultiplied alpha, red, green, blue

// Averaging needs premultiplied colours: a fully transparent pixel then adds nothing to the red,
// green and blue sums.
Channels channels(QRgb premultiplied)
{
    return {static_cast<std::uint32_t>(qAlpha(premultiplied)), static_cast<std::uint32_t>(qRed(premultiplied)),
            static_cast<std::uint32_t>(qGreen(premultiplied)), static_cast<std::uint32_t>(qBlue(premultiplied))};
}

// Each output pixel the mean of factor x factor source pixels.
QImage boxReduced(const QImage& source, int factor)
{
    // An indexed source is read through a table of converted colours, which spares a full-size
    // true-colour copy.
    const bool indexed = source.format() == QImage::Format_Indexed8;
    const QImage argb = indexed ? QImage() : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Entries beyond the colour table stay zero, so such an index counts as transparent.
    std::vector<Channels> palette(256, Channels{});
    if (indexed) {
        const QList<QRgb> table = source.colorTable();
        for (qsizetype i = 0; i < std::min<qsizetype>(table.size(), 256); ++i)
            palette[static_cast<std::size_t>(i)] = channels(qPremultiply(table[i]));
    }
    // The division drops a remainder: 1500 / 13 gives 115, and the last 5 columns or rows are not
    // read.
    const int width = source.width() / factor;
    const int height = source.height() / factor;
    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    // One row of sums serves each output row in turn. With 255 as the largest channel value, 32
    // bits suffice for factors up to about 4100.
    std::vector<Channels> sums(static_cast<std::size_t>(width));
    const std::uint32_t count = static_cast<std::uint32_t>(factor * factor);
    for (int oy = 0; oy < height; ++oy) {
        std::fill(sums.begin(), sums.end(), Channels{});
        for (int y = oy * factor; y < (oy + 1) * factor; ++y) {
            const uchar* indices = indexed ? source.constScanLine(y) : nullptr;
            const QRgb* pixels = indexed ? nullptr : reinterpret_cast<const QRgb*>(argb.constScanLine(y));
            for (int x = 0; x < width * factor; ++x) {
                const Channels c = indexed ? palette[indices[x]] : channels(pixels[x]);
                Channels& sum = sums[static_cast<std::size_t>(x / factor)];
                for (std::size_t k = 0; k < 4; ++k)
                    sum[k] += c[k];
            }
        }
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(oy));
        for (int ox = 0; ox < width; ++ox) {
            const Channels& s = sums[static_cast<std::size_t>(ox)];
            // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) /
            // 4 = 3.
            auto mean = [&](std::size_t k) { return static_cast<int>((s[k] + count / 2) / count); };
            line[ox] = qRgba(mean(1), mean(2), mean(3), mean(0));
        }
    }
    return out;
}

} // namespace

QImage downscaled(const QImage& source, QSize size)
{
    // The box filter down to less than twice the target; the smooth scaler
    // takes the last, small step.
    const int factor = std::min(source.width() / size.width(), source.height() / size.height());
    // From 1500 to 112 the factor is 13, so Qt only scales 115 to 112. A factor of 0 or 1, as when
    // enlarging, skips the averaging.
    QImage near = factor >= 2 ? boxReduced(source, factor)
                              : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return near.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
