// Scan clean-up from the command line, end to end: --deskew, --crop and --skip-blank on scans
// rendered by Ghostscript (150 dpi, DejaVu text), the documents read back with poppler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "image/iebitmap.h"
#include "recognise/cleanup.h"
#include "tests/cleanup/scanpages.h"
#include "tests/support/render.h"
#include "tests/support/sanetest.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::PageKind;
using test::ScratchDir;

const std::string kProgram = QUIRELLE_CONVERT_PATH;

using test::RunResult;

RunResult Convert(const std::string& arguments, const std::filesystem::path& dir) {
    return test::RunScanningIn(dir, kProgram, arguments);
}

// A buffer as a binary PGM (gray) or PPM file.
void WritePnm(TIEBitmap& b, const std::filesystem::path& path) {
    const bool gray = b.Format() == ie8g;
    std::ofstream out(path, std::ios::binary);
    out << (gray ? "P5\n" : "P6\n") << b.Width() << " " << b.Height() << "\n255\n";
    for (int32_t y = 0; y < b.Height(); ++y)
        for (int32_t x = 0; x < b.Width(); ++x) {
            const BgrColor c = b.PixelAsBgr(x, y);
            if (gray)
                out.put(static_cast<char>(c.g));
            else
                out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
        }
}

// The images of a PDF, in page order, as pdfimages writes them (PBM, PGM or PPM).
std::vector<test::RgbImage> PdfImages(const std::filesystem::path& pdf, const ScratchDir& dir) {
    std::vector<test::RgbImage> out;
    if (test::RunCommand("pdfimages " + test::ShellQuote(pdf.string()) + " " +
                         test::ShellQuote((dir / "img").string())) != 0)
        return out;
    auto files = test::FilesMatching(dir.Path(), "img-", "");
    std::sort(files.begin(), files.end());
    for (const auto& path : files) out.push_back(test::ReadPnmImage(path));
    return out;
}

std::unique_ptr<TIEBitmap> GrayOf(const test::RgbImage& image) {
    auto b = std::make_unique<TIEBitmap>(image.width, ie8g, image.height);
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) b->SetPixel8(x, y, image.At(x, y)[1]);
    return b;
}

class CliClean : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveProgram("gs") || !test::HaveProgram("pdfimages"))
            GTEST_SKIP() << "Ghostscript and poppler are needed";
    }
    // Scans of the scenes, written as 150-dpi PGM files into the scratch folder.
    void WriteScans(const std::vector<std::pair<std::string, std::string>>& scenes) {
        std::vector<std::string> ps;
        for (const auto& scene : scenes) ps.push_back(scene.second);
        const auto pages = test::RenderScenes(ps, 150, false);
        ASSERT_EQ(pages.size(), scenes.size());
        for (size_t i = 0; i < scenes.size(); ++i)
            WritePnm(*test::ScanOf(pages[i], PageKind::Gray, 5 + static_cast<uint32_t>(i), 6), dir_ / scenes[i].first);
    }
    ScratchDir dir_;
};

// Skewed pages come out straight and re-encoded; a straight JPEG still passes through.
TEST_F(CliClean, DeskewStraightensPagesAndLeavesStraightOnesAsTheyAre) {
    WriteScans({{"skewed.pgm", test::TextPageScene(4)},
                {"straight.pgm", test::TextPageScene(0)},
                {"tilted.pgm", test::TextPageScene(-2.5)}});
    if (!test::HaveProgram("cjpeg")) GTEST_SKIP() << "cjpeg is needed to make the JPEG scans";
    for (const char* name : {"straight", "tilted"})
        ASSERT_EQ(
            test::RunCommand("cjpeg -quality 90 " + test::ShellQuote((dir_ / (std::string(name) + ".pgm")).string()) +
                             " > " + test::ShellQuote((dir_ / (std::string(name) + ".jpg")).string())),
            0);
    const RunResult run = Convert("--deskew skewed.pgm straight.jpg tilted.jpg -o out.pdf", dir_.Path());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(test::PdfImageEncodings(dir_ / "out.pdf"), (std::vector<std::string>{"image", "jpeg", "image"}));
    ScratchDir images;
    const auto pages = PdfImages(dir_ / "out.pdf", images);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i : {0u, 2u}) {
        auto page = GrayOf(pages[i]);
        EXPECT_EQ(page->Width(), test::A4Pixels(210, 150));
        EXPECT_LT(std::abs(FindSkew(*page).Angle), 0.1) << "page " << i + 1;
    }
}

