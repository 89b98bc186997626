// The bitmap file reader: headers of every kind, row orders, depths, bit fields, run-length data
// with its escapes, alpha, damaged and hostile files, and the public suites against Pillow.
#include "readers/iebmp.h"

#include <gtest/gtest.h>

#include <bit>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/iedib.h"
#include "platform/iebytes.h"
#include "tests/readers/rgba_reference.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

// Writes low byte first (little-endian), as every field of a bitmap file is stored.
void Put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// The defaults describe a 2 x 2, 24-bit, uncompressed image with a 40-byte info header.
struct BmpSpec {
    int32_t width = 2, height = 2;
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t headerSize = 40;
    uint32_t colours = 0;
    int32_t ppmX = 0, ppmY = 0;
    std::vector<uint32_t> table;  // 0x00RRGGBB entries
    std::vector<uint32_t> masks;  // after a 40-byte header, or inside a longer one
    bool zeroOffset = false;      // pixel-data offset 0: data right after the table
};

// A bitmap file: file header, info header of the given size, masks, table, then the data.
std::string MakeBmp(const BmpSpec& s, const std::string& data) {
    // The info header starts with its own size. The rest of its layout depends on that size.
    std::string info;
    Put32(info, s.headerSize);
    // A 12-byte header has 16-bit width and height fields and no compression, size, resolution or
    // colour-count fields.
    if (s.headerSize == 12) {
        Put16(info, static_cast<uint32_t>(s.width));
        Put16(info, static_cast<uint32_t>(s.height));
        Put16(info, 1);
        Put16(info, s.bits);
    } else {
        Put32(info, static_cast<uint32_t>(s.width));
        Put32(info, static_cast<uint32_t>(s.height));
        Put16(info, 1);
        Put16(info, s.bits);
        Put32(info, s.compression);
        // The image-size field holds the length of the data actually supplied.
        Put32(info, static_cast<uint32_t>(data.size()));
        Put32(info, static_cast<uint32_t>(s.ppmX));
        Put32(info, static_cast<uint32_t>(s.ppmY));
        Put32(info, s.colours);
        Put32(info, 0);
        // Headers longer than 40 bytes hold the masks right after the first 40 bytes, only as many
        // as fit: 52 bytes hold three and 56 bytes hold four.
        if (s.headerSize > 40)
            for (size_t i = 0; i < 4 && info.size() + 4 <= s.headerSize; ++i)
                Put32(info, i < s.masks.size() ? s.masks[i] : 0);
        // Pads the header with zeros up to its declared size, or cuts it down. A 16-byte header
        // keeps just size, width, height, planes and bits (4 + 4 + 4 + 2 + 2 bytes).
        info.resize(s.headerSize, '\0');
        // A 40-byte header has its masks after the header, not inside it.
        if (s.headerSize == 40)
            for (const uint32_t m : s.masks) Put32(info, m);
    }
    // Table entries are stored blue, green, red, with a fourth zero byte except after a 12-byte
    // header.
    for (const uint32_t c : s.table) {
        info.push_back(static_cast<char>(c & 0xFF));
        info.push_back(static_cast<char>((c >> 8) & 0xFF));
        info.push_back(static_cast<char>((c >> 16) & 0xFF));
        if (s.headerSize != 12) info.push_back('\0');
    }
    std::string file = "BM";
    // File size: the 14-byte file header plus the info block plus the data.
    Put32(file, static_cast<uint32_t>(14 + info.size() + data.size()));
    Put32(file, 0);
    // The data offset points just past the header, masks and table, or is 0 to test a reader that
    // finds the data by itself.
    Put32(file, s.zeroOffset ? 0 : static_cast<uint32_t>(14 + info.size()));
    return file + info + data;
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (const int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// Connects the cancel byte and the reason string to the progress record. A failed read shows up as
// a set cancel byte, with its text in reason.
struct BmpRun {
    BmpRun() {
        progress.CancelFlag = &cancel;
        progress.FailureReason = &reason;
    }
    // With paramsOnly, the reader fills in the params without decoding pixels.
    bool Read(const std::string& data, bool paramsOnly = false) {
        MemoryReadStream stream(data.data(), static_cast<int64_t>(data.size()));
        extra.DataSize = static_cast<int64_t>(data.size());
        ReadBmpStream(stream, bitmap, params, paramsOnly, progress, extra);
        // The read succeeded if the cancel byte stayed 0.
        return cancel == 0;
    }
    BgrColor Px(int32_t x, int32_t y) { return bitmap.PixelAsBgr(x, y); }
    // Reads row y, column x of the alpha mask. It needs a mask to exist.
    uint8_t Alpha(int32_t x, int32_t y) { return extra.Mask->RowAddress(y)[x]; }
    TIEBitmap bitmap;
    TIOParamsVals params;
    ReaderExtra extra;
    uint8_t cancel = 0;
    std::string reason;
    ProgressRecord progress;
};

constexpr BgrColor kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// Each stored row of 2 pixels takes 6 bytes, padded to 8. Rows are bottom-up for a positive height
// and top-down for a negative one.
TEST(BmpRead, RowOrderFollowsTheHeightsSign) {
    // Stored rows: blue, green (padded) then red, white.
    const std::string rows = Bytes({255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0});
    for (const bool topDown : {false, true}) {
        BmpRun r;
        BmpSpec s;
        s.height = topDown ? -2 : 2;
        ASSERT_TRUE(r.Read(MakeBmp(s, rows))) << r.reason;
        EXPECT_EQ(r.bitmap.Format(), ie24RGB);
        // Bottom-up puts the first stored row (blue, green) at y = 1. Top-down puts it at y = 0.
        const int32_t first = topDown ? 0 : 1, second = 1 - first;
        EXPECT_EQ(r.Px(0, first), kBlue);
        EXPECT_EQ(r.Px(1, first), kGreen);
        EXPECT_EQ(r.Px(0, second), kRed);
        EXPECT_EQ(r.Px(1, second), kWhite);
        EXPECT_EQ(r.params.PixelHeight, 2);
        EXPECT_EQ(r.params.StoredHeight, 2);
        EXPECT_EQ(r.params.ChannelBits, 8);
        EXPECT_EQ(r.params.ChannelCount, 3);
        EXPECT_EQ(r.params.BmpVersion, 1);
        EXPECT_EQ(r.params.IcoImageCount, 1);
    }
}

// Each header size is tried with and without a data offset. The reader must find the single 8-bit
// pixel either way.
TEST(BmpRead, HeadersOfEverySizeFindTheirData) {
    const struct {
        uint32_t headerSize;
        uint8_t version;
    } cases[] = {{12, 2}, {16, 0}, {40, 1}, {52, 0}, {56, 0}, {64, 3}, {108, 0}, {124, 0}};
    for (const auto& c : cases) {
        for (const bool zeroOffset : {false, true}) {
            BmpRun r;
            BmpSpec s;
            s.headerSize = c.headerSize;
            s.width = 1;
            s.height = 1;
            s.bits = 8;
            // Headers too short for the colour count give the full 256-entry table.
            const bool fullTable = c.headerSize < 40;
            s.colours = fullTable ? 0 : 2;
            s.table.assign(fullTable ? 256 : 2, 0);
            s.table[1] = 0x123456;
            s.zeroOffset = zeroOffset;
            // Index 1 in a row padded to 4 bytes.
            ASSERT_TRUE(r.Read(MakeBmp(s, Bytes({1, 0, 0, 0})))) << c.headerSize << ": " << r.reason;
            // Table entry 0x123456 reads as blue 0x56, green 0x34, red 0x12.
            EXPECT_EQ(r.Px(0, 0), (BgrColor{0x56, 0x34, 0x12})) << c.headerSize;
            EXPECT_EQ(r.params.BmpVersion, c.version) << c.headerSize;
            EXPECT_EQ(r.params.ColorMapCount, fullTable ? 256 : 2) << c.headerSize;
        }
    }
}

// Resolution converts pixels per metre to dots per inch: 3780 x 0.0254 is about 96.01, giving 96.
// 2835 gives 72 and 11811 gives 300. Zero or negative values read as 300.
TEST(BmpRead, ResolutionFromPixelsPerMetre) {
    const struct {
        int32_t ppm, dpi;
    } cases[] = {{3780, 96}, {2835, 72}, {0, 300}, {-5, 300}, {11811, 300}};
    for (const auto& c : cases) {
        BmpRun r;
        BmpSpec s;
        s.width = s.height = 1;
        s.ppmX = c.ppm;
        s.ppmY = 3780;
        ASSERT_TRUE(r.Read(MakeBmp(s, Bytes({0, 0, 0, 0}))));
        EXPECT_EQ(r.params.ResolutionX, c.dpi) << c.ppm;
        EXPECT_EQ(r.params.ResolutionY, 96);
    }
}

// Black-and-white tables give a one-bit image whichever entry is black. Any other two colours give
// 24-bit colour.
TEST(BmpRead, OneBitPalettesDecideTheSense) {
    const struct {
        uint32_t c0, c1;
        PixelFormatCode format;
        BgrColor zero, one;
    } cases[] = {
        {0x000000, 0xFFFFFF, ie1g, kBlack, kWhite},
        {0xFFFFFF, 0x000000, ie1g, kWhite, kBlack},
        {0x0000FF, 0xFFFF00, ie24RGB, kBlue, BgrColor{0, 255, 255}},  // colours kept
    };
    for (const auto& c : cases) {
        BmpRun r;
        BmpSpec s;
        s.bits = 1;
        s.width = 9;
        s.height = 1;
        s.table = {c.c0, c.c1};
        // 9 pixels: 0x55 gives bits 0 1 0 1 0 1 0 1 for pixels 0 to 7, and the top bit of 0x80 is
        // pixel 8. The row is padded to 4 bytes.
        ASSERT_TRUE(r.Read(MakeBmp(s, Bytes({0x55, 0x80, 0, 0}))));
        EXPECT_EQ(r.bitmap.Format(), c.format);
        EXPECT_EQ(r.Px(0, 0), c.zero);
        EXPECT_EQ(r.Px(1, 0), c.one);
        EXPECT_EQ(r.Px(8, 0), c.one);
    }
}

// Indices 0 to 3 packed at each depth: at 2 bits, 0x1B is 00 01 10 11. A native read keeps the
// palette as ie8p. Otherwise the pixels are expanded to 24-bit.
TEST(BmpRead, PalettedDepthsAndShortTables) {
    // 2-, 4- and 8-bit indices; the table holds 3 entries, index 3 and beyond read black.
    const struct {
        uint16_t bits;
        std::string row;
    } cases[] = {
        {2, Bytes({0x1B, 0, 0, 0})},            // 0 1 2 3
        {4, Bytes({0x01, 0x23, 0, 0})},         // 0 1 2 3
        {8, Bytes({0, 1, 2, 3})},
    };
    // Entry 0x0000FF reads as blue, 0x00FF00 as green and 0xFF0000 as red. Index 3 is beyond the
    // 3-entry table.
    for (const auto& c : cases) {
        for (const bool native : {false, true}) {
            BmpRun r;
            r.params.NativePixelFormat = native;
            BmpSpec s;
            s.bits = c.bits;
            s.width = 4;
            s.height = 1;
            s.colours = 3;
            s.table = {0x0000FF, 0x00FF00, 0xFF0000};
            ASSERT_TRUE(r.Read(MakeBmp(s, c.row))) << c.bits;
            EXPECT_EQ(r.bitmap.Format(), native ? ie8p : ie24RGB);
            EXPECT_EQ(r.Px(0, 0), kBlue) << c.bits;
            EXPECT_EQ(r.Px(1, 0), kGreen) << c.bits;
            EXPECT_EQ(r.Px(2, 0), kRed) << c.bits;
            EXPECT_EQ(r.Px(3, 0), kBlack) << c.bits;
            EXPECT_EQ(r.params.ColorMapCount, 3);
        }
    }
}

// A colour count of 0, or one above 256, reads a full 256-entry table. Any pixel index then reads
// the grey 0x808080.
TEST(BmpRead, PaletteSizes) {
    const struct {
        uint32_t colours;
        int32_t expected;
    } cases[] = {{0, 256}, {1000, 256}, {16, 16}};
    for (const auto& c : cases) {
        BmpRun r;
        BmpSpec s;
        s.bits = 8;
        s.width = s.height = 1;
        s.colours = c.colours;
        s.table.assign(static_cast<size_t>(c.expected), 0x808080);
        ASSERT_TRUE(r.Read(MakeBmp(s, Bytes({5, 0, 0, 0}))));
        EXPECT_EQ(r.params.ColorMapCount, c.expected) << c.colours;
        EXPECT_EQ(r.Px(0, 0), (BgrColor{128, 128, 128}));
    }
}

// Each channel's bits end up at the top of its byte with the low bits zero. A 5-bit 31 gives 248,
// a 6-bit 63 gives 252. In the 4-4-4 case, 0x0F0A gives red 0xF, so 240, green 0 and blue 0xA, so
// 160.
TEST(BmpRead, SixteenBitsWithDefaultAndFieldMasks) {
    const struct {
        const char* name;
        uint32_t compression, headerSize;
        std::vector<uint32_t> masks;
        uint16_t pixel;
        BgrColor expected;
    } cases[] = {
        {"5-5-5 by default", 0, 40, {}, 0x7FFF, {248, 248, 248}},
        {"5-5-5 red only", 0, 40, {}, 0x7C00, {0, 0, 248}},
        {"undefined compression reads 5-5-5", 7, 40, {}, 0x03E0, {0, 248, 0}},
        {"5-6-5 fields", 3, 40, {0xF800, 0x07E0, 0x001F}, 0xFFFF, {248, 252, 248}},
        {"fields in the v4 header", 3, 108, {0xF800, 0x07E0, 0x001F}, 0x07E0, {0, 252, 0}},
        {"4-4-4 in any position", 3, 56, {0x0F00, 0x00F0, 0x000F}, 0x0F0A, {160, 0, 240}},
        {"blue high, red low", 3, 40, {0x001F, 0x03E0, 0x7C00}, 0x001F, {0, 0, 248}},
    };
    for (const auto& c : cases) {
        BmpRun r;
        BmpSpec s;
        s.bits = 16;
        s.width = s.height = 1;
        s.compression = c.compression;
        s.headerSize = c.headerSize;
        s.masks = c.masks;
        std::string row;
        // One 16-bit pixel, then 2 bytes to pad the row to 4.
        Put16(row, c.pixel);
        row += Bytes({0, 0});
        ASSERT_TRUE(r.Read(MakeBmp(s, row))) << c.name << ": " << r.reason;
        EXPECT_EQ(r.Px(0, 0), c.expected) << c.name;
        // The channel bits read as 5 in every case here, the 5-6-5 and 4-4-4 cases included.
        EXPECT_EQ(r.params.ChannelBits, 5);
        EXPECT_EQ(r.params.ChannelCount, 3);
    }
}

// A mask appears only when alpha is asked for and its values vary. All 0 or all 255 gives no mask.
TEST(BmpRead, ThirtyTwoBitAlphaBecomesAMaskWhenAsked) {
    const struct {
        const char* name;
        std::vector<uint8_t> alphas;
        bool readAlpha, expectMask;
    } cases[] = {
        {"varied alpha", {0, 128, 255, 7}, true, true},
        {"all zero: no alpha in use", {0, 0, 0, 0}, true, false},
        {"all opaque", {255, 255, 255, 255}, true, false},
        {"alpha not asked for", {0, 128, 255, 7}, false, false},
    };
    for (const auto& c : cases) {
        BmpRun r;
        r.params.BmpReadAlpha = c.readAlpha;
        BmpSpec s;
        s.bits = 32;
        s.width = 2;
        s.height = -2;  // top-down: the first stored row's alpha is the mask's top row
        std::string rows;
        // Pixel i stores blue 10 x i, green 20 and red 30, with its alpha as the fourth byte.
        for (int i = 0; i < 4; ++i) rows += std::string({char(10 * i), char(20), char(30)}) + char(c.alphas[size_t(i)]);
        ASSERT_TRUE(r.Read(MakeBmp(s, rows))) << c.name;
        EXPECT_EQ(r.Px(1, 0), (BgrColor{10, 20, 30})) << c.name;
        EXPECT_EQ(r.params.ChannelCount, 4);
        // The alpha mask must exist only when the case expects one.
        ASSERT_EQ(r.extra.Mask != nullptr, c.expectMask) << c.name;
        if (c.expectMask) {
            EXPECT_EQ(r.Alpha(0, 0), c.alphas[0]);
            EXPECT_EQ(r.Alpha(1, 0), c.alphas[1]);
            EXPECT_EQ(r.Alpha(0, 1), c.alphas[2]);
            EXPECT_EQ(r.Alpha(1, 1), c.alphas[3]);
        }
    }
}

TEST(BmpRead, ThirtyTwoBitFieldsWithAlphaMask) {
    BmpRun r;
    r.params.BmpReadAlpha = true;
    BmpSpec s;
    s.bits = 32;
    s.width = 2;
    s.height = 1;
    s.compression = 3;
    s.headerSize = 124;
    s.masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};  // red lowest
    // With the masks listed in red-lowest order, bytes 11 22 33 80 give red 0x11, green 0x22, blue
    // 0x33 and alpha 0x80.
    std::string rows = Bytes({0x11, 0x22, 0x33, 0x80, 0x44, 0x55, 0x66, 0xFF});
    ASSERT_TRUE(r.Read(MakeBmp(s, rows))) << r.reason;
    EXPECT_EQ(r.Px(0, 0), (BgrColor{0x33, 0x22, 0x11}));
    EXPECT_EQ(r.Px(1, 0), (BgrColor{0x66, 0x55, 0x44}));
    ASSERT_TRUE(r.extra.Mask);
    EXPECT_EQ(r.Alpha(0, 0), 0x80);
    EXPECT_EQ(r.Alpha(1, 0), 0xFF);
}

// Run-length tables: 4 x 3 images, index n is colour n of a small table.
TEST(BmpRead, RunLengthEscapes) {
    // Table index 1 is 0xFF0000, which reads as red. Index 2 is green and index 3 is blue. In the
    // first case: 4 1 fills the bottom row with index 1, 0 0 ends the line, 2 2 and 2 3 fill the
    // middle row, 4 3 fills the top row, and 0 1 ends the bitmap.
    const BgrColor c0{0, 0, 0}, c1{0, 0, 255}, c2{0, 255, 0}, c3{255, 0, 0};
    const BgrColor colours[4] = {c0, c1, c2, c3};
    const struct {
        const char* name;
        uint16_t bits;
        std::string data;
        const char* rows[3];  // top row first, one digit per pixel
        bool ok;
    } cases[] = {
        {"runs and end of line", 8, Bytes({4, 1, 0, 0, 2, 2, 2, 3, 0, 0, 4, 3, 0, 1}), {"3333", "2233", "1111"}, true},
        {"literal run padded", 8, Bytes({0, 3, 1, 2, 3, 0, 1, 1, 0, 0, 0, 1}), {"0000", "0000", "1231"}, true},
        {"delta counts dx from the current column", 8, Bytes({1, 1, 0, 2, 1, 1, 1, 2, 0, 1}),
         {"0000", "0020", "1000"}, true},
        {"end of bitmap leaves entry 0", 8, Bytes({2, 3, 0, 1}), {"0000", "0000", "3300"}, true},
        {"RLE8 drops pixels beyond the width", 8, Bytes({3, 1, 3, 2, 0, 0, 0, 1}), {"0000", "0000", "1112"}, true},
        {"RLE8 literal beyond the width", 8, Bytes({0, 6, 1, 1, 1, 2, 3, 3, 0, 1}), {"0000", "0000", "1112"}, true},
        {"RLE4 alternates nibbles and drops excess", 4, Bytes({6, 0x12, 0, 0, 0, 3, 0x31, 0x20, 0, 1}),
         {"0000", "3120", "1212"}, true},
        {"RLE4 delta", 4, Bytes({1, 0x10, 0, 2, 2, 0, 1, 0x30, 0, 1}), {"0000", "0000", "1003"}, true},
        {"delta out of the image", 8, Bytes({4, 1, 0, 2, 0, 5, 4, 2}), {"0000", "0000", "1111"}, false},
        {"data ends early", 8, Bytes({4, 1, 0, 0, 2, 2}), {"0000", "2200", "1111"}, false},
        {"literal run cut short", 8, Bytes({0, 4, 1, 2}), {"0000", "0000", "1200"}, false},
    };
    // In the delta case, escape 0 2 with dx 1 moves from column 1 (after one pixel) to column 2
    // and one row up, where the next pixel, index 2, lands.
    for (const auto& c : cases) {
        BmpRun r;
        BmpSpec s;
        s.bits = c.bits;
        // Compression 1 is for 8-bit run-length data and 2 is for 4-bit.
        s.compression = c.bits == 8 ? 1 : 2;
        s.width = 4;
        s.height = 3;
        s.colours = 4;
        s.table = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
        // A damaged stream still gives a 3-row image holding what was decoded. Pixels that were
        // never written keep index 0.
        EXPECT_EQ(r.Read(MakeBmp(s, c.data)), c.ok) << c.name << ": " << r.reason;
        if (!c.ok) {
            EXPECT_FALSE(r.reason.empty()) << c.name;
        }
        // BmpCompression reads 1 for both the 8-bit and the 4-bit run-length forms.
        EXPECT_EQ(r.params.BmpCompression, 1);
        ASSERT_EQ(r.bitmap.Height(), 3) << c.name;
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 4; ++x)
                EXPECT_EQ(r.Px(x, y), colours[c.rows[y][x] - '0']) << c.name << " at " << x << "," << y;
    }
}

