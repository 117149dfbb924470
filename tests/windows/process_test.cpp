// Command lines, process start and process end on Windows.
#include <gtest/gtest.h>

#include "children.h"
#include "platform/platform.h"
#include "platform/windows_command_line.h"
#include "support.h"

namespace {

struct QuotingCase {
    std::string argument;
    std::string quoted;
};

const QuotingCase kQuotingCases[] = {
    {"-jar", "-jar"},
    {"C:\\Mirevault\\loader/Launcher.jar", "C:\\Mirevault\\loader/Launcher.jar"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\"\\\"\""},
    {"dir with space\\", "\"dir with space\\\\\""},
    {"no\\space\\", "no\\space\\"},
    {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
    {"\\\\server\\share\\", "\\\\server\\share\\"},
    {"C:\\Users\\Игрок Один\\Launcher.jar", "\"C:\\Users\\Игрок Один\\Launcher.jar\""},
};

std::vector<std::string> allArguments()
{
    std::vector<std::string> arguments;
    for (const QuotingCase& c : kQuotingCases)
        arguments.push_back(c.argument);
    return arguments;
}

} // namespace

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsQuoting)
{
    for (const QuotingCase& c : kQuotingCases)
        EXPECT_EQ(windowsCommandLine("java.exe", {c.argument}), "java.exe " + c.quoted) << c.argument;
    EXPECT_EQ(windowsCommandLine("C:\\Program Files\\Java\\bin\\java.exe", {}),
              "\"C:\\Program Files\\Java\\bin\\java.exe\"");
}

TEST(WindowsCommandLine, TheSystemSplitsItBackExactly)
{
    // The first word of a command line is split by a rule of its own, in which a backslash does
    // not escape a quote, so the program is tried with and without a space in its path.
    for (std::string program : {"C:\\Mirevault\\java.exe", "C:\\Program Files\\Mirevault\\java.exe"}) {
        std::vector<std::string> expected = {program};
        for (const QuotingCase& c : kQuotingCases)
            expected.push_back(c.argument);
        EXPECT_EQ(splitCommandLine(widen(windowsCommandLine(program, allArguments()))), expected) << program;
    }
}

TEST(StartProcess, AHiddenChildGetsEveryArgumentUnderAProgramPathWithSpaces)
{
    TempDir dir;
    makeDirectory(dir.file("Mirevault Loader"));
    std::string program = dir.file("Mirevault Loader\\reporter.exe");
    copyFileTo(selfPath(), program);
    std::string reportPath = dir.file("report");
    ChildReport report = startReporter(program, allArguments(), platform::StartMode::Hidden, reportPath);

    // The child reports its whole command line, so the mode flag and the report path that
    // startReporter puts in front come before the arguments under test.
    std::vector<std::string> expected = {program, "--report", reportPath};
    for (const QuotingCase& c : kQuotingCases)
        expected.push_back(c.argument);
    EXPECT_EQ(report.words, expected);
    EXPECT_EQ(report.executable, program);
    EXPECT_EQ(report.show, std::to_string(SW_HIDE));
    // A console of its own, without a window.
    EXPECT_FALSE(report.consoleWindow);
    // One process means that the child is alone on its console; on a console shared with this
    // test, the test would be counted too.
    EXPECT_EQ(report.consoleProcesses, 1);
}

TEST(StartProcess, ANormalChildKeepsTheDefaultShowUnderALongUnicodePath)
{
    TempDir dir;
    // The 80 letters lift the path above 128 characters. How long the temporary directory's own
    // path is depends on the machine, so the two assertions below check that the result lies in
    // the intended range.
    std::string folder = dir.file("Загрузчик " + std::string(80, 'x'));
    makeDirectory(folder);
    std::string program = folder + "\\копия загрузчика.exe";
    copyFileTo(selfPath(), program);
    // Longer than executablePath's first buffer (128), within what
    // CreateProcessW takes without long-path support (MAX_PATH).
    ASSERT_GT(widen(program).size(), 128u);
    ASSERT_LT(widen(program).size(), static_cast<std::size_t>(MAX_PATH));
    std::string reportPath = dir.file("report");
    ChildReport report = startReporter(program, {""}, platform::StartMode::Normal, reportPath);

    // The empty argument must arrive as a last, empty word instead of vanishing.
    EXPECT_EQ(report.words, (std::vector<std::string>{program, "--report", reportPath, ""}));
    EXPECT_EQ(report.executable, program);
    EXPECT_EQ(report.show, "default");
}

TEST(StartProcess, ReturnsAtOnceAndPassesNoHandleOn)
{
    TempDir dir;
    std::string held = dir.file("held.txt");
    writeFile(held, "x");
    // An inheritable handle without delete sharing: a child that inherited
    // it would keep the file from being deleted.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueHandle handle(CreateFileW(widen(held).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(handle.get(), INVALID_HANDLE_VALUE);

    std::string go = dir.file("go");
    std::string mark = dir.file("mark");
    std::error_code err;
    std::int64_t pid =
        platform::startProcess(selfPath(), {"--wait-then-mark", go, mark}, platform::StartMode::Hidden, err);
    ASSERT_GT(pid, 0) << err.message();
    // The child marks only after the go-ahead, which comes after the return.
    EXPECT_FALSE(pathExists(mark));
    // From here on only a copy inherited by the child could still hold the file. The child is
    // waiting for "go", so it is alive during the deletion, which would fail if it had such a
    // copy.
    handle.reset();
    EXPECT_TRUE(DeleteFileW(widen(held).c_str())) << GetLastError();

    writeFile(go, "");
    // Waiting for the end comes first, so that the mark is complete when it is read.
    EXPECT_EQ(waitForProcess(pid), std::optional<DWORD>(0));
    EXPECT_EQ(readFile(mark), "marked");
}

TEST(StartProcess, AMissingProgramFailsWithAMessage)
{
    TempDir dir;
    std::error_code err;
    EXPECT_EQ(platform::startProcess(dir.file("missing.exe"), {}, platform::StartMode::Hidden, err), -1);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.message().empty());
}

TEST(ExitProcess, EndsAtOnceWithTheStatusAndNoCleanUp)
{
    TempDir dir;
    ChildResult child = runSelf({"--exit-skipping-cleanup", dir.file("mark")});
    // The status must come through unchanged, and the absent mark shows that the child's clean-up
    // was skipped.
    EXPECT_EQ(child.exitCode, 7u);
    EXPECT_FALSE(pathExists(dir.file("mark")));
}