// Blank pages are left out, each with a note naming it; a run whose every page is blank writes
// no document and ends with status 1.
TEST_F(CliClean, SkipBlankLeavesOutBlankPages) {
    WriteScans({{"text.pgm", test::TextPageScene(0)}, {"text2.pgm", test::TextPageScene(0)}});
    auto blank = test::BlankScan(150, PageKind::Gray, 238, 6, 3);
    test::DrawSpecks(*blank, 400, 2, 30, 4);
    WritePnm(*blank, dir_ / "blank.pgm");

    RunResult run = Convert("--skip-blank text.pgm blank.pgm text2.pgm -o out.pdf", dir_.Path());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("quirelle-convert: page 2 (blank.pgm): blank, left out"), std::string::npos)
        << run.output;
    EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf").size(), 2u);

    // Without the option every page stays.
    run = Convert("text.pgm blank.pgm -o all.pdf", dir_.Path());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(test::PdfImageSizes(dir_ / "all.pdf").size(), 2u);

    // A coverage limit of 50% makes even the text pages blank: nothing is written.
    run = Convert("--skip-blank=50 text.pgm blank.pgm -o none.pdf", dir_.Path());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("every page is blank"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "none.pdf"));

    for (const char* bad : {"--skip-blank=", "--skip-blank=x", "--skip-blank=-1", "--skip-blank=101"}) {
        run = Convert(std::string(bad) + " text.pgm -o bad.pdf", dir_.Path());
        EXPECT_EQ(run.status, 2) << bad << ": " << run.output;
    }
}

// Blank sheets from a document feeder (SANE's test scanner, through our TWAIN source manager)
// are left out, each named by its sheet.
TEST_F(CliClean, BlankSheetsOfAScanAreLeftOut) {
    test::SaneTestConfig config({}, "Solid white");
    WriteScans({{"text.pgm", test::TextPageScene(0)}});
    RunResult run = Convert(
        "text.pgm --scan twain:test:0 --source adf --mode gray --resolution 50 --skip-blank --no-progress -o out.pdf",
        dir_.Path());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("quirelle-convert: page 2 (scan twain:test:0, sheet 1): blank, left out"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("quirelle-convert: page 11 (scan twain:test:0, sheet 10): blank, left out"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf").size(), 1u);
    run = Convert("--scan twain:test:0 --source adf --mode gray --resolution 50 --skip-blank --no-progress -o none.pdf",
                  dir_.Path());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("none.pdf: every page is blank, so no document was written"), std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "none.pdf"));
}

// An A5 sheet on a grey lid in an A4 scan becomes a page of the sheet's size, within 2 mm.
TEST_F(CliClean, CropCutsTheSheetFromTheLid) {
    WriteScans(
        {{"a5.pgm", test::SheetOnLidScene(30, 40, 148, 210, 3, "0.5 setgray")}, {"page.pgm", test::TextPageScene(0)}});
    const RunResult run = Convert("--crop --deskew a5.pgm page.pgm -o out.pdf", dir_.Path());
    ASSERT_EQ(run.status, 0) << run.output;
    const auto sizes = test::PdfImageSizes(dir_ / "out.pdf");
    ASSERT_EQ(sizes.size(), 2u);
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(sizes[0].c_str(), "%dx%d", &w, &h), 2) << sizes[0];
    const double tolerance = 2 * 2 / 25.4 * 150;  // 2 mm at each edge
    EXPECT_NEAR(w, test::A4Pixels(148, 150), tolerance);
    EXPECT_NEAR(h, test::A4Pixels(210, 150), tolerance);
    // The page without a lid is left whole.
    EXPECT_EQ(sizes[1], std::to_string(test::A4Pixels(210, 150)) + "x" + std::to_string(test::A4Pixels(297, 150)));
}

}  // namespace
}  // namespace quirelle
