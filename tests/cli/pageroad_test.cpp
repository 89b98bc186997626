// The page road as the command line uses it: documents of every coding are the ones recorded in
// tests/data/pages/digests.txt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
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

// A JPEG file that passes through is read once: its format, the decision and the page's data all
// come from one mapping of the file, and the document takes the data from the file when it is
// written. Counted with strace over every thread: the bytes read from the inputs are no more
// than the inputs hold.
TEST(PageRoad, PassedThroughInputsAreReadOnce) {
    for (const char* tool : {"strace", "/usr/bin/python3", "pdfimages"})
        if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is missing";
    test::ScratchDir dir;
    const std::string make =
        "from PIL import Image\n"
        "for i in range(20):\n"
        "    Image.effect_noise((640, 480), 40 + i).convert('RGB').save('" +
        dir.Path().string() + "/photo%02d.jpg' % i, quality=90)\n";
    test::WriteFileBytes(dir / "make.py", std::vector<uint8_t>(make.begin(), make.end()));
    ASSERT_EQ(test::RunCommand("/usr/bin/python3 " + ShellQuote((dir / "make.py").string())), 0);
    std::map<std::string, uint64_t> sizes;
    uint64_t total = 0;
    std::string inputs;
    for (int i = 0; i < 20; ++i) {
        const std::filesystem::path file =
            dir / ("photo" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg");
        sizes[file.string()] = std::filesystem::file_size(file);
        total += sizes[file.string()];
        inputs += " " + ShellQuote(file.string());
    }
    std::string out;
    // LeakSanitizer cannot run under ptrace: a sanitizer build leaves leak checks to its other tests.
    ASSERT_EQ(test::RunCommand("TMPDIR=" + ShellQuote(dir.Path().string()) +
                                   " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -ff -qq -e "
                                   "trace=read,pread64,readv,preadv,preadv2 -y -s 0 -o " +
                                   ShellQuote((dir / "trace").string()) + " " + ShellQuote(QUIRELLE_CONVERT_PATH) +
                                   " --no-progress" + inputs + " -o " + ShellQuote((dir / "out.pdf").string()),
                               &out),
              0)
        << out;
    EXPECT_EQ(test::PdfImageEncodings(dir / "out.pdf"), std::vector<std::string>(20, "jpeg"));
    // One trace file per thread; a line: read(5</path/photo03.jpg>, ""..., 65536) = 65536
    const std::regex call(R"(^p?readv?2?\(\d+<([^>]*)>.*\)\s+=\s+(\d+)$)");
    uint64_t read = 0;
    for (const std::filesystem::path& trace : test::FilesMatching(dir.Path(), "trace.", "")) {
        std::istringstream lines(Text(trace));
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_match(line, m, call) && sizes.count(m[1])) read += std::stoull(m[2]);
        }
    }
    EXPECT_GT(read, 0u);
    EXPECT_LE(read, total);
}

}  // namespace
}  // namespace quirelle
