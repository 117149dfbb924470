/*
 * Checks the images and files built into the program against the source tree and against known
 * pixels. Images are fetched by path and decoded into objects that carry a display size apart from
 * their pixel size, while a path that does not exist ends the process. The tests need a
 * QApplication that was created before they run.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "app/window_icon.h"
#include "assets/embedded.h"
#include "assets/icon_resource.h"
#include "temp_dir.h"
#include "ui/image.h"

namespace {

QApplication& application()
{
    // Nothing is created here; without a running QApplication the cast gives null.
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

TEST(EmbeddedAssets, ImagesDecodeAtTheirObjectSize)
{
    application();
    std::unique_ptr<ImageObject> close = getImage("runtime/buttons/close.png", 36, 36);
    EXPECT_EQ(close->size, QSizeF(36, 36));
    // The object's size is 36 by 36, but the pixels keep the file's own 256 by 256.
    EXPECT_EQ(close->image.size(), QSize(256, 256));
    EXPECT_EQ(close->image.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(close->image.pixelColor(128, 128), QColor(35, 31, 32));
    std::unique_ptr<ImageObject> hover = getImage("runtime/buttons/close_hover.png", 36, 36);
    EXPECT_EQ(hover->image.pixelColor(128, 128), QColor(255, 255, 255));
    // Two calls give two independent objects.
    std::unique_ptr<ImageObject> again = getImage("runtime/buttons/close.png", 36, 36);
    EXPECT_NE(again.get(), close.get());
    // Resizing one object must not reach the other, which a shared cached object would allow.
    again->size = QSizeF(28, 28);
    EXPECT_EQ(close->size, QSizeF(36, 36));
}

TEST(EmbeddedAssets, IconResourceHoldsTheEmblemBytes)
{
    application();
    const StaticResource& icon = iconResource();
    EXPECT_EQ(icon.name, "runtime/favicon.png");
    std::string onDisk = readFile(std::string(MIREVAULT_SOURCE_DIR) + "/assets/runtime/favicon.png");
    EXPECT_EQ(std::string(icon.content.begin(), icon.content.end()), onDisk);
    QIcon window = windowIcon();
    ASSERT_FALSE(window.isNull());
    // The sizes window systems ask for, made once; the 1500-pixel image is not kept.
    const QList<QSize> sizes = window.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(256, 256)));
    EXPECT_FALSE(sizes.contains(QSize(1500, 1500)));
}

TEST(EmbeddedAssetsDeathTest, UnknownPathsAreFatal)
{
    // The call runs in a child process, since it exits. The pattern is matched against its
    // standard error.
    EXPECT_EXIT(getImage("runtime/missing.png", 36, 36), testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open runtime/missing.png: file does not exist\n$");
    EXPECT_EXIT(getEmbedResource("config", "config/other.json"), testing::ExitedWithCode(1), "file does not exist");
}

} // namespace
