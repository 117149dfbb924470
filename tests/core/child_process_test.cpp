#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// What a started child finds in itself: its descriptors' targets and the
// signals it ignores.
std::string childView(const TempDir& dir)
{
    const std::string out = (dir.path() / "child").string();
    const std::string script =
        "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"$1.part\"; grep SigIgn /proc/$$/status >> \"$1.part\"; "
        "mv \"$1.part\" \"$1\"";
    std::error_code err;
    platform::startProcess("/bin/sh", {"-c", script, "sh", out}, platform::StartMode::Hidden, err);
    EXPECT_FALSE(err) << err.message();
    for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return readFile(out);
}

TEST(StartedChild, GetsNothingOfOursButItsStandardStreams)
{
    TempDir dir;
    // Descriptors a library might leave inheritable: a file and a socket.
    const std::string secret = (dir.path() / "loader-state").string();
    int file = ::open(secret.c_str(), O_RDWR | O_CREAT, 0600);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(sock, 0);
    platform::prepareProcess(); // the loader ignores SIGPIPE for itself only

    std::string view = childView(dir);
    ::close(file);
    ::close(sock);
    std::signal(SIGPIPE, SIG_DFL);

    ASSERT_NE(view.find("SigIgn:"), std::string::npos) << view;
    EXPECT_EQ(view.find("loader-state"), std::string::npos) << view;
    EXPECT_EQ(view.find("socket:"), std::string::npos) << view;
    std::string ignored = view.substr(view.find("SigIgn:") + 7);
    unsigned long long mask = std::stoull(ignored, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << view;
}

} // namespace
