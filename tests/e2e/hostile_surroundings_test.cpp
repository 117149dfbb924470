// The real loader, cold, in surroundings that used to stop it: something
// else at a name it writes, a work directory that is a link, a standard
// output that nobody reads. Every run must end in the game's launch with
// the whole run in the log, writing nothing anywhere else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "distribution.h"
#include "process.h"
#include "test_server.h"

// Declared here because POSIX leaves that to the program; runWithOutput copies it so the child
// inherits the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Starts the program with its standard output on a pipe that is full
// before it begins and never read, or on /dev/null; waits for its end.
// -1 when it had not ended at the limit (it is killed then).
int runWithOutput(const std::string& program, const std::vector<std::string>& environment, bool fullPipe,
                  std::chrono::seconds limit)
{
    // The read end stays open until the child has ended. Were it closed earlier, the child's
    // writes would fail with a broken pipe instead of blocking, and the case would test something
    // else.
    int out[2];
    // Non-blocking at first, so that filling the pipe below ends with an error instead of hanging
    // the test. Close-on-exec keeps both ends out of the child, except the copy that dup2 puts on
    // descriptor 1, which loses that flag.
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe failed");
    // A write of 4096 bytes to a pipe goes in whole or not at all, so the loop ends with no room
    // for another block. A pipe of 65536 bytes takes sixteen blocks and the seventeenth write
    // returns -1.
    if (fullPipe) {
        const std::string block(4096, '.');
        while (::write(out[1], block.data(), block.size()) > 0) {
        }
        // The program gets the pipe as a console would be: writes wait.
        ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) & ~O_NONBLOCK);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (fullPipe)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> texts = {program};
    std::vector<char*> argv = {texts[0].data(), nullptr};
    std::vector<std::string> envTexts;
    for (char** entry = environ; *entry != nullptr; ++entry)
        envTexts.emplace_back(*entry);
    // All strings are in place before the loop below takes their addresses; growing the vector
    // afterwards could move them and leave envp dangling.
    envTexts.insert(envTexts.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& text : envTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so rc is compared with 0 and errno is not
    // consulted.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);
    // Stays -1 on a timeout, and a death by signal gives -1 too, so neither can pass for exit
    // status 0.
    int status = -1;
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        // The child is polled every 20 ms, since a plain waitpid has no time limit. After the kill
        // a blocking waitpid reaps it, so no zombie stays behind.
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::close(out[0]);
    ::close(out[1]);
    return status;
}

// One row of the test's table: a label for failure messages, the obstacle to set up and the kind
// of standard output.
struct Surroundings {
    const char* name;
    // Prepares the data folder (XDG_DATA_HOME), given a folder outside it.
    std::function<void(const std::filesystem::path& data, const std::filesystem::path& outside)> prepare;
    bool unreadOutput = false;
};

// Opening a FIFO normally blocks until the other end is opened too, and here nobody opens it, so a
// loader that simply opened this name would hang until the run's limit.
void fifoAt(const std::filesystem::path& at)
{
    std::filesystem::create_directories(at.parent_path());
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << at;
}

// The link points at the file the test fills with "keep"; a write that followed it would change
// that content, which is checked after the run.
void linkAt(const std::filesystem::path& at, const std::filesystem::path& outside)
{
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(outside / "precious", at);
}

// The file inside keeps the folder from being empty, so a plain remove of the name fails.
void folderAt(const std::filesystem::path& at)
{
    std::filesystem::create_directories(at);
    writeFile(at / "inside", "x");
}

// Sets up one server and one built loader for the whole table; the rows differ in their data
// folders and surroundings alone.
class HostileSurroundings : public testing::Test {
protected:
    DistributionServer server;
    TempDir install;
    std::filesystem::path loader;

    void SetUp() override
    {
        // The order matters: the loader is built from the server's configuration, its copy is then
        // put among the served files, and the reload comes once all of them are in place.
        makeGameContent(server.root());
        loader = buildLoaderVariant(configFor(server), install.path() / "variant");
        std::filesystem::copy_file(loader, server.root() / "Loader.exe"); // the loader is current
        server.reload();
    }
};

TEST_F(HostileSurroundings, EachRunStillLaunchesTheGameAndLogsEverything)
{
    const Surroundings cases[] = {
        {"FIFO at a configured file", [](auto& data, auto&) { fifoAt(data / "Mirevault/loader/Launcher.jar"); }},
        {"link at the lock", [](auto& data, auto& outside) { linkAt(data / "Mirevault/loader.lock", outside); }},
        {"folder at the lock", [](auto& data, auto&) { folderAt(data / "Mirevault/loader.lock"); }},
        {"FIFO at the lock", [](auto& data, auto&) { fifoAt(data / "Mirevault/loader.lock"); }},
        {"link at the log", [](auto& data, auto& outside) { linkAt(data / "Mirevault/loader-log.txt", outside); }},
        {"folder at the log", [](auto& data, auto&) { folderAt(data / "Mirevault/loader-log.txt"); }},
        {"FIFO at the log", [](auto& data, auto&) { fifoAt(data / "Mirevault/loader-log.txt"); }},
        {"work directory a link",
         [](auto& data, auto& outside) {
             // The target is made first, so the link leads to a real, empty directory and does not
             // dangle.
             std::filesystem::create_directories(outside / "real");
             std::filesystem::create_directory_symlink(outside / "real", data / "Mirevault");
         }},
        {"standard output a full pipe nobody reads", [](auto&, auto&) {}, true},
    };
    const std::string jar = readFile(server.root() / "Launcher.jar");
    for (const Surroundings& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders for each row, so no run finds files that an earlier one installed and each
        // starts cold.
        TempDir data;
        TempDir outside;
        // Written in every row, also where nothing links to it, so the check at the end can be the
        // same for all.
        writeFile(outside.path() / "precious", "keep");
        c.prepare(data.path(), outside.path());
        const std::filesystem::path record = data.path() / "launch";

        int status = runWithOutput(loader.string(),
                                   {"XDG_DATA_HOME=" + data.path().string(), "QT_QPA_PLATFORM=offscreen",
                                    "MIREVAULT_LAUNCH_RECORD=" + record.string(), "MIREVAULT_LAUNCHER_NO_WINDOW=1"},
                                   c.unreadOutput, 60s);

        const std::filesystem::path work = data.path() / "Mirevault";
        const std::string log = readFile(work / "loader-log.txt");
        EXPECT_EQ(status, 0) << log;
        EXPECT_NE(log.find("Java app launched successfully.\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Prepare to start:\n"), std::string::npos) << log;
        // symlink_status does not follow a link at the last part of the path, so a link, folder or
        // FIFO still at one of these names fails. A linked work directory passes, being an earlier
        // part of the path.
        for (const char* name : {"loader.lock", "loader-log.txt", "loader/Launcher.jar"})
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(work / name))) << name;
        EXPECT_EQ(readFile(work / "loader/Launcher.jar"), jar);
        EXPECT_EQ(readFile(outside.path() / "precious"), "keep");
        // The launched game has run before its folder goes.
        for (auto end = std::chrono::steady_clock::now() + 30s;
             !std::filesystem::exists(record) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        // The loader may end before the game has written its record, hence the wait of up to 30
        // seconds. A missing record fails this row but lets the remaining ones run.
        EXPECT_TRUE(std::filesystem::exists(record));
    }
}

} // namespace
