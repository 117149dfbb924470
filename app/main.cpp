// The loader's life on the main thread: log, hand-over check, theme,
// window, pipeline, event loop.
#include <QApplication>

#include "app/log.h"
#include "app/log_file.h"
#include "app/qt_status_panel.h"
#include "app/window.h"
#include "app/window_icon.h"
#include "files/self_update.h"
#include "files/work_dir.h"
#include "files/work_dir_lock.h"
#include "platform/platform.h"
#include "ui/theme.h"
#include "update/pipeline.h"

namespace {

// Qt's own warnings land in the loader's log.
void forwardQtMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    logLine(message.toStdString());
}

} // namespace

int main(int, char** argv)
{
    platform::prepareProcess();
    openLog(getWorkDir());
    logLine("Prepare to start:");
    logf("  -> Work dir: {}", getWorkDir());
    // Only the self-update hand-over waits for the loader before it; a
    // second start by the player (a double click) leaves at once.
    std::error_code err;
    const std::string running = platform::executablePath(err);
    std::optional<WorkDirLock> workDirLock = lockWorkDir(getWorkDir(), !err && isHandOver(running));
    if (!workDirLock) {
        logLine("  -> Another loader is already running, exiting.");
        platform::raiseWindow(kWindowTitle);
        platform::exitProcess(0);
    }

    // The loader reads no arguments of its own; Qt gets none either.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    qInstallMessageHandler(forwardQtMessage);
    QApplication app(qtArgc, qtArgv);
    QGuiApplication::setDesktopFileName(QStringLiteral("net.mirevault.loader"));
    logLine("  -> Application initialized with id!");

    doLoaderRestartIfNeeded();

    applyDarkTheme(app);
    logLine("  -> Theme changed with dark!");

    logLine("Initializing window:");
    logf("  -> Size: {{{} {}}}", kWindowWidth, kWindowHeight);
    std::unique_ptr<QWidget> owner = getWindow(app);
    QWidget* window = owner.get();
    logLine("  -> Window initialized, setting favicon!");
    window->setWindowIcon(windowIcon());
    logLine("  -> Favicon successfully updated!");
    placeWindow(window);

    logLine("Baking window gui:");
    WindowWidgets widgets = buildWindowContent(window);
    logLine("All elements was successfully baked, running the app!");

    QtStatusPanel panel(window, widgets.headingLabel, widgets.messageLabel, widgets.statusLabel,
                        widgets.progressBar);
    downloadFiles(panel);

    window->show();
    app.exec();

    if (!closeLog())
        platform::exitProcess(1);
    // The pipeline thread may still be running: end here rather than tear
    // down the objects it uses.
    platform::exitProcess(0);
}