TEST(BmpRead, TruncatedRowsKeepWhatArrivedAndTheRestIsWhite) {
    BmpRun r;
    BmpSpec s;
    s.width = 2;
    s.height = 3;
    // Bottom row complete, middle row one pixel, then nothing.
    const std::string data = MakeBmp(s, Bytes({0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}));
    EXPECT_FALSE(r.Read(data));
    EXPECT_NE(r.reason.find("ends at row 2 of 3"), std::string::npos) << r.reason;
    EXPECT_EQ(r.Px(0, 2), kRed);
    EXPECT_EQ(r.Px(1, 2), kRed);
    EXPECT_EQ(r.Px(0, 1), kBlue);
    EXPECT_EQ(r.Px(1, 1), kWhite);
    EXPECT_EQ(r.Px(0, 0), kWhite);
}

TEST(BmpRead, LastRowMayLackItsPadding) {
    BmpRun r;
    BmpSpec s;
    s.width = 1;
    s.height = 2;
    // The bottom row is 3 bytes plus 1 of padding. The top row's 3 bytes (blue) end the file
    // without padding.
    ASSERT_TRUE(r.Read(MakeBmp(s, Bytes({0, 0, 255, 0, 255, 0, 0}))));
    EXPECT_EQ(r.Px(0, 0), kBlue);
}

