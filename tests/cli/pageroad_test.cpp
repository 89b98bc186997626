// The page road as the command line uses it: documents of every coding are the ones recorded in
// tests/data/pages/digests.txt.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ShellQuote;

std::string Text(const std::filesystem::path& file) {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

// tools/page-digests.sh makes every document again; each must be byte for byte what it was.
TEST(PageRoad, DocumentsOfEveryCodingAreAsTheyWere) {
    if (!test::HaveProgram("sha256sum")) GTEST_SKIP() << "sha256sum is missing";
    const std::filesystem::path root = test::SourceDir();
    std::string digests;
    ASSERT_EQ(test::RunCommand("sh " + ShellQuote((root / "tools" / "page-digests.sh").string()) + " " +
                                   ShellQuote(QUIRELLE_BUILD_DIR) + " cli",
                               &digests),
              0)
        << digests;
    std::string expected;
    std::istringstream recorded(Text(root / "tests" / "data" / "pages" / "digests.txt"));
    for (std::string line; std::getline(recorded, line);)
        if (line.find("  wizard-") == std::string::npos) expected += line + "\n";
    EXPECT_EQ(digests, expected);
}

}  // namespace
}  // namespace quirelle
