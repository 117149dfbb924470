// A log line that the log file refuses (a full disk) still reaches
// standard error.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "process.h"
#include "temp_dir.h"

namespace {

TEST(RefusedLogLine, GoesToStandardErrorWhenTheDiskIsFull)
{
    TempDir disk;
    if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs was refused (" << std::strerror(errno) << ")";
    std::filesystem::create_directories(disk.path() / "Mirevault");
    {
        // The log file can still be made (an inode), but nothing fits in it.
        std::ofstream filler(disk.path() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    // Standard error becomes the output read here, line by line; standard
    // output, which carries only the lines the file took, goes nowhere.
    Child loader = startChild({"env", "XDG_DATA_HOME=" + disk.path().string(), "QT_QPA_PLATFORM=offscreen", "sh",
                               "-c", "exec \"$0\" 2>&1 >/dev/null", MIREVAULT_LOADER});
    std::string seen;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         seen.find("Downloading files:\n") == std::string::npos && std::chrono::steady_clock::now() < end;) {
        std::string line = readLine(loader, std::chrono::milliseconds(500));
        if (!line.empty())
            seen += line + "\n";
    }
    ::kill(loader.pid, SIGKILL);
    stopChild(loader);
    const std::string log = readFile(disk.path() / "Mirevault" / "loader-log.txt");
    ::umount2(disk.path().c_str(), MNT_DETACH);
    EXPECT_EQ(log, "");
    EXPECT_NE(seen.find("Prepare to start:\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Downloading files:\n"), std::string::npos) << seen;
}

} // namespace