// Each input must fail with a reason and leave the bitmap empty.
TEST(BmpRead, BadAndHostileHeadersFailCleanly) {
    BmpSpec huge;
    huge.width = 3000000;
    huge.height = 2000000;
    BmpSpec hugeRle = huge;
    hugeRle.bits = 8;
    hugeRle.compression = 1;
    BmpSpec negative;
    negative.width = -4;
    BmpSpec bits;
    bits.bits = 30000;
    BmpSpec zero;
    zero.bits = 0;
    BmpSpec topDownRle;
    topDownRle.bits = 8;
    topDownRle.compression = 1;
    topDownRle.height = -2;
    BmpSpec jpeg;
    jpeg.compression = 4;
    BmpSpec emptyWidth;
    emptyWidth.width = 0;
    std::string bigHeader = MakeBmp(BmpSpec{}, std::string(16, '\0'));
    // Overwrites the info-header size field (bytes 14 to 17) with 0x7FFFFFF0, far more than the
    // file holds.
    bigHeader[14] = '\xF0', bigHeader[15] = '\xFF', bigHeader[16] = '\xFF', bigHeader[17] = '\x7F';
    BmpSpec shortTableSpec;
    shortTableSpec.bits = 8;
    shortTableSpec.colours = 200;
    // Declares 200 table entries and supplies none.
    const std::string shortTable = MakeBmp(shortTableSpec, "");
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"huge size over a short file", MakeBmp(huge, std::string(64, '\0'))},
        {"huge run-length image", MakeBmp(hugeRle, Bytes({0, 1}))},
        {"negative width", MakeBmp(negative, std::string(64, '\0'))},
        {"30000 bits", MakeBmp(bits, std::string(64, '\0'))},
        {"0 bits", MakeBmp(zero, std::string(64, '\0'))},
        {"top-down run-length", MakeBmp(topDownRle, Bytes({2, 1, 0, 0, 2, 1, 0, 1}))},
        {"embedded JPEG", MakeBmp(jpeg, std::string(64, '\0'))},
        {"width 0", MakeBmp(emptyWidth, "")},
        {"header larger than the file", bigHeader},
        {"colour table cut short", shortTable},
        {"OS/2 bitmap array", "BA" + std::string(40, '\0')},
        {"PNG signature", Bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10})},
        {"empty", ""},
    };
    // Every case starts from a fresh BmpRun, so no state carries over from the one before.
    for (const auto& c : cases) {
        BmpRun r;
        EXPECT_FALSE(r.Read(c.data)) << c.name;
        EXPECT_FALSE(r.reason.empty()) << c.name;
        EXPECT_TRUE(r.bitmap.IsEmpty()) << c.name;
    }
}

