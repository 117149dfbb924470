// The real loader on a real X server (Xvfb), closed the way a window
// manager closes a window: a WM_DELETE_WINDOW message from outside.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "distribution.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

const std::string kWindowTool = std::string(MIREVAULT_SOURCE_DIR) + "/scripts/x11-window";

// A virtual screen of its own on a free display number.
class XServer {
public:
    XServer()
    {
        // With -displayfd Xvfb picks a free display itself and writes its number to the given
        // descriptor, here its standard output. It does so once it is ready for clients, so
        // reading the line also waits for the start; "99" becomes ":99".
        child_ = startChild({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        display_ = ":" + readLine(child_, 10s);
    }
    ~XServer()
    {
        ::kill(child_.pid, SIGTERM);
        stopChild(child_);
    }
    const std::string& display() const { return display_; }

private:
    Child child_;
    std::string display_;
};

struct ShownWindow {
    std::string id;
    std::string geometry; // WxH+X+Y
    std::string title;
};

// A line holds the id, the geometry and then the title, which may contain spaces. From "7
// 683x346+299+227 Mirevault Loader" the first two fields are read by word and the rest of the line
// is the title.
std::vector<ShownWindow> shownWindows(const XServer& x)
{
    std::vector<ShownWindow> windows;
    std::istringstream lines(runProcess({kWindowTool, "list"}, {{"DISPLAY", x.display()}}).out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        ShownWindow window;
        fields >> window.id >> window.geometry;
        std::getline(fields >> std::ws, window.title);
        windows.push_back(window);
    }
    return windows;
}

// Returns the exit code, or -1 when a signal ended the process or the limit ran out. The child is
// reaped here in each case, so the caller must not wait for the same pid again.
int waitForExit(int pid, std::chrono::seconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(LoaderUnderX, TheSystemClosesTheWindowWhileTheErrorDialogShows)
{
    TestServer server;
    server.setFaults(R"({"/Loader.exe": {"status": 404}})");
    TempDir dir;
    const std::filesystem::path loader = buildLoaderVariant(
        R"({"loader_url": ")" + server.url("/Loader.exe") + R"(", "files": []})", dir.path() / "variant");
    XServer x;
    const std::filesystem::path log = dir.path() / "Mirevault" / "loader-log.txt";
    // Started without waiting, because the test has to act while the loader runs. The env program
    // replaces itself with the loader, so run.pid is the loader's own pid.
    Child run = startChild({"env", "DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb",
                            "XDG_DATA_HOME=" + dir.path().string(), loader.string()});

    // The dialog is up over the window.
    std::vector<ShownWindow> windows;
    // Waits up to about 30 seconds. Windows are listed only after the log tells of the 404, and
    // again until the dialog has joined the main window.
    for (int i = 0; i < 300 && windows.size() < 2; ++i) {
        std::this_thread::sleep_for(100ms);
        if (readFile(log).find("status code 404") != std::string::npos)
            windows = shownWindows(x);
    }
    ASSERT_EQ(windows.size(), 2u) << readFile(log);
    // The order of the list is not relied on: the main window is known by its size at the start of
    // the geometry.
    auto main = std::find_if(windows.begin(), windows.end(), [](const ShownWindow& w) {
        return w.geometry.rfind("683x346+", 0) == 0;
    });
    ASSERT_NE(main, windows.end());
    // (1280 - 683) / 2 is 298.5, rounded to 299, and (800 - 346) / 2 is exactly 227.
    EXPECT_EQ(main->geometry, "683x346+299+227") << "centred on 1280x800, to the nearest pixel";
    EXPECT_EQ(main->title, "Mirevault Loader");

    runProcess({kWindowTool, "close", main->id}, {{"DISPLAY", x.display()}});
    EXPECT_EQ(waitForExit(run.pid, 10s), 0) << readFile(log);
    ::close(run.stdinFd);
    ::close(run.stdoutFd);
}

} // namespace
