// quirelle-convert with scanners: the SANE test device through our TWAIN source manager, run as a
// user runs the program.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/render.h"
#include "tests/support/sanetest.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

const std::string kProgram = QUIRELLE_CONVERT_PATH;

using test::RunResult;

// Runs the converter in dir through RunScanningIn and returns its exit status and output together.
RunResult Convert(const std::string& arguments, const std::filesystem::path& dir) {
    return test::RunScanningIn(dir, kProgram, arguments);
}

// Reads the page count after "Pages:" in pdfinfo's report. std::stoi skips the spaces that follow,
// so "Pages:          12" gives 12. Returns -1 when pdfinfo fails or prints no such line.
int PdfPages(const std::filesystem::path& file) {
    std::string info;
    if (test::RunCommand("pdfinfo " + test::ShellQuote(file.string()), &info) != 0) return -1;
    const size_t at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
}

TEST(ConvertScan, ListsTheSources) {
    // Configures the SANE test backend with two devices, which are listed as twain:test:0 and
    // twain:test:1.
    test::SaneTestConfig config("number_of_devices 2\n");
    test::ScratchDir dir;
    // Stderr is dropped, so the output holds only the listing, one tab-separated line per source.
    const RunResult run = Convert("--list-sources 2>/dev/null", dir.Path());
    EXPECT_EQ(run.status, 0);
    // SANE's test devices by their maker and model.
    EXPECT_EQ(run.output,
              "twain:test:0\tTWN\t---\tNoname frontend-tester\n"
              "twain:test:1\tTWN\t---\tNoname frontend-tester\n");
}

TEST(ConvertScan, EverySheetOfTheFeederBecomesAPageAtItsPlace) {
    if (!test::HaveProgram("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
    test::SaneTestConfig config;
    test::ScratchDir dir;
    // A tiny P4 image, 8 × 2 pixels, used as the cover before and after the scans.
    test::WriteFileBytes(dir.Path() / "cover.pbm", {'P', '4', ' ', '8', ' ', '2', '\n', 0xff, 0x00});
    const RunResult run = Convert(
        "cover.pbm --scan twain:test:0 --source adf --mode bw --resolution 50 cover.pbm --no-progress -o out.pdf",
        dir.Path());
    ASSERT_EQ(run.status, 0) << run.output;
    // Two covers plus ten sheets from the feeder make 12 pages.
    EXPECT_EQ(PdfPages(dir.Path() / "out.pdf"), 12);
    // The scans are the black-and-white pages between the two covers: 80 x 100 mm at 50 dpi.
    std::string images;
    ASSERT_EQ(test::RunCommand("pdfimages -list " + test::ShellQuote((dir.Path() / "out.pdf").string()), &images), 0);
    // 80 mm at 50 dpi is 80 / 25.4 × 50 ≈ 157.5 pixels, and 100 mm is ≈ 196.9; both round down to
    // 157 × 196. Page 2 is the first scan, one bit per pixel.
    EXPECT_NE(images.find("   2     1 image     157   196  gray    1   1"), std::string::npos) << images;
}

TEST(ConvertScan, ScanSettingsReachTheDevice) {
    test::SaneTestConfig config;
    test::ScratchDir dir;
    const RunResult run =
        Convert("--scan twain:test:0 --mode gray --resolution 150 --no-progress -o out.pdf", dir.Path());
    ASSERT_EQ(run.status, 0) << run.output;
    std::string images;
    // 80 mm at 150 dpi is ≈ 472.4 pixels and 100 mm ≈ 590.6, listed as 472 × 590.
    ASSERT_EQ(test::RunCommand("pdfimages -list " + test::ShellQuote((dir.Path() / "out.pdf").string()), &images), 0);
    // 80 x 100 mm at 150 dpi; gray scans are written as colour pages.
    EXPECT_NE(images.find("image     472   590  rgb"), std::string::npos) << images;
    SCOPED_TRACE("flatbed");
    // The flatbed yields one sheet per scan, so the document has one page.
    const RunResult single = Convert("--scan twain:test:0 --source flatbed --no-progress -o one.pdf", dir.Path());
    ASSERT_EQ(single.status, 0) << single.output;
    if (test::HaveProgram("pdfinfo")) {
        EXPECT_EQ(PdfPages(dir.Path() / "one.pdf"), 1);
    }
}

// A failing device or an unknown id ends the run with status 1 and the reason; no document is left.
TEST(ConvertScan, FailuresExitWithTheReason) {
    // All cases share one folder, so the out.pdf checks would also catch a document left by an
    // earlier case.
    test::ScratchDir dir;
    {
        test::SaneTestConfig config;
        // An id that matches no source ends the run with status 1 and exactly this line.
        const RunResult unknown = Convert("--scan twain:nothing --no-progress -o out.pdf", dir.Path());
        EXPECT_EQ(unknown.status, 1);
        EXPECT_EQ(unknown.output,
                  "quirelle-convert: twain:nothing: no such acquisition source (--list-sources shows them)\n");
    }
    const struct {
        const char* status;
        const char* text;
    } cases[] = {
        {"SANE_STATUS_JAMMED", "Transfer failed because of a feeder error"},
        {"SANE_STATUS_COVER_OPEN", "Cover open"},
        {"SANE_STATUS_NO_DOCS", "No paper in the feeder"},
    };
    for (const auto& c : cases) {
        // Makes the test device fail its read with this SANE status; the converter must report the
        // matching text.
        test::SaneTestConfig config(std::string("read-status-code \"") + c.status + "\"\n");
        const RunResult run = Convert("--scan twain:test:0 --no-progress -o out.pdf", dir.Path());
        EXPECT_EQ(run.status, 1) << c.status;
        EXPECT_EQ(run.output, std::string("quirelle-convert: twain:test:0: ") + c.text + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "out.pdf"));
    }
    // An unknown mode is bad usage, status 2, rather than a scan failure with status 1.
    const RunResult usage = Convert("--scan twain:test:0 --mode sepia -o out.pdf", dir.Path());
    EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace quirelle
