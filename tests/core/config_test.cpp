/*
 * Covers reading the config and choosing files from it. Documents are decoded by readConfig or
 * parseConfig, and selectFiles turns the file list into a map from download address to local path.
 * A document that cannot be decoded ends the process, so that case runs as a death test.
 */
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "update/config.h"

namespace {

// Swallows what selectFiles logs. googletest allows one stderr capture at a time, so this must not
// be called while another capture is open.
std::map<std::string, std::string> quietSelect(const std::vector<File>& files, const std::string& workDir)
{
    testing::internal::CaptureStderr();
    auto selection = selectFiles(files, workDir);
    testing::internal::GetCapturedStderr();
    return selection;
}

TEST(Config, ShippedFileSelectsRuntimeAndLauncher)
{
    testing::internal::CaptureStderr();
    Config config = readConfig();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("  -> Reading config file.\n"), std::string::npos);
    EXPECT_NE(log.find("  -> Config file successfully loaded!\n"), std::string::npos);
    EXPECT_EQ(config.LoaderURL, "https://localhost:8443/Loader.exe");
    ASSERT_EQ(config.Files.size(), 4u);

    // The work directory is put in front of the path as it stands, so it needs its own trailing
    // separator, and the slashes inside the path are not converted.
    auto selection = quietSelect(config.Files, "C:\\Mirevault\\");
    std::map<std::string, std::string> expected = {
        {"https://localhost:8443/java8-windows-x86-64.zip", "C:\\Mirevault\\loader/java8-windows-x86-64.zip"},
        {"https://localhost:8443/Launcher.jar", "C:\\Mirevault\\loader/Launcher.jar"},
    };
    EXPECT_EQ(selection, expected);
}

TEST(Config, SelectionRules)
{
    // The architecture must equal "64" exactly: "064", "64 " and "x64" are all dropped. Two
    // entries share one address, and the later one wins, so eight entries leave two.
    std::vector<File> files = {
        {"64", "first", "https://s/same"},   {"64", "second", "https://s/same"}, {"064", "a", "https://s/a"},
        {"64 ", "b", "https://s/b"},         {"x64", "c", "https://s/c"},       {"32", "d", "https://s/d"},
        {"", "e", "https://s/e"},            {"64", "kept", "https://s/kept"},
    };
    auto selection = quietSelect(files, "/w/");
    std::map<std::string, std::string> expected = {{"https://s/same", "/w/second"}, {"https://s/kept", "/w/kept"}};
    EXPECT_EQ(selection, expected);
    EXPECT_TRUE(quietSelect({}, "/w/").empty());
}

TEST(Config, MissingKeysStayEmptyAndUnknownKeysAreIgnored)
{
    Config config = parseConfig(R"({"files": [{"arch": "64", "extra": 1}], "other": true})");
    EXPECT_EQ(config.LoaderURL, "");
    ASSERT_EQ(config.Files.size(), 1u);
    EXPECT_EQ(config.Files[0].Arch, "64");
    EXPECT_EQ(config.Files[0].Path, "");
}

TEST(ConfigDeathTest, BrokenDocumentsAreFatalWithTheDecoderText)
{
    // Each document gets its own child process from EXPECT_EXIT, so the exit does not stop the
    // loop. The pattern is matched against the child's stderr.
    const char* documents[] = {R"({"files": )", R"({"files": {}})", R"({"files": [1]})",
                               R"({"loader_url": 5})", R"([])"};
    for (const char* document : documents)
        EXPECT_EXIT(parseConfig(document), testing::ExitedWithCode(1), "\\[json.exception") << document;
}

} // namespace
