// Finding a page's skew and turning it straight: text in DejaVu Sans turned by known angles,
// rendered by Ghostscript at 150 dpi and given scanner noise, in bilevel, gray and colour.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <random>

#include "recognise/cleanup.h"
#include "tests/cleanup/scanpages.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::PageKind;

struct SkewCase {
    double Angle;
    PageKind Kind;
};

// Every kind across the range, with the ends, the small angles near the deskew limit and a
// straight page.
const SkewCase kSkewCases[] = {
    {-10.0, PageKind::Gray},   {-7.5, PageKind::Gray},   {-4.2, PageKind::Gray},   {-1.3, PageKind::Gray},
    {-0.3, PageKind::Gray},    {0.0, PageKind::Gray},    {0.45, PageKind::Gray},   {2.0, PageKind::Gray},
    {5.5, PageKind::Gray},     {8.1, PageKind::Gray},    {10.0, PageKind::Gray},   {-9.0, PageKind::Bilevel},
    {-2.6, PageKind::Bilevel}, {0.7, PageKind::Bilevel}, {3.3, PageKind::Bilevel}, {10.0, PageKind::Bilevel},
    {-10.0, PageKind::Colour}, {-6.0, PageKind::Colour}, {1.1, PageKind::Colour},  {4.0, PageKind::Colour},
    {9.3, PageKind::Colour},
};

std::string PaperOf(PageKind kind) { return kind == PageKind::Colour ? "0.97 0.95 0.86 setrgbcolor" : "1 setgray"; }
std::string InkOf(PageKind kind) { return kind == PageKind::Colour ? "0.1 0.15 0.45 setrgbcolor" : "0 setgray"; }

// The rendered pages of the table, each made once per test program, when a test first needs it
// (Ghostscript renders the pages a test asks for in one run per kind).
class SkewTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { pages_.clear(); }

    void SetUp() override {
        if (!test::HaveProgram("gs")) GTEST_SKIP() << "Ghostscript is needed to render the pages";
    }

    // Renders the cases not rendered yet among those asked for.
    static void Render(const std::vector<size_t>& cases) {
        for (const bool colour : {false, true}) {
            std::vector<size_t> missing;
            std::vector<std::string> scenes;
            for (size_t i : cases)
                if ((kSkewCases[i].Kind == PageKind::Colour) == colour && !pages_.count(i)) {
                    missing.push_back(i);
                    scenes.push_back(test::TextPageScene(kSkewCases[i].Angle, PaperOf(kSkewCases[i].Kind),
                                                         InkOf(kSkewCases[i].Kind)));
                }
            if (scenes.empty()) continue;
            const auto rendered = test::RenderScenes(scenes, 150, colour);
            ASSERT_EQ(rendered.size(), scenes.size()) << "Ghostscript failed";
            for (size_t k = 0; k < missing.size(); ++k) pages_[missing[k]] = rendered[k];
        }
    }

    static std::unique_ptr<TIEBitmap> Scan(size_t i, uint32_t seed = 7) {
        Render({i});
        return test::ScanOf(pages_.at(i), kSkewCases[i].Kind, seed + static_cast<uint32_t>(i), 10);
    }
    static size_t CaseOf(double angle, PageKind kind) {
        for (size_t i = 0; i < std::size(kSkewCases); ++i)
            if (kSkewCases[i].Angle == angle && kSkewCases[i].Kind == kind) return i;
        ADD_FAILURE() << "no page at " << angle;
        return 0;
    }

    static std::map<size_t, test::RgbImage> pages_;
};
std::map<size_t, test::RgbImage> SkewTest::pages_;

TEST_F(SkewTest, AngleOfTextIsFoundWithinATenthOfADegree) {
    std::vector<size_t> all(std::size(kSkewCases));
    std::iota(all.begin(), all.end(), 0);
    Render(all);
    for (size_t i = 0; i < std::size(kSkewCases); ++i) {
        const SkewCase& c = kSkewCases[i];
        auto page = Scan(i);
        const SkewEstimate skew = FindSkew(*page);
        EXPECT_NEAR(skew.Angle, c.Angle, 0.1) << test::PageKindName(c.Kind) << " page at " << c.Angle;
        EXPECT_GE(skew.Confidence, MinSkewConfidence) << test::PageKindName(c.Kind) << " page at " << c.Angle;
    }
}

