// The error dialog raised from the pipeline thread over the window: what it
// shows, that it blocks the window, and how each way of closing it ends the
// process.
#include <gtest/gtest.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <functional>
#include <thread>

#include "app/error_dialog.h"
#include "app/qt_status_panel.h"
#include "gui_support.h"
#include "platform/platform.h"

namespace {

constexpr const char* kMessage = "No Java path found.";

// Raised the way the pipeline raises it: from its own thread, through the
// queued status panel.
QDialog* raiseFromPipeline(const BuiltWindow& built, const std::string& message = kMessage)
{
    const WindowWidgets& w = built.widgets;
    QtStatusPanel panel(w.window, w.headingLabel, w.messageLabel, w.statusLabel, w.progressBar);
    std::thread pipeline([&] { panel.showErrorDialog(message); });
    pipeline.join();
    QApplication::processEvents();
    return built.owner->findChild<QDialog*>(QStringLiteral("errorDialog"));
}

TEST(ErrorDialog, FramesTheMessageOverTheBlockedWindow)
{
    BuiltWindow built = showLoaderWindow();
    QDialog* dialog = raiseFromPipeline(built);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Mirevault Loader"));
    EXPECT_EQ(dialog->parentWidget(), built.owner.get());
    EXPECT_EQ(dialog->width(), 600);
    EXPECT_EQ(dialog->height(), 300);
    // Nothing behind it can be used: not the close button, not the panel.
    EXPECT_TRUE(dialog->isEnabled());
    EXPECT_FALSE(built.widgets.headingLabel->isEnabled());
    for (QPushButton* button : built.owner->findChildren<QPushButton*>()) { // the close button among them
        if (button->window() == built.owner.get()) {
            EXPECT_FALSE(button->isEnabled());
        }
    }

    auto* text = dialog->findChild<QTextEdit*>(QStringLiteral("text"));
    ASSERT_NE(text, nullptr);
    const QString framed = QStringLiteral("\n\n\nNo Java path found.\n\nPlease send it to Administrations!\n") +
                           QStringLiteral(MIREVAULT_SUPPORT_CONTACT);
    EXPECT_EQ(text->toPlainText(), framed);
    EXPECT_EQ(errorDialogText(QString::fromLatin1(kMessage)), framed);
    EXPECT_TRUE(text->isReadOnly());

    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok);

    // The theme's error badge, and the text centred in its label.
    QImage image = snapshot(dialog);
    saveScreenshot(image, QStringLiteral("error-dialog"));
    auto* icon = dialog->findChild<QLabel*>(QStringLiteral("icon"));
    QRect iconArea(icon->mapTo(dialog, QPoint(0, 0)), icon->size());
    EXPECT_GT(pixelsNear(image, iconArea, theme().error, 2), 48 * 48 / 3);
    QRect textArea(text->mapTo(dialog, QPoint(0, 0)), text->size());
    QRect ink = inkBox(image, textArea, dialog->palette().window().color());
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR(ink.center().x(), textArea.center().x(), 2);
    EXPECT_GT(ink.top(), textArea.top() + 2 * text->fontMetrics().height()) << "three line breaks above";
}

TEST(ErrorDialog, ShowsTheServersWordsAsTheyAreAndGrowsToShowThemAll)
{
    // A reason phrase full of markup and an address far wider than the
    // dialog: the markup is shown, the address wraps, the frame stays whole.
    const std::string url = "https://updates.mirevault.example/" + std::string(400, 'x') + "/Launcher.jar";
    const std::string message = "Error, server returned status code 404 <b>Not</b> <font size=7>Found</font> for '" +
                                url + "' url.";
    BuiltWindow built = showLoaderWindow();
    QDialog* dialog = raiseFromPipeline(built, message);
    ASSERT_NE(dialog, nullptr);
    auto* text = dialog->findChild<QTextEdit*>(QStringLiteral("text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), errorDialogText(QString::fromStdString(message)));
    EXPECT_EQ(dialog->width(), 600);
    EXPECT_GT(dialog->height(), 300);
    EXPECT_LE(dialog->height(), dialog->screen()->availableGeometry().height());
    EXPECT_EQ(text->verticalScrollBar()->maximum(), 0) << "every line of the frame is visible";
    EXPECT_LE(text->document()->idealWidth(), text->viewport()->width() + 1);

    QImage image = snapshot(dialog);
    saveScreenshot(image, QStringLiteral("error-dialog-long"));
    QRect textArea(text->mapTo(dialog, QPoint(0, 0)), text->size());
    QRect ink = inkBox(image, textArea, dialog->palette().window().color());
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_LE(ink.bottom(), textArea.bottom());
    EXPECT_GT(ink.height(), 8 * text->fontMetrics().height()) << "the address wraps over several lines";
}

// Every way of closing the dialog ends the process with status 1; closing
// the window behind it ends the run through the event loop, with 0.
TEST(ErrorDialogDeathTest, ClosingEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Way {
        const char* what;
        std::function<void(QDialog*, QWidget*)> close;
        int status;
    } ways[] = {
        {"OK button", [](QDialog* d, QWidget*) { d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click(); }, 1},
        {"Escape", [](QDialog* d, QWidget*) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(d, &escape);
         }, 1},
        {"close command", [](QDialog* d, QWidget*) { d->close(); }, 1},
        {"window closed behind it", [](QDialog*, QWidget* window) { window->close(); }, 0},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        EXPECT_EXIT(
            {
                BuiltWindow built = showLoaderWindow();
                QDialog* dialog = raiseFromPipeline(built);
                QTimer::singleShot(0, [&] { way.close(dialog, built.owner.get()); });
                // Only a guard against hanging: a loop still running fails.
                QTimer::singleShot(30000, [] { platform::exitProcess(3); });
                guiApp().exec();
                platform::exitProcess(0); // as main does after the event loop
            },
            ::testing::ExitedWithCode(way.status), "");
    }
}

} // namespace
