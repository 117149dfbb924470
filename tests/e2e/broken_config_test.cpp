// A loader built with a configuration it cannot read fails where it reads
// it: after the start pause, in its place in the log.
#include <gtest/gtest.h>

#include "distribution.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

TEST(BrokenConfiguration, FailsAfterThePauseWhereTheConfigurationIsRead)
{
    TempDir dir;
    const std::filesystem::path loader = buildLoaderVariant(R"({"files": [{"arch": "64", "path": 5}]})", dir.path() / "variant");
    const auto started = std::chrono::steady_clock::now();
    ProcessResult run = runProcess({loader.string()}, {{"XDG_DATA_HOME", dir.path().string()},
                                                       {"QT_QPA_PLATFORM", "offscreen"}});
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string log = readFile(dir.path() / "Mirevault" / "loader-log.txt");
    EXPECT_EQ(run.status, 1) << log;
    EXPECT_GE(took, 1s) << "the start pause was skipped";
    const std::size_t downloading = log.find("Downloading files:\n");
    const std::size_t reading = log.find("  -> Reading config file.\n");
    const std::size_t failure = log.find("[json.exception");
    ASSERT_NE(failure, std::string::npos) << log;
    EXPECT_LT(downloading, reading) << log;
    EXPECT_LT(reading, failure) << log;
    EXPECT_EQ(log.find("  -> Config file successfully loaded!"), std::string::npos) << log;
}

} // namespace