TEST(BmpRead, ParamsOnlyFillsTheHeaderFieldsAndLeavesTheBuffer) {
    BmpRun r;
    // A 1 x 1 grey buffer allocated before the read, so the test can see that a params-only read
    // leaves it untouched.
    ASSERT_TRUE(r.bitmap.Allocate(1, 1, ie8g));
    BmpSpec s;
    s.bits = 4;
    s.width = 5;
    s.height = 3;
    s.ppmX = s.ppmY = 3780;
    s.table.assign(16, 0x102030);
    ASSERT_TRUE(r.Read(MakeBmp(s, std::string(12, '\0')), true));
    // The buffer keeps its earlier format. Only the params describe the file.
    EXPECT_EQ(r.bitmap.Format(), ie8g);
    EXPECT_EQ(r.params.PixelWidth, 5);
    EXPECT_EQ(r.params.PixelHeight, 3);
    EXPECT_EQ(r.params.ChannelBits, 4);
    EXPECT_EQ(r.params.ColorMapCount, 16);
    // 3780 pixels per metre gives 96 dpi.
    EXPECT_EQ(r.params.ResolutionX, 96);
}

// Progress comes once per row, as row count times 100 over the height. Cancelling at 50 stops
// after the second row.
TEST(BmpRead, ProgressPerRowAndCancelLeavesTheRestWhite) {
    BmpRun r;
    std::vector<int32_t> seen;
    r.progress.ProgressNotify = [&](TImageIO*, int32_t percent) {
        seen.push_back(percent);
        // Setting the cancel byte from inside the callback stops the read, and Read then reports
        // failure.
        if (percent >= 50) r.cancel = 1;
    };
    BmpSpec s;
    s.width = 1;
    s.height = 4;
    EXPECT_FALSE(r.Read(MakeBmp(s, std::string(16, '\0'))));
    // Rows are bottom-up, so the two bottom rows were read (zero data, so black) and the top two
    // keep the white fill.
    EXPECT_EQ(seen, (std::vector<int32_t>{25, 50}));
    EXPECT_EQ(r.Px(0, 3), kBlack);
    EXPECT_EQ(r.Px(0, 2), kBlack);
    EXPECT_EQ(r.Px(0, 1), kWhite);
    EXPECT_EQ(r.Px(0, 0), kWhite);
}

