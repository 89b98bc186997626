// Finding a sheet on a flatbed's lid and cutting the page to it: sheets with text lying on a
// grey lid in an A4 scan, rendered by Ghostscript at 150 dpi, straight or turned; the sheet is
// found within 2 mm of its edges.
#include <gtest/gtest.h>

#include <cmath>

#include "recognise/cleanup.h"
#include "tests/cleanup/scanpages.h"

namespace quirelle {
namespace {

using test::PageKind;
constexpr int32_t kDpi = 150;
constexpr double kTolerancePx = 2.0 / 25.4 * kDpi;  // 2 mm

double Px(double mm) { return mm / 25.4 * kDpi; }

struct SheetCase {
    const char* Name;
    double Left, Top, Width, Height;  // mm on the glass
    double Angle;                     // degrees, counter-clockwise
    const char* Lid;
    PageKind Kind;
};

const SheetCase kSheets[] = {
    {"A5 in the middle", 30, 45, 148, 210, 0, "0.55 setgray", PageKind::Gray},
    {"A5 against the glass's corner", 0, 0, 148, 210, 0, "0.5 setgray", PageKind::Gray},
    {"A5 landscape across the glass, on a dark lid, in colour", 0, 140, 210, 148, 0, "0.25 0.27 0.32 setrgbcolor",
     PageKind::Colour},
    {"a card of 85 x 55 mm", 60, 80, 85, 55, 0, "0.5 setgray", PageKind::Gray},
    {"A5 on a bilevel scan", 25, 40, 148, 210, 0, "0.3 setgray", PageKind::Bilevel},
    {"A5 turned by 4 degrees", 35, 45, 148, 210, 4, "0.55 setgray", PageKind::Gray},
    {"A5 turned by -7 degrees, in colour", 30, 50, 148, 210, -7, "0.45 0.45 0.5 setrgbcolor", PageKind::Colour},
};

// Where a sheet lies on the page once the page is turned straight: it turns with the page about
// the page's centre, clockwise by its angle.
SheetRect ExpectedRect(const SheetCase& c) {
    const double theta = c.Angle * 3.14159265358979323846 / 180;
    const double px = 105, py = 148.5;
    const double cx = c.Left + c.Width / 2 - px, cy = c.Top + c.Height / 2 - py;
    const double mx = px + cx * std::cos(theta) - cy * std::sin(theta);
    const double my = py + cx * std::sin(theta) + cy * std::cos(theta);
    return SheetRect{static_cast<int32_t>(std::lround(Px(mx - c.Width / 2))),
                     static_cast<int32_t>(std::lround(Px(my - c.Height / 2))),
                     static_cast<int32_t>(std::lround(Px(c.Width))), static_cast<int32_t>(std::lround(Px(c.Height)))};
}

void ExpectNearRect(const SheetRect& found, const SheetRect& expected, const std::string& what) {
    EXPECT_NEAR(found.Left, expected.Left, kTolerancePx) << what;
    EXPECT_NEAR(found.Top, expected.Top, kTolerancePx) << what;
    EXPECT_NEAR(found.Left + found.Width, expected.Left + expected.Width, kTolerancePx) << what;
    EXPECT_NEAR(found.Top + found.Height, expected.Top + expected.Height, kTolerancePx) << what;
}

class SheetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> gray, colour;
        for (const SheetCase& c : kSheets)
            (c.Kind == PageKind::Colour ? colour : gray)
                .push_back(test::SheetOnLidScene(c.Left, c.Top, c.Width, c.Height, c.Angle, c.Lid));
        const auto g = test::RenderScenes(gray, kDpi, false), k = test::RenderScenes(colour, kDpi, true);
        if (g.size() != gray.size() || k.size() != colour.size()) return;
        size_t gi = 0, ki = 0;
        for (const SheetCase& c : kSheets) scans_.push_back(c.Kind == PageKind::Colour ? k[ki++] : g[gi++]);
    }
    static void TearDownTestSuite() { scans_.clear(); }
    void SetUp() override {
        if (scans_.empty()) GTEST_SKIP() << "Ghostscript is needed to render the scans";
    }
    static std::vector<test::RgbImage> scans_;
};
std::vector<test::RgbImage> SheetTest::scans_;

TEST_F(SheetTest, StraightSheetsAreFoundWithinTwoMillimetres) {
    for (size_t i = 0; i < std::size(kSheets); ++i) {
        const SheetCase& c = kSheets[i];
        if (c.Angle != 0) continue;
        auto scan = test::ScanOf(scans_[i], c.Kind, 20 + static_cast<uint32_t>(i), 6);
        const auto sheet = FindSheet(*scan, kDpi);
        ASSERT_TRUE(sheet) << c.Name;
        ExpectNearRect(*sheet, ExpectedRect(c), c.Name);
        // Cut out: a page of the sheet's size, in the scan's format.
        auto cut = CropPage(*scan, *sheet);
        ASSERT_TRUE(cut) << c.Name;
        EXPECT_EQ(cut->Format(), scan->Format());
        EXPECT_EQ(cut->Width(), sheet->Width);
        EXPECT_EQ(cut->Height(), sheet->Height);
    }
}

// Turned sheets go through the whole clean step: turned straight, then cut out.
TEST_F(SheetTest, TurnedSheetsAreStraightenedThenCut) {
    CleanOptions options;
    options.Deskew = options.Crop = true;
    options.Dpi = kDpi;
    for (size_t i = 0; i < std::size(kSheets); ++i) {
        const SheetCase& c = kSheets[i];
        if (c.Angle == 0) continue;
        auto scan = test::ScanOf(scans_[i], c.Kind, 40 + static_cast<uint32_t>(i), 6);
        CleanedPage cleaned = CleanPage(*scan, options);
        EXPECT_TRUE(cleaned.Report.Turned) << c.Name;
        EXPECT_NEAR(cleaned.Report.Skew.Angle, c.Angle, 0.1) << c.Name;
        ASSERT_TRUE(cleaned.Report.Sheet) << c.Name;
        ExpectNearRect(*cleaned.Report.Sheet, ExpectedRect(c), c.Name);
        ASSERT_TRUE(cleaned.Page) << c.Name;
        EXPECT_NEAR(cleaned.Page->Width(), Px(c.Width), 2 * kTolerancePx) << c.Name;
        EXPECT_NEAR(cleaned.Page->Height(), Px(c.Height), 2 * kTolerancePx) << c.Name;
        EXPECT_LT(std::abs(FindSkew(*cleaned.Page).Angle), 0.1) << c.Name;
    }
}

// No sheet to find: a page scanned whole (white paper to every edge), an empty lid, a white lid.
TEST(Sheet, ScansWithoutALidAreLeftWhole) {
    const auto scenes = test::RenderScenes({test::TextPageScene(0), "0.5 setgray 0 0 600 850 rectfill\n",
                                            test::SheetOnLidScene(30, 40, 148, 210, 0, "0.98 setgray")},
                                           kDpi, false);
    if (scenes.empty()) GTEST_SKIP() << "Ghostscript is needed to render the scans";
    for (size_t i = 0; i < scenes.size(); ++i) {
        auto scan = test::ScanOf(scenes[i], PageKind::Gray, 9, 6);
        EXPECT_FALSE(FindSheet(*scan, kDpi)) << "scan " << i;
        CleanOptions options;
        options.Crop = true;
        options.Dpi = kDpi;
        EXPECT_FALSE(CleanPage(*scan, options).Page) << "scan " << i;
    }
}

}  // namespace
}  // namespace quirelle
