/*
 * Checks that tryParseConfig reports a decoding failure through its empty result and the caller's
 * string, and that a good document decodes as it does through parseConfig.
 */
#include <gtest/gtest.h>

#include "update/config.h"

namespace {

TEST(TryParseConfig, BrokenDocumentsGiveNothingAndTheDecoderTextWithoutALogLine)
{
    // In order: cut-off text, an object where the array of files belongs, a number where a file
    // entry belongs, a number for a string, an array at the root, and no text at all.
    const char* documents[] = {R"({"files": )", R"({"files": {}})", R"({"files": [1]})",
                               R"({"loader_url": 5})", R"([])", ""};
    for (const char* document : documents) {
        std::string error;
        testing::internal::CaptureStderr();
        std::optional<Config> config = tryParseConfig(document, error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << document;
        EXPECT_FALSE(config) << document;
        // rfind with position 0 is a prefix test, so the decoder's wording after it is free to
        // change.
        EXPECT_EQ(error.rfind("[json.exception", 0), 0u) << document << ": " << error;
    }
}

TEST(TryParseConfig, AGoodDocumentIsDecodedAsParseConfigDoes)
{
    const std::string document = R"({"loader_url": "https://s/L", "files": [{"arch": "64", "path": "p", "url": "u"}]})";
    std::string error;
    std::optional<Config> config = tryParseConfig(document, error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(config->LoaderURL, "https://s/L");
    ASSERT_EQ(config->Files.size(), 1u);
    EXPECT_EQ(config->Files[0].Path, "p");
    EXPECT_EQ(parseConfig(document).Files[0].URL, config->Files[0].URL);
}

} // namespace