TEST_F(SkewTest, SkewedPagesComeBackStraightInTheirOwnFormat) {
    Render({CaseOf(-7.5, PageKind::Gray), CaseOf(3.3, PageKind::Bilevel), CaseOf(10.0, PageKind::Bilevel),
            CaseOf(4.0, PageKind::Colour)});
    for (const auto& [angle, kind] : {std::pair{-7.5, PageKind::Gray}, std::pair{3.3, PageKind::Bilevel},
                                      std::pair{10.0, PageKind::Bilevel}, std::pair{4.0, PageKind::Colour}}) {
        auto page = Scan(CaseOf(angle, kind));
        const uint64_t before = test::PixelChecksum(*page);
        auto straight = Deskew(*page);
        ASSERT_TRUE(straight) << test::PageKindName(kind) << " page at " << angle;
        EXPECT_EQ(test::PixelChecksum(*page), before) << "the page itself is left as it was";
        EXPECT_EQ(straight->Format(), page->Format());
        EXPECT_EQ(straight->Width(), page->Width());
        EXPECT_EQ(straight->Height(), page->Height());
        // White comes in at the corners; the text now lies level.
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{straight->Width() - 1, straight->Height() - 1}}) {
            const BgrColor corner = straight->PixelAsBgr(x, y);
            EXPECT_EQ(corner, (BgrColor{255, 255, 255})) << test::PageKindName(kind) << " at " << angle;
        }
        const SkewEstimate after = FindSkew(*straight);
        EXPECT_LT(std::abs(after.Angle), 0.1) << test::PageKindName(kind) << " page at " << angle;
        EXPECT_FALSE(Deskew(*straight)) << "a straightened page is left alone";
    }
}

TEST_F(SkewTest, StraightPagesAreLeftAlone) {
    for (const double angle : {0.0, 0.045}) {
        const auto scenes = test::RenderScenes({test::TextPageScene(angle)}, 150, false);
        ASSERT_EQ(scenes.size(), 1u);
        auto page = test::ScanOf(scenes[0], PageKind::Gray, 3, 10);
        const SkewEstimate skew = FindSkew(*page);
        EXPECT_LT(std::abs(skew.Angle), MinDeskewDegrees) << angle;
        EXPECT_FALSE(Deskew(*page)) << angle;
    }
}

// Pages without lines of text: nothing lines up at any angle, so the skew is not found with
// confidence and the page stays as it is.
TEST(Skew, PagesWithoutTextAreLeftAlone) {
    // A photo-like page: smooth shapes of many grays.
    TIEBitmap photo(900, ie24RGB, 1200);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> u(0, 1);
    struct Blob {
        double x, y, r, level;
    };
    std::vector<Blob> blobs;
    for (int i = 0; i < 40; ++i) blobs.push_back({u(random) * 900, u(random) * 1200, 40 + u(random) * 200, u(random)});
    for (int32_t y = 0; y < photo.Height(); ++y)
        for (int32_t x = 0; x < photo.Width(); ++x) {
            double v = 0.5 + 0.3 * std::sin(x / 97.0) * std::cos(y / 143.0);
            for (const Blob& b : blobs)
                v += 0.25 * (b.level - 0.5) * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (b.r * b.r));
            const auto level = static_cast<uint8_t>(std::clamp(v * 255 + (u(random) - 0.5) * 16, 0.0, 255.0));
            photo.SetPixel24(x, y,
                             BgrColor{level, static_cast<uint8_t>(level * 0.9), static_cast<uint8_t>(255 - level / 2)});
        }
    auto empty = test::BlankScan(150, PageKind::Gray, 240, 6, 5);
    auto emptyBilevel = test::BlankScan(150, PageKind::Bilevel, 240, 6, 5);
    test::DrawSpecks(*emptyBilevel, 300, 2, 0, 9);
    for (TIEBitmap* page : {&photo, empty.get(), emptyBilevel.get()}) {
        const SkewEstimate skew = FindSkew(*page);
        EXPECT_LT(skew.Confidence, MinSkewConfidence) << PixelFormatName(page->Format()) << " angle " << skew.Angle;
        EXPECT_FALSE(Deskew(*page)) << PixelFormatName(page->Format());
    }
}

}  // namespace
}  // namespace quirelle
