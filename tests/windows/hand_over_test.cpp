// The self-update hand-over names on the paths that Windows reports for a
// running program.
#include <gtest/gtest.h>

#include "children.h"
#include "files/hand_over_names.h"
#include "platform/platform.h"
#include "support.h"

TEST(HandOverNames, TheRunningProgramIsNoTemporaryCopy)
{
    std::error_code err;
    std::string self = platform::executablePath(err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(isTemporaryCopy(self, platform::kExecutableSuffix));
    // The last four characters, the ".exe" of the running program, are cut off before "-tmp.exe"
    // goes on, so a path ending in a\b.exe has to become a\b-tmp.exe.
    EXPECT_EQ(temporaryName(self, platform::kExecutableSuffix), self.substr(0, self.size() - 4) + "-tmp.exe");
}

TEST(HandOverNames, ACopyStartedUnderTheTemporaryNameFindsItsHome)
{
    TempDir dir;
    makeDirectory(dir.file("Mirevault Games"));
    std::string home = dir.file("Mirevault Games\\MirevaultLoader.exe");
    std::string temporary = temporaryName(home, platform::kExecutableSuffix);
    copyFileTo(selfPath(), temporary);
    // The copy has to run, because report.executable is the path the child gives for itself;
    // homeName must lead from that path, not from the string built above, back to home.
    ChildReport report = startReporter(temporary, {}, platform::StartMode::Normal, dir.file("report"));

    EXPECT_EQ(report.executable, dir.file("Mirevault Games\\MirevaultLoader-tmp.exe"));
    EXPECT_TRUE(isTemporaryCopy(report.executable, platform::kExecutableSuffix));
    EXPECT_EQ(homeName(report.executable, platform::kExecutableSuffix), home);
}
