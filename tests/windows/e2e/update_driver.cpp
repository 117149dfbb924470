// The update core as the loader runs it, without its window: the start-up's
// log and hand-over check, then the pipeline task on this thread. The error
// dialog becomes a line on standard error and exit status 1, as closing it
// would give. Used by the Windows end-to-end runs, where no Qt is built.
#include <cstdio>
#include <mutex>

#include "app/log.h"
#include "app/log_file.h"
#include "app/status_panel.h"
#include "files/self_update.h"
#include "files/work_dir.h"
#include "platform/platform.h"
#include "update/pipeline.h"

namespace {

// Exit status when the pipeline stops without launching and without a dialog.
constexpr int kNoLaunch = 3;

class ConsolePanel final : public StatusPanel {
public:
    void setText(PanelLabel, const std::string&) override {}
    void resetBar(double) override {}
    void advanceBar(double) override {}
    void hideBar() override {}
    void showErrorDialog(const std::string& message) override
    {
        std::fprintf(stderr, "error dialog: %s\n", message.c_str());
        std::fflush(stderr);
        dialogShown_ = true;
    }
    bool dialogShown() const { return dialogShown_; }

private:
    bool dialogShown_ = false;
};

} // namespace

int main()
{
    openLog(getWorkDir());
    logLine("Prepare to start:");
    logf("  -> Work dir: {}", getWorkDir());
    doLoaderRestartIfNeeded();

    ConsolePanel panel;
    runPipeline(panel);
    if (!closeLog())
        platform::exitProcess(1);
    platform::exitProcess(panel.dialogShown() ? 1 : kNoLaunch);
}
