#include "app/window_icon.h"

#include <QIconEngine>
#include <algorithm>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <map>

#include "assets/icon_resource.h"
#include "ui/downscale.h"

namespace {

// Made when the window system first asks for it, which is when the window
// is shown, not before: decoding the 1500-pixel image is the dearest part
// of building the window. The full-size image is not kept.
class EmblemIconEngine final : public QIconEngine {
public:
    QIconEngine* clone() const override { return new EmblemIconEngine; } // Qt owns it

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = std::max(1, std::min({size.width(), size.height(), kLargest}));
        auto found = made_.find(side);
        if (found == made_.end())
            found = made_.emplace(side, QPixmap::fromImage(downscaled(largest(), QSize(side, side)))).first;
        return found->second;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {kLargest, kLargest}};
    }

private:
    static constexpr int kLargest = 256;

    const QImage& largest()
    {
        if (largest_.isNull()) {
            const StaticResource& resource = iconResource();
            QImage image;
            image.loadFromData(resource.content.data(), static_cast<int>(resource.content.size()), "PNG");
            largest_ = downscaled(image, QSize(kLargest, kLargest));
        }
        return largest_;
    }

    QImage largest_;
    std::map<int, QPixmap> made_;
};

} // namespace

QIcon windowIcon()
{
    return QIcon(new EmblemIconEngine); // the icon owns its engine
}
