// The real window, for bench/run (QT_QPA_PLATFORM=offscreen):
//   bench_gui first-frame              process start to the first frame
//   bench_gui window URL FILE CA_PEM   the event loop's longest wait while
//                                      downloadFile updates the window
//   bench_gui window-idle URL FILE CA_PEM  the same with the updates
//                                      dropped: what the machine alone costs
// MIREVAULT_BENCH_SPAWN_NS, when set, is CLOCK_MONOTONIC in nanoseconds
// just before the caller started this process; times count from there.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/log_file.h"
#include "app/qt_status_panel.h"
#include "app/window.h"
#include "app/window_icon.h"
#include "assets/icon_resource.h"
#include "bench_support.h"
#include "files/self_update.h"
#include "files/work_dir.h"
#include "ui/theme.h"
#include "update/download.h"
#include "update/http_client.h"

namespace {

BenchClock::time_point processStart(BenchClock::time_point fallback)
{
    const char* spawned = std::getenv("MIREVAULT_BENCH_SPAWN_NS");
    if (spawned == nullptr)
        return fallback;
    return BenchClock::time_point(std::chrono::nanoseconds(std::strtoll(spawned, nullptr, 10)));
}

// Notes the first paint of the window, and when that paint pass is over.
class FirstFrame final : public QObject {
public:
    explicit FirstFrame(QWidget* window) : window_(window) {}

    BenchClock::time_point painted;
    BenchClock::time_point done;

protected:
    bool eventFilter(QObject* target, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(target);
        if (event->type() == QEvent::Paint && !seen_ && widget != nullptr && widget->window() == window_) {
            seen_ = true;
            painted = BenchClock::now();
            // Runs once the whole pass has been drawn and flushed.
            QTimer::singleShot(0, this, [this] {
                done = BenchClock::now();
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    QWidget* window_;
    bool seen_ = false;
};

// The steps of main up to the event loop, without starting the pipeline
// (it would go to the shipped configuration's servers).
int firstFrame(int argc, char** argv)
{
    const auto entry = BenchClock::now();
    const auto start = processStart(entry);
    openLog(getWorkDir());
    logLine("Prepare to start:");
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("net.mirevault.loader"));
    doLoaderRestartIfNeeded();
    applyDarkTheme(app);
    const auto appReady = BenchClock::now();

    std::unique_ptr<QWidget> owner = getWindow(app);
    QWidget* window = owner.get();
    window->setWindowIcon(windowIcon());
    placeWindow(window);
    WindowWidgets widgets = buildWindowContent(window);
    QtStatusPanel panel(window, widgets.headingLabel, widgets.messageLabel, widgets.statusLabel,
                        widgets.progressBar);
    FirstFrame frame(window);
    app.installEventFilter(&frame);
    const auto built = BenchClock::now();

    window->show();
    QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(1); });
    int status = app.exec();

    printFigure("to_main_s", secondsBetween(start, entry));
    printFigure("app_ready_s", secondsBetween(start, appReady));
    printFigure("window_built_s", secondsBetween(start, built));
    printFigure("first_paint_s", secondsBetween(start, frame.painted));
    printFigure("first_frame_s", secondsBetween(start, frame.done));
    closeLog();
    return status;
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Passes everything on to the window's panel, unless told to drop the
// updates. It notes the last read, and when the window has taken in the
// change that filled the bar.
class TimedPanel final : public StatusPanel {
public:
    TimedPanel(StatusPanel& inner, QWidget* window, bool forward)
        : inner_(inner), window_(window), forward_(forward)
    {
    }

    void setText(PanelLabel label, const std::string& text) override
    {
        if (forward_)
            inner_.setText(label, text);
    }
    void resetBar(double total) override
    {
        if (forward_)
            inner_.resetBar(total);
        total_ = total;
    }
    void advanceBar(double bytes) override
    {
        if (forward_)
            inner_.advanceBar(bytes);
        lastRead = BenchClock::now();
        ++reads;
        done_ += bytes;
        if (done_ >= total_) // queued behind every change before it
            QMetaObject::invokeMethod(
                window_,
                [this] {
                    shown = BenchClock::now();
                    shownCpu = threadCpuSeconds();
                },
                Qt::QueuedConnection);
    }
    void hideBar() override { inner_.hideBar(); }
    void showErrorDialog(const std::string& message) override
    {
        std::fprintf(stderr, "%s\n", message.c_str());
        inner_.showErrorDialog(message);
    }

    BenchClock::time_point lastRead;
    long reads = 0;
    // Set on the window's thread.
    BenchClock::time_point shown;
    double shownCpu = 0;

private:
    StatusPanel& inner_;
    QWidget* window_;
    bool forward_;
    double total_ = 0;
    double done_ = 0;
};

int windowDuringDownload(int argc, char** argv, const std::string& url, const std::string& file,
                         const std::string& caPath, bool updates)
{
    QApplication app(argc, argv);
    applyDarkTheme(app);
    std::unique_ptr<QWidget> owner = getWindow(app);
    QWidget* window = owner.get();
    placeWindow(window);
    WindowWidgets widgets = buildWindowContent(window);
    QtStatusPanel qtPanel(window, widgets.headingLabel, widgets.messageLabel, widgets.statusLabel,
                          widgets.progressBar);
    TimedPanel panel(qtPanel, window, updates);
    window->show();

    // Every turn of the loop that reaches the timer leaves a tick; a long
    // gap between ticks is time the window could not react. The thread's
    // CPU time tells its own work from waiting for a core.
    struct Tick {
        BenchClock::time_point at;
        double cpu;
    };
    std::vector<Tick> ticks;
    ticks.reserve(1 << 16);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&ticks] { ticks.push_back({BenchClock::now(), threadCpuSeconds()}); });
    tick.start(1);

