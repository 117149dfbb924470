#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/flush_as_written.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

constexpr std::int64_t kStep = 4096;

void writeSteps(platform::File& file, FlushAsWritten& flushing, int steps)
{
    const std::vector<unsigned char> piece(kStep, 'x');
    std::int64_t total = 0;
    for (int i = 0; i < steps; ++i) {
        std::error_code err;
        ASSERT_TRUE(file.write(piece.data(), piece.size(), err)) << err.message();
        total += kStep;
        flushing.written(total);
    }
}

// A file written in steps, its writer closing its own handle before the
// flushes are asked for: what was written is all there.
TEST(FlushAsWritten, FlushesWhileTheWriterGoesOnAndOutlivesTheWritersHandle)
{
    TempDir dir;
    const std::string path = dir.dir() + "large";
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::CreateNew, 0644, err);
    ASSERT_TRUE(file.isOpen()) << err.message();
    FlushAsWritten flushing(file, kStep);
    writeSteps(file, flushing, 64);
    ASSERT_TRUE(file.sync(err));
    ASSERT_TRUE(file.close(err)); // a flush may still be running on its own handle
    EXPECT_TRUE(flushing.finish(err)) << err.message();
    EXPECT_EQ(std::filesystem::file_size(path), 64u * kStep);
}

// The system reports a failed write to one flush only. A flush that fails
// while the file is written must still fail the file at the end, though the
// writer's own last flush may then succeed. Run by CTest with the fault
// shim preloaded, failing the first flush of data in the folder it watches.
TEST(FlushAsWritten, AFailedFlushIsReportedAtTheEnd)
{
    const char* watched = std::getenv("MIREVAULT_FAULT_ROOT");
    if (watched == nullptr)
        GTEST_SKIP() << "needs the fault shim (CTest runs it so)";
    std::filesystem::create_directories(watched);
    const std::string path = std::string(watched) + "/large";
    std::filesystem::remove(path);
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::CreateNew, 0644, err);
    ASSERT_TRUE(file.isOpen()) << err.message();
    FlushAsWritten flushing(file, kStep);
    writeSteps(file, flushing, 2);
    EXPECT_FALSE(flushing.finish(err));
    EXPECT_EQ(err, std::error_code(EIO, std::generic_category())) << err.message();
    EXPECT_TRUE(file.sync(err)); // the writer's own flush does not tell
}

} // namespace
