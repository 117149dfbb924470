// The real loader against servers that never finish a download: the error
// dialog comes within the deadline from the first failure, whatever each
// attempt brought. The deadline is lowered through its setting, and the
// stall limit with it, so the runs take seconds.
#include <gtest/gtest.h>

#include "distribution.h"
#include "installed_loader.h"
#include "process.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 8s;
const std::string kArchive = "java8-windows-x86-64.zip";

class RetryDeadline : public testing::Test, protected InstalledLoader {};

TEST_F(RetryDeadline, ADownloadThatNeverFinishesIsShownWithinTheDeadline)
{
    TestServer server;
    makeGameContent(server.root());
    fs::copy_file(installLoader(configFor(server)), server.root() / "Loader.exe"); // the loader is current
    const std::string half = std::to_string(fs::file_size(server.root() / kArchive) / 2);
    const struct {
        const char* name;
        std::string fault;
    } cases[] = {
        // Each attempt brings bytes, so none of them counts as fruitless.
        {"half the file, then nothing, Range ignored",
         R"({"stall_after": )" + half + R"(, "ranges": false, "method": "GET"})"},
        {"the answer's headers, then nothing", R"({"stall_after": 0, "method": "GET"})"},
    };
    const fs::path archive = workDir() / "loader" / kArchive;
    const std::string failed = "  -> Error downloading '" + archive.string() + "' file from '";
    const std::string trouble = "  -> Connection trouble with '" + server.url("/" + kArchive) + "'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(workDir());
        server.setFaults(R"({"/)" + kArchive + R"(": )" + c.fault + "}");
        std::map<std::string, std::string> env = environment();
        env["MIREVAULT_RETRY_DEADLINE_SECONDS"] = std::to_string(kDeadline.count());
        // The first failure and the dialog, as the log shows them; the
        // dialog waits for the player, so the run is ended there.
        std::optional<std::chrono::steady_clock::time_point> firstFailure, shown;
        runProcess({loader.string()}, env, 60s, [&] {
            const std::string text = log();
            const auto now = std::chrono::steady_clock::now();
            if (!firstFailure && text.find(trouble) != std::string::npos)
                firstFailure = now;
            if (text.find(failed) != std::string::npos)
                shown = now;
            return shown.has_value();
        });
        const std::string text = log();
        ASSERT_TRUE(firstFailure) << text;
        ASSERT_TRUE(shown) << "no dialog: the loader kept trying\n" << text;
        // The deadline, the few seconds over which curl averages the speed
        // before a stall shows, and room for a loaded machine.
        EXPECT_LT(*shown - *firstFailure, kDeadline + 15s) << text;
        EXPECT_EQ(text.find("Java app launched successfully."), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(archive));
    }
}

} // namespace