    BenchClock::time_point started;
    double startCpu = 0;
    std::int64_t written = -1;
    std::thread worker;
    QTimer::singleShot(300, &app, [&] {
        startCpu = threadCpuSeconds();
        worker = std::thread([&] {
            HttpClient client(readWholeFile(caPath));
            RemoteFile remote = headOf(client, url);
            std::string totalText = megabytesText(remote.bytes);
            enterStage(panel, Stage::Downloading);
            panel.setText(PanelLabel::Status, "0 MB / " + totalText + " MB");
            panel.resetBar(static_cast<double>(remote.bytes));
            started = BenchClock::now();
            written = downloadFile(panel, client, url, file, 0, totalText, remote.checksum);
            QMetaObject::invokeMethod(window, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
    });
    app.exec();
    worker.join();
    if (written < 0)
        return 1;

    // From the start of the transfer to the moment the window showed the full bar.
    double maxGap = 0;
    double maxGapBusy = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        double gap = secondsBetween(ticks[i - 1].at, ticks[i].at);
        if (ticks[i].at > started && ticks[i - 1].at < panel.shown && gap > maxGap) {
            maxGap = gap;
            maxGapBusy = ticks[i].cpu - ticks[i - 1].cpu;
        }
    }
    printFigure("max_gap_s", maxGap);
    printFigure("max_gap_busy_s", maxGapBusy);
    printFigure("transfer_s", secondsBetween(started, panel.lastRead));
    printFigure("behind_s", secondsBetween(panel.lastRead, panel.shown));
    printFigure("gui_cpu_s", panel.shownCpu - startCpu);
    printFigure("reads", static_cast<double>(panel.reads));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Qt gets no arguments, as in the loader.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "first-frame" && argc == 2)
        return firstFrame(qtArgc, qtArgv);
    if ((mode == "window" || mode == "window-idle") && argc == 5)
        return windowDuringDownload(qtArgc, qtArgv, argv[2], argv[3], argv[4], mode == "window");
    std::fprintf(stderr, "usage: bench_gui first-frame | window URL FILE CA_PEM | window-idle URL FILE CA_PEM\n");
    return 2;
}
