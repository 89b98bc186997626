// A sheet from SANE's bytes to what TWAIN transfers, with no device: frames gathered (one pass,
// three passes, unknown length), the packed DIB and the memory strips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "twaindsm/frame.h"

namespace quirelle::twaindsm {
namespace {

SANE_Parameters Params(SANE_Frame format, int width, int lines, int depth, bool last = true) {
    SANE_Parameters p{};
    p.format = format;
    p.last_frame = last;
    p.pixels_per_line = width;
    p.lines = lines;
    p.depth = depth;
    const int channels = format == SANE_FRAME_RGB ? 3 : 1;
    p.bytes_per_line = depth == 1 ? (width + 7) / 8 : width * channels * depth / 8;
    return p;
}

Frame Gather(const std::vector<std::pair<SANE_Parameters, std::vector<uint8_t>>>& frames) {
    FrameBuilder b;
    for (const auto& [p, data] : frames) {
        EXPECT_TRUE(b.BeginFrame(p));
        // In uneven pieces, as backends deliver them.
        for (size_t at = 0; at < data.size(); at += 5) b.Add(data.data() + at, std::min<size_t>(5, data.size() - at));
        b.EndFrame();
    }
    return b.Take(150, 300);
}

uint32_t U32(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}

TEST(Frame, ThreePassesAreInterleavedIntoOneRgbSheet) {
    const int w = 3, h = 2;
    std::vector<std::pair<SANE_Parameters, std::vector<uint8_t>>> passes;
    const SANE_Frame order[3] = {SANE_FRAME_RED, SANE_FRAME_GREEN, SANE_FRAME_BLUE};
    for (int c = 0; c < 3; ++c) {
        std::vector<uint8_t> plane(w * h);
        for (int i = 0; i < w * h; ++i) plane[i] = static_cast<uint8_t>(10 * c + i);
        passes.emplace_back(Params(order[c], w, h, 8, c == 2), plane);
    }
    const Frame f = Gather(passes);
    ASSERT_TRUE(f.Rgb());
    EXPECT_EQ(f.rows, h);
    EXPECT_EQ(f.bytesPerRow, w * 3);
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(f.data[i * 3 + c], 10 * c + i);
}

TEST(Frame, FramesThatCannotBeGatheredAreRefused) {
    const struct {
        const char* what;
        SANE_Parameters first, second;
    } cases[] = {
        {"a pass of another size", Params(SANE_FRAME_RED, 4, 2, 8, false), Params(SANE_FRAME_GREEN, 5, 2, 8, false)},
        {"a gray frame after a red pass", Params(SANE_FRAME_RED, 4, 2, 8, false), Params(SANE_FRAME_GRAY, 4, 2, 8)},
        {"passes of unknown length", Params(SANE_FRAME_RED, 4, -1, 8, false), Params(SANE_FRAME_GREEN, 4, -1, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameBuilder b;
        if (!b.BeginFrame(c.first)) continue;  // refused at once
        EXPECT_FALSE(b.BeginFrame(c.second));
    }
    FrameBuilder b;
    EXPECT_FALSE(b.BeginFrame(Params(SANE_FRAME_GRAY, 4, 2, 4)));  // 4-bit samples
}

// A hand scanner's frame has no length: the rows that came are the sheet; a last row cut short
// is kept with its rest white.
TEST(Frame, AFrameOfUnknownLengthKeepsEveryRowThatCame) {
    const SANE_Parameters p = Params(SANE_FRAME_GRAY, 4, -1, 8);
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Frame f = Gather({{p, data}});
    EXPECT_EQ(f.rows, 3);
    EXPECT_EQ(std::vector<uint8_t>(f.data.begin() + 8, f.data.end()), (std::vector<uint8_t>{9, 10, 255, 255}));
}

TEST(Frame, TheDibIsBottomUpWithItsTableAndResolution) {
    // 2 x 2 gray, 16 bits per sample (SANE's native byte order), rows 0 and 1.
    const SANE_Parameters p = Params(SANE_FRAME_GRAY, 2, 2, 16);
    std::vector<uint8_t> data(8);
    const uint16_t samples[4] = {0x1234, 0xff00, 0x0100, 0x8000};
    std::memcpy(data.data(), samples, sizeof samples);
    const Frame f = Gather({{p, data}});
    for (bool vanilla : {false, true}) {
        const std::vector<uint8_t> dib = PackedDib(f, vanilla);
        ASSERT_EQ(dib.size(), 40u + 256 * 4 + 2 * 4);
        EXPECT_EQ(U32(dib, 4), 2u);
        EXPECT_EQ(U32(dib, 8), 2u);
        EXPECT_EQ(U32(dib, 24), 5906u);   // 150 dpi in pixels per metre
        EXPECT_EQ(U32(dib, 28), 11811u);  // 300 dpi
        const uint8_t* rows = dib.data() + 40 + 1024;
        // The last row comes first; each sample keeps its high byte; vanilla gray is inverted.
        const uint8_t expected[4] = {0x01, 0x80, 0x12, 0xff};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(rows[i], vanilla ? 255 - expected[i] : expected[i]);
            EXPECT_EQ(rows[4 + i], vanilla ? 255 - expected[2 + i] : expected[2 + i]);
        }
    }
}

TEST(Frame, BilevelSheetsAreBlackOnIndexZero) {
    const SANE_Parameters p = Params(SANE_FRAME_GRAY, 10, 1, 1);
    const Frame f = Gather({{p, {0xf0, 0xc0}}});  // SANE: 1 = black
    const std::vector<uint8_t> dib = PackedDib(f, false);
    EXPECT_EQ(U32(dib, 32), 2u);
    EXPECT_EQ(dib[40], 0);     // index 0 black
    EXPECT_EQ(dib[44], 255);   // index 1 white
    EXPECT_EQ(dib[48], 0x0f);  // inverted: 0 = black
    EXPECT_EQ(dib[49], 0x3f);
    uint8_t strip[2];
    TwainRows(f, 0, 1, false, strip);  // chocolate: 0 = black
    EXPECT_EQ(strip[0], 0x0f);
    TwainRows(f, 0, 1, true, strip);  // vanilla: SANE's own bits
    EXPECT_EQ(strip[0], 0xf0);
}

TEST(Frame, ColourDibsAreBgrAndStripsKeepSanesOrder) {
    const SANE_Parameters p = Params(SANE_FRAME_RGB, 1, 2, 8);
    const Frame f = Gather({{p, {1, 2, 3, 4, 5, 6}}});
    const std::vector<uint8_t> dib = PackedDib(f, true);
    ASSERT_EQ(dib.size(), 40u + 2 * 4);
    EXPECT_EQ((std::vector<uint8_t>(dib.begin() + 40, dib.begin() + 43)), (std::vector<uint8_t>{6, 5, 4}));
    EXPECT_EQ((std::vector<uint8_t>(dib.begin() + 44, dib.begin() + 47)), (std::vector<uint8_t>{3, 2, 1}));
    uint8_t strip[3];
    TwainRows(f, 1, 5, true, strip);  // a count past the end is cut to the rows there are
    EXPECT_EQ((std::vector<uint8_t>(strip, strip + 3)), (std::vector<uint8_t>{4, 5, 6}));
}

Frame Sheet(SANE_Frame format, int depth, int width, int rows, double dpi, uint8_t white) {
    Frame f;
    f.format = format;
    f.depth = depth;
    f.width = width;
    f.rows = rows;
    f.bytesPerRow = Params(format, width, rows, depth).bytes_per_line;
    f.xResolution = f.yResolution = dpi;
    f.data.assign(static_cast<size_t>(f.bytesPerRow) * static_cast<size_t>(rows), white);
    return f;
}

// Blank sheets are left out in every layout SANE delivers (1-bit with 1 as black, 8 and 16 bits,
// gray and colour); a sheet with a band of ink stays, untouched.
TEST(Frame, BlankSheetsAreLeftOutInEveryLayout) {
    const struct {
        SANE_Frame format;
        int depth;
        uint8_t white, ink;
    } cases[] = {{SANE_FRAME_GRAY, 1, 0x00, 0xff},
                 {SANE_FRAME_GRAY, 8, 0xff, 0x00},
                 {SANE_FRAME_GRAY, 16, 0xff, 0x00},
                 {SANE_FRAME_RGB, 8, 0xf0, 0x10},
                 {SANE_FRAME_RGB, 16, 0xff, 0x00}};
    CleanOptions blank;
    blank.SkipBlank = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << (c.format == SANE_FRAME_RGB ? " rgb" : " gray"));
        Frame empty = Sheet(c.format, c.depth, 320, 400, 100, c.white);
        EXPECT_FALSE(CleanFrame(empty, blank));
        Frame marked = Sheet(c.format, c.depth, 320, 400, 100, c.white);
        std::memset(marked.data.data() + 100 * static_cast<size_t>(marked.bytesPerRow), c.ink,
                    20 * static_cast<size_t>(marked.bytesPerRow));
        const std::vector<uint8_t> before = marked.data;
        EXPECT_TRUE(CleanFrame(marked, blank));
        EXPECT_EQ(marked.data, before);
        EXPECT_TRUE(CleanFrame(empty, CleanOptions{}));  // nothing asked: nothing left out
    }
}

// A sheet scanned at a slant comes out straight, its size kept; a small sheet on the darker lid
// comes out as the sheet alone.
TEST(Frame, SkewedSheetsAreTurnedAndSheetsCutFromTheLid) {
    Frame skewed = Sheet(SANE_FRAME_GRAY, 8, 600, 800, 150, 240);
    for (int y = 0; y < skewed.rows; ++y)
        for (int x = 0; x < skewed.width; ++x) {
            const double row = y + (x - 300) * std::tan(3 * 3.14159265358979 / 180);
            if (x > 40 && x < 560 && row > 40 && row < 760 && std::fmod(row, 20.0) < 6)
                skewed.data[static_cast<size_t>(y) * 600 + static_cast<size_t>(x)] = 20;
        }
    CleanOptions deskew;
    deskew.Deskew = true;
    ASSERT_TRUE(CleanFrame(skewed, deskew));
    EXPECT_EQ(skewed.width, 600);
    EXPECT_EQ(skewed.rows, 800);
    EXPECT_LT(std::abs(FindSkewOfRows(SheetRows::Strided(skewed.data.data(), skewed.bytesPerRow, skewed.width,
                                                         skewed.rows, SheetSamples::Gray8))
                           .Angle),
              0.1);

    Frame lid = Sheet(SANE_FRAME_GRAY, 8, 400, 500, 100, 60);
    for (int y = 60; y < 360; ++y)
        for (int x = 50; x < 300; ++x)
            lid.data[static_cast<size_t>(y) * 400 + static_cast<size_t>(x)] =
                (y > 80 && y < 340 && y % 30 < 3 && x > 70 && x < 280) ? 10 : 245;
    CleanOptions crop;
    crop.Crop = true;
    ASSERT_TRUE(CleanFrame(lid, crop));
    EXPECT_NEAR(lid.width, 250, 6);
    EXPECT_NEAR(lid.rows, 300, 6);
    EXPECT_EQ(lid.data.size(), static_cast<size_t>(lid.bytesPerRow) * static_cast<size_t>(lid.rows));
}

}  // namespace
}  // namespace quirelle::twaindsm
