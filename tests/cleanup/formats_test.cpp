// Clean-up across pixel formats and row layouts: every format of the image buffer keeps its
// format (palette, alpha plane) through turning and cropping, crops are exact to the pixel, and
// raw rows as a scanner delivers them (lineart with black as 1 bits, rows stored bottom-up) are
// cleaned as their buffer would be.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "recognise/cleanup.h"
#include "tests/cleanup/scanpages.h"

namespace quirelle {
namespace {

// A small page of dark bars (lines of "text") turned by 5 degrees, drawn into any format
// through its gray level.
void DrawBars(TIEBitmap& b, double angle) {
    const double t = std::tan(angle * 3.14159265358979323846 / 180);
    const int32_t w = b.Width(), h = b.Height();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Bars 6 pixels thick every 20 rows, between margins, rising to the right.
            const double row = y + (x - w / 2.0) * t;
            const bool ink =
                x > 40 && x < w - 40 && row > 40 && row < h - 40 && std::fmod(row, 20.0) < 6 && (x / 37) % 5 != 4;
            const uint8_t v = ink ? 20 : 240;
            switch (b.Format()) {
                case ie1g: b.SetPixel1(x, y, !ink); break;
                case ie8g: b.SetPixel8(x, y, v); break;
                case ie8p: b.SetPixel8(x, y, ink ? 1 : 0); break;
                case ie16gray: b.SetPixel16(x, y, static_cast<uint16_t>(v * 257)); break;
                case ie24RGB: b.SetPixel24(x, y, BgrColor{v, v, static_cast<uint8_t>(v * 0.9)}); break;
                case ie32RGBX: b.SetPixel32(x, y, 0xFF000000u | v | (v << 8) | (static_cast<uint32_t>(v) << 16)); break;
                case ieRGB48:
                    b.SetPixel48(x, y,
                                 TRGB48{static_cast<uint16_t>(v * 257), static_cast<uint16_t>(v * 257),
                                        static_cast<uint16_t>(v * 257)});
                    break;
                case ieCMYK: b.SetPixel32(x, y, v | (v << 8) | (static_cast<uint32_t>(v) << 16) | 0xFF000000u); break;
                default: break;
            }
        }
    if (b.Format() == ie8p) {
        b.SetPaletteEntry(0, BgrColor{240, 240, 240});
        b.SetPaletteEntry(1, BgrColor{20, 20, 20});
        b.SetPaletteEntry(2, BgrColor{255, 255, 255});
    }
}

TEST(CleanupFormats, EveryFormatIsTurnedAndCutInItsOwnFormat) {
    for (const PixelFormatCode format : {ie1g, ie8g, ie8p, ie16gray, ie24RGB, ie32RGBX, ieRGB48, ieCMYK}) {
        TIEBitmap page(600, format, 800);
        if (format == ie8p)
            for (int i = 0; i < 256; ++i) page.SetPaletteEntry(i, BgrColor{0, 0, 0});
        DrawBars(page, 5);
        if (format == ie24RGB) page.AlphaPlane()->Fill(200);  // a half-transparent page
        const uint64_t before = test::PixelChecksum(page);
        const SkewEstimate skew = FindSkew(page);
        EXPECT_NEAR(skew.Angle, 5, 0.1) << PixelFormatName(format);
        auto straight = Deskew(page, skew);
        ASSERT_TRUE(straight) << PixelFormatName(format);
        EXPECT_EQ(test::PixelChecksum(page), before) << PixelFormatName(format);
        // ieCMYK has no row layout of its own here: it comes back as ie24RGB.
        EXPECT_EQ(straight->Format(), format == ieCMYK ? ie24RGB : format) << PixelFormatName(format);
        EXPECT_LT(std::abs(FindSkew(*straight).Angle), 0.1) << PixelFormatName(format);
        // White comes in at the corners (for the palette: its lightest entry).
        EXPECT_EQ(straight->PixelAsBgr(0, 0), (BgrColor{255, 255, 255})) << PixelFormatName(format);
        if (format == ie8p) {
            EXPECT_EQ(straight->GetPixel8(0, 0), 2);
        }
        if (format == ie24RGB) {
            ASSERT_TRUE(straight->HasAlphaPlane());
            EXPECT_EQ(straight->GetAlpha(300, 400), 200);
            EXPECT_EQ(straight->GetAlpha(0, 0), 255);  // the corners are opaque white paper
        }
        auto cut = CropPage(*straight, SheetRect{13, 21, 301, 333});
        ASSERT_TRUE(cut) << PixelFormatName(format);
        EXPECT_EQ(cut->Format(), straight->Format());
        EXPECT_EQ(cut->Width(), 301);
        EXPECT_EQ(cut->Height(), 333);
        EXPECT_EQ(cut->HasAlphaPlane(), straight->HasAlphaPlane());
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{150, 170}, std::pair{300, 332}, std::pair{7, 300}})
            EXPECT_EQ(cut->PixelAsBgr(x, y), straight->PixelAsBgr(x + 13, y + 21))
                << PixelFormatName(format) << " " << x << "," << y;
    }
}

