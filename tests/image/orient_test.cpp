// Turning buffers upright by the eight Exif/TIFF orientation codes, for every pixel size, with
// the alpha plane, and in a buffer whose rows live in a temporary file.
#include "image/ieorient.h"

#include <gtest/gtest.h>

#include <cstring>

#include "image/iebitmap.h"

namespace quirelle {
namespace {

struct Point {
    int32_t x, y;
};

// Where three stored pixels are seen once the image is upright, for a stored image of 5 x 3
// (seen as 5 x 3 or 3 x 5). The codes name where the stored first row and first column are seen
// (1: row at the top, column at the left; 6: row at the right, column at the top; ...), so the
// stored origin lands in the corner the name says, and its row and column neighbours follow.
struct Case {
    int32_t orientation;
    Point origin;     // stored (0, 0)
    Point rowNext;    // stored (1, 0): along the first row
    Point columnNext; // stored (0, 1): down the first column
};
constexpr int32_t kW = 5, kH = 3;
const Case kCases[] = {
    {1, {0, 0}, {1, 0}, {0, 1}},
    {2, {kW - 1, 0}, {kW - 2, 0}, {kW - 1, 1}},
    {3, {kW - 1, kH - 1}, {kW - 2, kH - 1}, {kW - 1, kH - 2}},
    {4, {0, kH - 1}, {1, kH - 1}, {0, kH - 2}},
    {5, {0, 0}, {0, 1}, {1, 0}},
    {6, {kH - 1, 0}, {kH - 1, 1}, {kH - 2, 0}},
    {7, {kH - 1, kW - 1}, {kH - 1, kW - 2}, {kH - 2, kW - 1}},
    {8, {0, kW - 1}, {0, kW - 2}, {1, kW - 1}},
};

// A value per stored pixel that no other pixel has.
uint8_t Mark(int32_t x, int32_t y) { return static_cast<uint8_t>(1 + x + y * kW); }

void Fill(TIEBitmap& b) {
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            if (b.Format() == ie1g) {
                b.SetPixel1(x, y, x == 0 && y == 0);  // only the origin is white
            } else if (b.Format() == ie8g) {
                b.SetPixel8(x, y, Mark(x, y));
            } else {
                b.SetPixel24(x, y, BgrColor{Mark(x, y), uint8_t(Mark(x, y) * 3), uint8_t(255 - Mark(x, y))});
            }
        }
}

TEST(OrientBitmap, EveryCodeMovesPixelsWhereItsNameSays) {
    for (const PixelFormatCode format : {ie8g, ie24RGB}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE("orientation " + std::to_string(c.orientation) + " format " + std::to_string(format));
            TIEBitmap b;
            ASSERT_TRUE(b.Allocate(kW, kH, format));
            Fill(b);
            TIEBitmap* alpha = b.AlphaPlane();
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) alpha->SetPixel8(x, y, static_cast<uint8_t>(Mark(x, y) + 100));
            ASSERT_TRUE(OrientBitmap(b, c.orientation));
            const bool swapped = OrientationSwapsAxes(c.orientation);
            ASSERT_EQ(b.Width(), swapped ? kH : kW);
            ASSERT_EQ(b.Height(), swapped ? kW : kH);
            ASSERT_TRUE(b.HasAlphaPlane());
            ASSERT_EQ(b.AlphaPlane()->Width(), b.Width());
            auto value = [&](Point p) {
                return format == ie8g ? b.GetPixel8(p.x, p.y) : b.GetPixel24(p.x, p.y).b;
            };
            EXPECT_EQ(value(c.origin), Mark(0, 0));
            EXPECT_EQ(value(c.rowNext), Mark(1, 0));
            EXPECT_EQ(value(c.columnNext), Mark(0, 1));
            EXPECT_EQ(b.AlphaPlane()->GetPixel8(c.rowNext.x, c.rowNext.y), Mark(1, 0) + 100);
            // Every pixel is still there exactly once.
            int sum = 0;
            for (int32_t y = 0; y < b.Height(); ++y)
                for (int32_t x = 0; x < b.Width(); ++x) sum += value({x, y});
            EXPECT_EQ(sum, kW * kH * (kW * kH + 1) / 2);
            if (format == ie24RGB) {
                const BgrColor px = b.GetPixel24(c.columnNext.x, c.columnNext.y);
                EXPECT_EQ(px.g, uint8_t(Mark(0, 1) * 3));
                EXPECT_EQ(px.r, uint8_t(255 - Mark(0, 1)));
            }
        }
    }
}

TEST(OrientBitmap, BilevelImagesKeepTheirBits) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(kW, kH, ie1g));
        Fill(b);
        ASSERT_TRUE(OrientBitmap(b, c.orientation));
        int white = 0;
        for (int32_t y = 0; y < b.Height(); ++y)
            for (int32_t x = 0; x < b.Width(); ++x) white += b.GetPixel1(x, y);
        EXPECT_EQ(white, 1);
        EXPECT_TRUE(b.GetPixel1(c.origin.x, c.origin.y));
    }
}

TEST(OrientBitmap, WideBilevelRowsAndRowsInATemporaryFile) {
    // 1-bit rows wider than a byte, in a buffer kept in a temporary file: a quarter turn
    // clockwise and back counter-clockwise gives the stored image again.
    TIEBitmap b;
    b.MemoryThreshold = 0;  // every buffer goes to a temporary file
    ASSERT_TRUE(b.Allocate(77, 45, ie1g));
    for (int32_t y = 0; y < 45; ++y)
        for (int32_t x = 0; x < 77; ++x) b.SetPixel1(x, y, ((x * 7 + y * 3) % 5) < 2);
    ASSERT_TRUE(OrientBitmap(b, 6));
    ASSERT_EQ(b.Width(), 45);
    ASSERT_TRUE(OrientBitmap(b, 8));
    ASSERT_EQ(b.Width(), 77);
    for (int32_t y = 0; y < 45; ++y)
        for (int32_t x = 0; x < 77; ++x) ASSERT_EQ(b.GetPixel1(x, y), ((x * 7 + y * 3) % 5) < 2) << x << "," << y;
}

TEST(OrientBitmap, CodesOutsideTheRangeLeaveTheBufferAlone) {
    for (const int32_t code : {0, 1, 9, -3}) {
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(kW, kH, ie8g));
        Fill(b);
        EXPECT_TRUE(OrientBitmap(b, code));
        EXPECT_EQ(b.Width(), kW);
        EXPECT_EQ(b.GetPixel8(1, 0), Mark(1, 0));
    }
}

}  // namespace
}  // namespace quirelle
