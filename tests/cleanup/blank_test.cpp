// Telling blank pages: empty sheets with what scanners add to them (noise, off-white or cream
// paper, dust specks, punch holes) are blank; a sheet with only a signature, or with text, is not.
// The pages are A4 at 150 dpi, drawn directly.
#include <gtest/gtest.h>

#include "recognise/cleanup.h"
#include "tests/cleanup/scanpages.h"

namespace quirelle {
namespace {

using test::PageKind;
constexpr int32_t kDpi = 150;

double Mm(double mm) { return mm / 25.4 * kDpi; }

// Four punch holes of 6 mm, 12 mm from the left edge, showing a dark lid.
void PunchHoles(TIEBitmap& page) {
    for (const double y : {Mm(60), Mm(130), Mm(170), Mm(240)}) test::DrawDisc(page, Mm(12), y, Mm(3), 40);
}

struct BlankCase {
    const char* Name;
    PageKind Kind;
    uint8_t Paper;
    double Sigma;
    int32_t Specks;  // dust specks of up to 2 pixels (0.34 mm)
    bool Holes;
    bool Signature;
    bool Blank;
};

TEST(Blank, EmptySheetsAreBlankAndMarkedOnesAreNot) {
    const BlankCase cases[] = {
        {"white paper", PageKind::Gray, 250, 4, 0, false, false, true},
        {"scanner noise", PageKind::Gray, 235, 14, 0, false, false, true},
        {"off-white paper", PageKind::Gray, 200, 6, 0, false, false, true},
        {"cream paper in colour", PageKind::Colour, 235, 8, 0, false, false, true},
        {"dust specks", PageKind::Gray, 245, 5, 2500, false, false, true},
        {"dust specks on a bilevel scan", PageKind::Bilevel, 245, 5, 2500, false, false, true},
        {"punch holes", PageKind::Gray, 245, 5, 0, true, false, true},
        {"punch holes in colour", PageKind::Colour, 240, 5, 0, true, false, true},
        {"punch holes on a bilevel scan", PageKind::Bilevel, 245, 5, 0, true, false, true},
        {"all of it", PageKind::Colour, 215, 10, 2500, true, false, true},
        {"a signature", PageKind::Gray, 245, 5, 0, false, true, false},
        {"a signature on a bilevel scan", PageKind::Bilevel, 245, 5, 0, false, true, false},
        {"a signature with specks and holes", PageKind::Colour, 230, 8, 2500, true, true, false},
    };
    uint32_t seed = 1;
    for (const BlankCase& c : cases) {
        auto page = test::BlankScan(kDpi, c.Kind, c.Paper, c.Sigma, seed++);
        if (c.Specks) test::DrawSpecks(*page, c.Specks, 2, 20, seed++);
        if (c.Holes) PunchHoles(*page);
        // A signature of 60 x 18 mm above the bottom margin, in a 0.6 mm pen.
        if (c.Signature)
            test::DrawSignature(*page, static_cast<int32_t>(Mm(120)), static_cast<int32_t>(Mm(240)),
                                static_cast<int32_t>(Mm(60)), static_cast<int32_t>(Mm(18)), Mm(0.6), 30);
        const uint64_t before = test::PixelChecksum(*page);
        const BlankVerdict verdict = IsBlank(*page, kDpi);
        EXPECT_EQ(verdict.Blank, c.Blank) << c.Name << ": coverage " << verdict.Coverage << "%";
        EXPECT_EQ(test::PixelChecksum(*page), before) << c.Name;
        if (c.Signature) {
            EXPECT_GT(verdict.Coverage, 0.15) << c.Name;
        }
    }
}

TEST(Blank, ATextPageIsNotBlank) {
    const auto scenes = test::RenderScenes({test::TextPageScene(0)}, kDpi, false);
    if (scenes.empty()) GTEST_SKIP() << "Ghostscript is needed to render the page";
    auto page = test::ScanOf(scenes[0], PageKind::Gray, 2);
    const BlankVerdict verdict = IsBlank(*page, kDpi);
    EXPECT_FALSE(verdict.Blank);
    EXPECT_GT(verdict.Coverage, 2.0);
}

// Both limits can be set: how dark a mark must be, and how much of the page marks must cover.
TEST(Blank, BothLimitsCanBeSet) {
    auto signed_ = test::BlankScan(kDpi, PageKind::Gray, 245, 5, 3);
    test::DrawSignature(*signed_, static_cast<int32_t>(Mm(120)), static_cast<int32_t>(Mm(240)),
                        static_cast<int32_t>(Mm(60)), static_cast<int32_t>(Mm(18)), Mm(0.6), 30);
    const double coverage = IsBlank(*signed_, kDpi).Coverage;
    EXPECT_TRUE(IsBlank(*signed_, kDpi, {70, coverage * 1.5}).Blank) << coverage;
    EXPECT_FALSE(IsBlank(*signed_, kDpi, {70, coverage / 1.5}).Blank) << coverage;

    // Gray paper at 60% white is all marks at the default 70%, none at 50%.
    auto grey = test::BlankScan(kDpi, PageKind::Gray, 153, 3, 4);
    EXPECT_FALSE(IsBlank(*grey, kDpi).Blank);
    EXPECT_GT(IsBlank(*grey, kDpi).Coverage, 90.0);
    EXPECT_TRUE(IsBlank(*grey, kDpi, {50, 0.15}).Blank);
}

// The 1% margin: a dark border left by the scanner's edge does not count, but the same mark
// inside the margin does. Coverage is the share of the page inside the margins.
TEST(Blank, TheMarginIsLeftOutAndCoverageIsOfWhatIsInside) {
    auto page = test::BlankScan(kDpi, PageKind::Gray, 250, 0, 5);
    const int32_t w = page->Width(), h = page->Height();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w / 100; ++x) page->SetPixel8(x, y, 0);  // a black strip at the left edge
    EXPECT_TRUE(IsBlank(*page, kDpi).Blank);
    EXPECT_EQ(IsBlank(*page, kDpi).Coverage, 0.0);
    // A black bar of 100 x 50 pixels inside: exactly that share of the inside.
    for (int32_t y = 500; y < 550; ++y)
        for (int32_t x = 400; x < 500; ++x) page->SetPixel8(x, y, 0);
    const double inside = static_cast<double>(w - 2 * (w / 100)) * (h - 2 * (h / 100));
    EXPECT_NEAR(IsBlank(*page, kDpi).Coverage, 100.0 * 5000 / inside, 1e-9);
    EXPECT_FALSE(IsBlank(*page, kDpi).Blank);
}

}  // namespace
}  // namespace quirelle