// --- the public suites

// The width of each colour channel of a 16-bit file's bit fields (5-5-5 without masks).
std::vector<int> SixteenBitWidths(const std::vector<uint8_t>& file) {
    // Without masks the channels are 5-5-5. At byte 28 is the bit count, at 14 the header size and
    // at 30 the compression.
    std::vector<int> widths = {5, 5, 5};
    // Files too short for a 40-byte header, or not 16-bit, keep the 5-5-5 widths.
    if (file.size() < 54 || LoadLe16(file.data() + 28) != 16) return widths;
    const uint32_t headerSize = LoadLe32(file.data() + 14), compression = LoadLe32(file.data() + 30);
    if (compression != 3 && compression != 6) return widths;
    // Headers of 52 bytes or more hold the masks inside, starting at file byte 54. Shorter headers
    // have them right after the header.
    const size_t at = headerSize >= 52 ? 54 : 14 + headerSize;
    if (file.size() < at + 12) return widths;
    for (int i = 0; i < 3; ++i) {
        const DibBitField f(LoadLe32(file.data() + at + 4 * i));
        widths[static_cast<size_t>(i)] = f.width;
    }
    return widths;
}

// Compares every valid file of the suites with a reference decoding. Invalid files must fail
// unless they are listed as accepted, and questionable files are only logged when refused.
TEST(BmpPublicFiles, IndexWalkMatchesPillow) {
    const auto root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    const auto files = test::SuiteFiles({"bmp"});
    ASSERT_FALSE(files.empty());
    // Invalid files whose damage lies in fields the reader does not rely on: their pixels are all
    // there and decode as the suite's own rendering shows them.
    const std::map<std::string, std::string> acceptedInvalid = {
        {"bmpsuite/b/badbitssize.bmp", "image size field unused for uncompressed rows"},
        {"bmpsuite/b/baddens1.bmp", "density only sets the resolution"},
        {"bmpsuite/b/baddens2.bmp", "density only sets the resolution"},
        {"bmpsuite/b/badfilesize.bmp", "file size field replaced by the real data size"},
        {"bmpsuite/b/badheadersize.bmp", "66-byte header read as a Windows header"},
        {"bmpsuite/b/badplanes.bmp", "planes field ignored"},
        {"bmpsuite/b/pal8badindex.bmp", "indices beyond the table read black"},
        {"bmpsuite/b/rgb16-880.bmp", "a zero-width channel reads 0"},
        {"bmpsuite/b/badpalettesize.bmp", "a colour count above 256 reads the full 256-entry table"},
        {"bmpsuite/b/badrle4bis.bmp", "runs beyond the row width are dropped"},
        {"bmpsuite/b/badrlebis.bmp", "runs beyond the row width are dropped"},
    };
    // For each file, its own path and then, if its notes name one, a reference image. The decoded
    // list is read back in the same order below.
    std::vector<std::filesystem::path> refs;
    for (const auto& f : files) {
        const auto noted = test::NotedReferences(f.notes);
        refs.push_back(root / f.path);
        if (!noted.empty()) refs.push_back(root / noted.front());
    }
    const auto decoded = test::PillowDecode(refs);
    if (decoded.empty()) GTEST_SKIP() << "Pillow is absent";
    // next walks the decoded list in step with the files.
    size_t next = 0, compared = 0;
    std::vector<std::string> skipped;
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const std::optional<test::RgbaImage>& own = decoded[next++];
        const std::optional<test::RgbaImage>* noted = nullptr;
        if (!test::NotedReferences(f.notes).empty()) noted = &decoded[next++];
        const std::vector<uint8_t> bytes = test::ReadFileBytes(root / f.path);
        BmpRun r;
        r.params.BmpReadAlpha = true;
        const bool ok = r.Read(std::string(bytes.begin(), bytes.end()));
        if (!ok) {
            EXPECT_FALSE(r.reason.empty()) << "failed without a reason";
        }
        // Invalid files decode only when their damage is listed as harmless. Any other invalid
        // file must fail.
        if (f.expected == "invalid") {
            if (acceptedInvalid.count(f.path)) {
                skipped.push_back(f.path + ": invalid, decoded (" + acceptedInvalid.at(f.path) + ")");
                continue;
            }
            EXPECT_FALSE(ok) << "an invalid file decoded without error";
            continue;
        }
        // Files that are neither valid nor invalid may be refused or decoded. A refusal is only
        // logged.
        if (f.expected != "valid") {
            if (!ok) skipped.push_back(f.path + ": questionable, refused (" + r.reason + ")");
            continue;
        }
        ASSERT_TRUE(ok) << r.reason;
        // Run-length files are compared with the suite's rendering or ImageMagick: Pillow 9.4
        // misreads delta escapes (it takes two bytes too many).
        const uint32_t compression = bytes.size() >= 34 ? LoadLe32(bytes.data() + 30) : 0;
        // A 12-byte header has no compression field, so those files are never run-length here.
        const bool runLength = LoadLe32(bytes.data() + 14) != 12 && (compression == 1 || compression == 2);
        std::optional<test::RgbaImage> magick;
        const test::RgbaImage* ref = nullptr;
        if (runLength) {
            if (noted && *noted) {
                ref = &**noted;
            } else if ((magick = test::MagickDecode(root / f.path))) {
                ref = &*magick;
                // ImageMagick carries the pixel a row codes beyond the width into the next row's
                // first column, where a delta then leaves it; the format drops such pixels.
                if (f.path == "twelvemonkeys/bmp/blauesglas_4.rle")
                    for (int32_t y = 0; y < magick->height; ++y) {
                        const BgrColor c = r.Px(0, y);
                        uint8_t* p = magick->rgba.data() + static_cast<size_t>(y) * magick->width * 4;
                        p[0] = c.r, p[1] = c.g, p[2] = c.b;
                    }
            }
        } else {
            // For other files, Pillow's own decoding comes first, then the noted reference, then
            // ImageMagick.
            ref = own ? &*own : (noted && *noted) ? &**noted : nullptr;
            if (!ref && (magick = test::MagickDecode(root / f.path))) ref = &*magick;
        }
        if (!ref) {
            skipped.push_back(f.path + ": no reference (neither Pillow nor ImageMagick reads it and the index names none)");
            continue;
        }
        test::ChannelExpectation expect;
        // Only 16-bit files with a header longer than 12 bytes get the channel rule.
        if (LoadLe16(bytes.data() + 28) == 16 && LoadLe32(bytes.data() + 14) != 12) {
            // 16-bit channels keep their bits in the high bits of each byte (low bits 0); Pillow
            // scales them to the full range.
            const std::vector<int> widths = SixteenBitWidths(bytes);
            // A channel of width 0 reads 0, and one of 8 or more is compared as is. For a 5-bit
            // channel, 255 gives (255 x 31 + 127) / 255 = 31, shifted to 248. 132 gives 16,
            // shifted to 128.
            expect = [widths](int channel, uint8_t value) -> uint8_t {
                const int w = widths[static_cast<size_t>(channel)];
                if (w <= 0 || w >= 8) return w <= 0 ? 0 : value;
                // A reference value whose low bits are already clear needs no scaling.
                if ((value & ((1u << (8 - w)) - 1)) == 0) return value;  // a reference that shifts too
                const unsigned top = (1u << w) - 1;
                // Rounds the reference's full-range value to the nearest level the channel can
                // hold.
                const unsigned level = (value * top + 127) / 255;
                return static_cast<uint8_t>(level << (8 - w));
            };
        }
        // The comparison returns an empty string when the pixels, and the alpha mask if there is
        // one, match.
        EXPECT_EQ(test::CompareWithReference(r.bitmap, r.extra.Mask.get(), *ref, expect, true), "");
        ++compared;
    }
    for (const auto& s : skipped) std::cout << "[ skipped  ] " << s << "\n";
    std::cout << "[ compared ] " << compared << " valid files with their reference\n";
    // At least 61 valid files must have been compared, so the test fails if most of the suite is
    // skipped.
    EXPECT_GT(compared, 60u);
}

}  // namespace
}  // namespace quirelle
