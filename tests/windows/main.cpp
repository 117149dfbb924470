// The Windows test program. Started by a test with a mode flag, it is that
// test's child process instead.
#include <gtest/gtest.h>

#include <cstdio>

#include "children.h"
#include "support.h"

int main(int argc, char** argv)
{
    if (std::optional<int> status = runChildMode(commandLineArguments()))
        return *status;
    markChildren();
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    std::printf("%d passed, %d failed\n", tests.successful_test_count(), tests.failed_test_count());
    return result;
}