TEST(CleanupFormats, BilevelCropsAreExactAtAnyBitOffset) {
    TIEBitmap page(203, ie1g, 41);
    for (int32_t y = 0; y < 41; ++y)
        for (int32_t x = 0; x < 203; ++x) page.SetPixel1(x, y, ((x * 7 + y * 3) % 11) < 6);
    for (const int32_t left : {0, 1, 5, 8, 13, 100}) {
        const SheetRect rect{left, 3, 203 - left - 2, 30};
        auto cut = CropPage(page, rect);
        ASSERT_TRUE(cut);
        for (int32_t y = 0; y < rect.Height; ++y)
            for (int32_t x = 0; x < rect.Width; ++x)
                ASSERT_EQ(cut->GetPixel1(x, y), page.GetPixel1(x + left, y + 3)) << left << ": " << x << "," << y;
    }
    // Clipped to the page; nothing left of it gives nothing.
    auto clipped = CropPage(page, SheetRect{190, -5, 50, 100});
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->Width(), 13);
    EXPECT_EQ(clipped->Height(), 41);
    EXPECT_FALSE(CropPage(page, SheetRect{203, 0, 10, 10}));
}

TEST(CleanupFormats, EmptyAndTinyPagesAreLeftAlone) {
    TIEBitmap empty;
    EXPECT_EQ(FindSkew(empty).Confidence, 0);
    EXPECT_FALSE(Deskew(empty));
    EXPECT_FALSE(FindSheet(empty, 300));
    EXPECT_TRUE(IsBlank(empty, 300).Blank);
    TIEBitmap tiny(3, ie24RGB, 2);
    tiny.Fill(0);
    EXPECT_FALSE(Deskew(tiny));
    EXPECT_FALSE(FindSheet(tiny, 300));
    CleanOptions all;
    all.Deskew = all.Crop = all.SkipBlank = true;
    EXPECT_FALSE(CleanPage(tiny, all).Page);
}

// Rows as a scanner hands them over: SANE's lineart (1 bits black) and 8-bit RGB, stored
// bottom-up as in a DIB. The whole clean step on them gives what it gives on the buffer.
TEST(CleanupRows, ScannerRowsAreCleanedAsTheirBufferIs) {
    TIEBitmap page(600, ie1g, 800);
    DrawBars(page, -4);
    const int32_t w = 600, h = 800;
    const size_t rowBytes = SheetRowBytes(SheetSamples::Bilevel, w);
    // Lineart rows, black = 1, bottom-up.
    std::vector<uint8_t> lineart(rowBytes * h);
    for (int32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < rowBytes; ++i)
            lineart[(h - 1 - y) * rowBytes + i] = static_cast<uint8_t>(~page.RowAddress(y)[i]);
    SheetRows rows = SheetRows::Strided(lineart.data() + (h - 1) * rowBytes, -static_cast<std::ptrdiff_t>(rowBytes), w,
                                        h, SheetSamples::Bilevel);
    rows.WhiteIsOne = false;
    CleanOptions options;
    options.Deskew = options.SkipBlank = true;
    options.Dpi = 150;
    const CleanedSheet cleaned = CleanRows(rows, options);
    EXPECT_FALSE(cleaned.Report.Blank);
    ASSERT_TRUE(cleaned.Changed);
    EXPECT_NEAR(cleaned.Report.Skew.Angle, -4, 0.1);
    ASSERT_EQ(cleaned.Width, w);
    ASSERT_EQ(cleaned.Height, h);
    ASSERT_EQ(cleaned.RowBytes, rowBytes);
    // The same page cleaned as a buffer: the same pixels, in the rows' own convention.
    const CleanedPage asBuffer = CleanPage(page, options);
    ASSERT_TRUE(asBuffer.Page);
    EXPECT_EQ(asBuffer.Report.Skew.Angle, cleaned.Report.Skew.Angle);
    for (int32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < w / 8; ++i)
            ASSERT_EQ(cleaned.Pixels[y * rowBytes + i], static_cast<uint8_t>(~asBuffer.Page->RowAddress(y)[i]))
                << y << " " << i;

    // Turns far beyond any skew (which the shears cannot make) leave the rows as they are.
    std::vector<uint8_t> copy(lineart.size(), 0x55);
    std::vector<uint8_t*> target;
    for (int32_t y = 0; y < h; ++y) target.push_back(copy.data() + y * rowBytes);
    TurnRows(rows, 170, target);
    for (int32_t y = 0; y < h; ++y) ASSERT_EQ(std::memcmp(target[y], rows.Rows[y], rowBytes), 0) << y;

    // An empty RGB sheet is blank and left as it is.
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * 3 * h, 247);
    const CleanedSheet blank = CleanRows(SheetRows::Strided(rgb.data(), w * 3, w, h, SheetSamples::Rgb24), options);
    EXPECT_TRUE(blank.Report.Blank);
    EXPECT_FALSE(blank.Changed);
}

}  // namespace
}  // namespace quirelle
