// What stands at a configured path may be no regular file at all (a FIFO, a
// folder, a device): it is never opened, only replaced by the download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/platform.h"
#include "recording_panel.h"
#include "test_server.h"
#include "update/freshness.h"
#include "update/hash_ahead.h"

namespace {

using namespace std::chrono_literals;

struct Planted {
    const char* kind;
    // Needs a name where nothing stands yet, as mkfifo and create_symlink fail on an existing one;
    // the tests give each kind a fresh path.
    std::function<void(const std::filesystem::path&)> make;
};

// Kinds that show when they are opened and read by mistake: a plain read-only open of a FIFO
// blocks until a writer comes, a folder has no bytes to read, and /dev/zero never ends.
const Planted kPlanted[] = {
    {"FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    {"folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
    {"link to a device", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); }},
};

std::int64_t sizeOf(const std::filesystem::path& at)
{
    std::error_code err;
    return platform::queryPath(at.string(), err).size;
}

TEST(NonRegularFile, DiffersFromTheServerCopyWhateverSizeIsAnnounced)
{
    TestServer server;
    HttpClient client{testCaPem()};
    client.setTimeLimit(5000ms);
    for (const Planted& planted : kPlanted) {
        TempDir local;
        const std::filesystem::path at = local.path() / "file";
        planted.make(at);
        // Once another size, once the size the system reports for it.
        for (std::int64_t remote : {std::int64_t{4096}, sizeOf(at)}) {
            SCOPED_TRACE(std::string(planted.kind) + ", remote " + std::to_string(remote));
            // The body is as long as the size under test, so the size the server gives and
            // result.bytes can both be compared with remote.
            server.serve("f", std::string(static_cast<std::size_t>(remote), 'x'));
            RecordingPanel panel;
            testing::internal::CaptureStderr();
            FreshnessResult result = getFileSize(panel, client, server.url("/f"), at.string());
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result.bytes, remote);
            EXPECT_FALSE(result.current);
            EXPECT_TRUE(panel.dialogs.empty());
            EXPECT_NE(log.find("  -> Local file size: " + std::to_string(sizeOf(at)) + ", remote: " +
                               std::to_string(remote) + "\n"),
                      std::string::npos)
                << log;
            // Chosen from the sizes, not from the round, because the two rounds can coincide: a
            // folder may itself report 4096. A FIFO reporting 0 gives the size verdict against
            // 4096 and the checksum verdict against 0.
            const char* verdict = remote == sizeOf(at) ? "  -> Checksums differed, need download the file!\n"
                                                       : "  -> Size differed, need download the file!\n";
            EXPECT_NE(log.find(verdict), std::string::npos) << log;
        }
    }
}

TEST(NonRegularFile, IsNeverHashedAhead)
{
    TempDir local;
    const std::filesystem::path regular = local.path() / "regular";
    writeFile(regular, "content");
    std::vector<std::string> paths = {(local.path() / "missing").string()};
    for (const Planted& planted : kPlanted) {
        const std::filesystem::path at = local.path() / planted.kind;
        planted.make(at);
        paths.push_back(at.string());
    }
    // The regular file goes last, so its digest also shows that the paths listed before it did not
    // end the work early.
    paths.push_back(regular.string());
    KnownDigests known = hashAhead(paths, std::chrono::steady_clock::now() + 60s);
    // Five paths go in and one digest comes out: the missing path and the three planted ones leave
    // no entry. It is an assertion because begin() of an empty result must not be dereferenced
    // below.
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known.begin()->first, regular.string());
    EXPECT_EQ(known.begin()->second.sha256, sha256Hex("content"));
}

} // namespace
