#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <thread>

#include "app/qt_status_panel.h"

namespace {

// Notes the status line before each change that reaches the window.
class Recorder final : public QObject {
public:
    explicit Recorder(QLabel* status) : status_(status) {}
    std::vector<int> seen;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall && !status_->text().isEmpty())
            seen.push_back(status_->text().toInt());
        return false;
    }

private:
    QLabel* status_;
};

QApplication& application()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

TEST(QtStatusPanel, ChangesFromAnotherThreadArriveInOrder)
{
    QApplication& app = application();
    QWidget window;
    auto* heading = new QLabel(&window);
    auto* message = new QLabel(&window);
    auto* status = new QLabel(&window);
    auto* bar = new ProgressBar(&window);
    QtStatusPanel panel(&window, heading, message, status, bar);

    constexpr int kUpdates = 2000;
    std::atomic<bool> finished = false;
    std::thread writer([&] {
        panel.resetBar(kUpdates);
        for (int i = 1; i <= kUpdates; ++i) {
            panel.setText(PanelLabel::Status, std::to_string(i));
            panel.advanceBar(1);
        }
        panel.setText(PanelLabel::Heading, "done");
        panel.hideBar();
        finished = true;
    });

    // Every change arrives as a call event: the status line may only grow.
    Recorder recorder(status);
    window.installEventFilter(&recorder);
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        // The hidden bar is the writer's last change; the heading comes just
        // before it, so its text alone could end the loop one event early.
        if (finished && bar->isHidden())
            app.quit();
    });
    sampler.start(0);
    window.show();
    app.exec();
    writer.join();

    EXPECT_EQ(heading->text(), QLatin1String("done"));
    EXPECT_EQ(status->text(), QString::number(kUpdates));
    EXPECT_DOUBLE_EQ(bar->value(), kUpdates);
    EXPECT_DOUBLE_EQ(bar->maximum(), kUpdates);
    EXPECT_TRUE(bar->isHidden());
    EXPECT_TRUE(std::is_sorted(recorder.seen.begin(), recorder.seen.end()));
    EXPECT_GT(recorder.seen.size(), static_cast<std::size_t>(kUpdates));
}

} // namespace
