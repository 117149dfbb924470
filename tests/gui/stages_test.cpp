// The window through each stage of a run, driven the way the pipeline
// drives it: from another thread, through the queued status panel. Each
// stage is also the source of a screenshot in docs/.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/qt_status_panel.h"
#include "app/status_panel.h"
#include "gui_support.h"
#include "update/download.h"

namespace {

// Each stage gets a new window and a function that brings the panel to that stage from a second
// thread. The functions build on each other, launch through verify through download, so a late
// stage is reached with the texts and the bar that earlier ones left behind. After the join,
// snapshot() lets the queued changes reach the widgets; only then are the labels and pixels read.
const QColor kPanelFace{25, 23, 40};
const QColor kBarBackground{16, 15, 27};
const QColor kBarFill{77, 83, 255};
constexpr std::int64_t kMegabyte = 1048576;
constexpr std::int64_t kTotal = 48 * kMegabyte;

// resetBar sets the maximum that advanceBar then counts towards, so it comes first. 3/8 of 48 MB
// is 18 MB, which fills the bar to 37.5%.
void download(StatusPanel& panel)
{
    enterStage(panel, Stage::Downloading);
    panel.setText(PanelLabel::Status, "0 MB / " + megabytesText(kTotal) + " MB");
    panel.resetBar(static_cast<double>(kTotal));
    const std::int64_t done = kTotal * 3 / 8;
    panel.advanceBar(static_cast<double>(done));
    panel.setText(PanelLabel::Status, progressText(done, megabytesText(kTotal), done, 4.0));
}

void verify(StatusPanel& panel)
{
    download(panel);
    enterStage(panel, Stage::Verifying);
}

void launch(StatusPanel& panel)
{
    verify(panel);
    enterStage(panel, Stage::Launching);
}

// Goes straight from the window's first state to a full bar without entering Downloading, so
// entering the last stage has to hide that bar by itself.
void restartLoader(StatusPanel& panel)
{
    panel.setText(PanelLabel::Status, "0 MB / " + megabytesText(kTotal) + " MB");
    panel.resetBar(static_cast<double>(kTotal));
    panel.advanceBar(static_cast<double>(kTotal));
    enterStage(panel, Stage::RestartingLoader);
}

TEST(Stages, ShowTheirTextsAndTheBarOnlyWhileItCounts)
{
    struct Case {
        const char* name;
        Stage stage;
        std::function<void(StatusPanel&)> drive;
        // Searching has nothing to drive: the window as built must already show its texts and an
        // empty bar.
        QColor barStart; // what the left end of the bar's place shows
    } cases[] = {
        {"searching", Stage::Searching, [](StatusPanel&) {}, kBarBackground},
        {"downloading", Stage::Downloading, download, kBarFill},
        {"verifying", Stage::Verifying, verify, kPanelFace},
        {"launching", Stage::Launching, launch, kPanelFace},
        {"restarting-loader", Stage::RestartingLoader, restartLoader, kPanelFace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltWindow built = showLoaderWindow();
        const WindowWidgets& w = built.widgets;
        QtStatusPanel panel(w.window, w.headingLabel, w.messageLabel, w.statusLabel, w.progressBar);
        std::thread pipeline([&] { c.drive(panel); });
        pipeline.join();
        QImage image = snapshot(built.owner.get());
        saveScreenshot(image, QStringLiteral("window-") + QString::fromLatin1(c.name));

        const StageTexts texts = stageTexts(c.stage);
        EXPECT_EQ(w.headingLabel->text(), QString::fromUtf8(texts.heading));
        EXPECT_EQ(w.messageLabel->text(), QString::fromUtf8(texts.message));
        // The bar covers x 25 to 657 and y 290 to 321, so this point lies near its left end:
        // inside the fill at 37.5%, and on the bare panel once the bar is hidden.
        EXPECT_EQ(rgbAt(image, 40, 306), rgb(c.barStart));
        EXPECT_FALSE(inkBox(image, {12, 130, 659, 26}, kPanelFace).isEmpty()) << "the heading is drawn";
    }
}

} // namespace
