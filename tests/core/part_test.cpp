// The part a download fills: held by one handle from its first byte to the
// rename, and what takes the target's place is what was written through
// it, or nothing is.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "temp_dir.h"
#include "update/part.h"

namespace {

namespace fs = std::filesystem;

// The span borrows the string's bytes. A temporary, as in append(bytesOf("fetched")), lives until
// the end of that full expression, so the view must not be kept beyond the call.
std::span<const unsigned char> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(Part, WhatStandsAtItsNameAtTheInstallIsComparedWithTheHandle)
{
    TempDir dir;
    const fs::path target = dir.path() / "sub" / "file.zip";
    const fs::path elsewhere = dir.path() / "elsewhere";
    const struct {
        const char* name;
        std::function<void(const fs::path& part)> meddle;
        // Decides what the whole round expects: true means Done, "fetched" at the target and an
        // open handle; false means Replaced, "working" left at the target and no handle.
        bool installed;
    } cases[] = {
        {"left alone", [](const fs::path&) {}, true},
        {"a file renamed over it",
         [&](const fs::path& part) {
             // After the rename a regular file still stands at the part's name, so finding one
             // there proves nothing; it has to be the same file the handle holds.
             writeFile(target.parent_path() / "planted", "planted");
             fs::rename(target.parent_path() / "planted", part);
         },
         false},
        {"a link put in its place",
         [&](const fs::path& part) {
             fs::remove(part);
             fs::create_symlink(elsewhere, part);
         },
         false},
        {"removed", [](const fs::path& part) { fs::remove(part); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because an install that succeeds leaves "fetched" at the
        // target.
        writeFile(target, "working");
        writeFile(elsewhere, "someone else's");
        Part part(target.string(), "https://example.invalid/file.zip");
        part.create(ResumeRecord{"https://example.invalid/file.zip", "c", 7, ""});
        part.append(bytesOf("fetched"));
        // The meddling falls between the last append and the install, while the part still exists
        // as an object and only its name changes.
        c.meddle(part.path());
        platform::File installed;
        const Part::Installed outcome = part.install({"https://example.invalid/file.zip", "c", 7, ""}, &installed);
        EXPECT_EQ(outcome, c.installed ? Part::Installed::Done : Part::Installed::Replaced);
        EXPECT_EQ(readFile(target), c.installed ? "fetched" : "working");
        EXPECT_EQ(readFile(elsewhere), "someone else's");
        // Looks at the name itself, so a planted link counts as left over whatever it points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(part.path())));
        EXPECT_FALSE(fs::exists(resumeRecordName(target.string())));
        // The handle given for the extraction reads the file that was
        // installed.
        EXPECT_EQ(installed.isOpen(), c.installed);
        if (installed.isOpen()) {
            char buffer[16] = {};
            std::error_code err;
            EXPECT_EQ(installed.readAt(0, buffer, sizeof buffer, err), 7);
            EXPECT_EQ(std::string(buffer, 7), "fetched");
        }
    }
}

} // namespace
