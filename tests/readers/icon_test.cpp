// The icon and cursor reader: entry selection, bitmap entries of every depth with their AND masks
// and alpha, PNG entries, hot spots, damaged and hostile files, and the public suites against
// Pillow.
#include "readers/ieicon.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/iebytes.h"
#include "tests/readers/rgba_reference.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

// Writes the low 16 bits of v as two little-endian bytes and drops the rest, so Put16(s, 0x12345)
// appends 0x45 then 0x23.
void Put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Writes four little-endian bytes, low half first, so Put32(s, 40) appends 28 00 00 00; every
// header field here is written in this byte order.
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// The image of one entry: a 40-byte header (height doubled), the colour table, the colour rows
// (pixel(x, y) gives a row's bytes from the top row's index), then the AND rows (transparent(x, y)).
struct IconImage {
    // The defaults make a 2 x 2 32-bit entry, which most tests start from before changing a field
    // or two.
    int32_t width = 2, height = 2, bits = 32;
    // Put32 writes each entry as the bytes BB GG RR 00, the layout of a bitmap colour table.
    std::vector<uint32_t> table;  // 0x00RRGGBB
    // At 8 bits and deeper, the value's low bits/8 bytes are written little-endian, so a 32-bit
    // value reads 0xAARRGGBB. Below 8 bits the value is a table index and must fit in the depth.
    std::function<uint32_t(int32_t, int32_t)> pixel;
    // True sets the pixel's AND-mask bit; the default leaves every pixel opaque.
    std::function<bool(int32_t, int32_t)> transparent = [](int32_t, int32_t) { return false; };
    // When false, no AND rows are written and the entry ends with its colour rows.
    bool withAnd = true;
    // Only a plain bitmap needs its real height here; icon entries count colour and AND rows under
    // one doubled height.
    int32_t headerHeight = -1;  // default: twice the height
};

std::string MakeDib(const IconImage& im) {
    std::string s;
    // The 40-byte info header: size, width, height, one plane, bit count, no compression, image
    // size 0, 3780 pixels per metre each way (about 96 dpi, as the first test expects), and no
    // counts of used or important colours.
    Put32(s, 40);
    Put32(s, static_cast<uint32_t>(im.width));
    // The doubled height covers the AND rows that follow the colour rows, so a 16-pixel-high entry
    // writes 32.
    Put32(s, static_cast<uint32_t>(im.headerHeight >= 0 ? im.headerHeight : 2 * im.height));
    Put16(s, 1);
    Put16(s, static_cast<uint32_t>(im.bits));
    Put32(s, 0);
    Put32(s, 0);
    Put32(s, 3780);
    Put32(s, 3780);
    Put32(s, 0);
    Put32(s, 0);
    // The colours-used field is 0, so the table's length is whatever the test supplies: 16 entries
    // for 4 bits, 256 for 8.
    for (const uint32_t c : im.table) Put32(s, c);
    // Each row pads to a multiple of 4 bytes: 3 pixels at 1 bit take 4 bytes, 16 pixels at 4 bits
    // take 8, and 2 pixels at 32 bits take 8.
    const int32_t stride = (im.width * im.bits + 31) / 32 * 4;
    // Rows are stored bottom-up, so row y = height - 1 comes first in the data, while pixel is
    // still called with a top-based y.
    for (int32_t y = im.height - 1; y >= 0; --y) {
        // The row starts zero-filled so the padding bytes are 0 and the sub-byte ORs below start
        // from clear bits.
        std::string row(static_cast<size_t>(stride), '\0');
        for (int32_t x = 0; x < im.width; ++x) {
            const uint32_t v = im.pixel(x, y);
            if (im.bits >= 8) {
                // Byte b of the value goes to byte x * bits/8 + b, so 24-bit 0x010203 is stored as
                // 03 02 01 and reads back as blue 3, green 2, red 1.
                for (int32_t b = 0; b < im.bits / 8; ++b)
                    row[static_cast<size_t>(x * im.bits / 8 + b)] = static_cast<char>((v >> (8 * b)) & 0xFF);
            } else {
                // Pixels are packed most significant bits first. At 4 bits, x = 0 shifts by 4 into
                // the high nibble and x = 1 by 0 into the low one; at 1 bit, x = 2 shifts by 5 and
                // gives 0x20.
                const int32_t bit = x * im.bits;
                row[static_cast<size_t>(bit / 8)] |= static_cast<char>(v << (8 - im.bits - bit % 8));
            }
        }
        s += row;
    }
    if (im.withAnd) {
        // AND rows hold 1 bit per pixel and are padded to 4 bytes, so a 2- or 16-pixel-wide entry
        // takes 4 bytes per row.
        const int32_t andStride = (im.width + 31) / 32 * 4;
        // These rows are bottom-up like the colour rows. A set bit, most significant first (x = 0
        // is 0x80), marks the pixel transparent.
        for (int32_t y = im.height - 1; y >= 0; --y) {
            std::string row(static_cast<size_t>(andStride), '\0');
            for (int32_t x = 0; x < im.width; ++x)
                if (im.transparent(x, y)) row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
            s += row;
        }
    }
    return s;
}

// Describes one directory entry; MakeDirectory computes the entry's size and offset itself.
struct Entry {
    int dirWidth, dirHeight, colours;
    uint16_t field1, field2;  // icons: planes, bit count; cursors: hot spot
    std::string data;
};

// Builds an icon or cursor file: a 6-byte header (0, type, count), one 16-byte entry per image,
// then each image's data. The tests use type 1 for icons and 2 for cursors.
std::string MakeDirectory(uint16_t type, const std::vector<Entry>& entries) {
    std::string s;
    Put16(s, 0);
    Put16(s, type);
    Put16(s, static_cast<uint32_t>(entries.size()));
    // Image data starts right after the directory, so with two entries the first image begins at 6
    // + 32 = 38.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * entries.size());
    for (const Entry& e : entries) {
        // Width, height and colour count are single bytes; the tests write 0 for a side of 256
        // pixels.
        s.push_back(static_cast<char>(e.dirWidth));
        s.push_back(static_cast<char>(e.dirHeight));
        s.push_back(static_cast<char>(e.colours));
        s.push_back('\0');
        Put16(s, e.field1);
        Put16(s, e.field2);
        // After the size is written, offset advances by the same size, so each image starts where
        // the one before it ends.
        Put32(s, static_cast<uint32_t>(e.data.size()));
        Put32(s, offset);
        offset += static_cast<uint32_t>(e.data.size());
    }
    // The data is appended in the order the offsets were counted, which keeps each offset pointing
    // at its own entry's data.
    for (const Entry& e : entries) s += e.data;
    return s;
}

// Holds everything one reader call fills in: the bitmap, the parameters and the extras with the
// alpha mask. Read reports success only while the cancel byte stays 0; the failure tests also
// expect reason to be filled.
struct IconRun {
    // progress keeps pointers to this object's own cancel and reason, so an IconRun must stay
    // where it was built. A copy would still point at the original's members.
    explicit IconRun(bool cursor = false) : cursor(cursor) {
        progress.CancelFlag = &cancel;
        progress.FailureReason = &reason;
    }
    // The cursor flag chooses ReadCurStream; paramsOnly is passed through unchanged, and every
    // test here reads the pixels too.
    bool Read(const std::string& data, bool paramsOnly = false) {
        MemoryReadStream stream(data.data(), static_cast<int64_t>(data.size()));
        extra.DataSize = static_cast<int64_t>(data.size());
        if (cursor)
            ReadCurStream(stream, bitmap, params, paramsOnly, progress, extra);
        else
            ReadIcoStream(stream, bitmap, params, paramsOnly, progress, extra);
        return cancel == 0;
    }
    BgrColor Px(int32_t x, int32_t y) { return bitmap.PixelAsBgr(x, y); }
    // The mask holds one byte per pixel, addressed by row and then column. With no mask, every
    // pixel counts as fully opaque (255).
    int Alpha(int32_t x, int32_t y) { return extra.Mask ? extra.Mask->RowAddress(y)[x] : 255; }
    bool cursor;
    TIEBitmap bitmap;
    TIOParamsVals params;
    ReaderExtra extra;
    uint8_t cancel = 0;
    std::string reason;
    ProgressRecord progress;
};

constexpr BgrColor kWhite{255, 255, 255}, kBlack{0, 0, 0};

// A 16 x 16 4-bit entry (left half colour 1, right half transparent) and a 32 x 32 32-bit entry
// (alpha = x * 8).
std::string TwoEntryIcon() {
    // The 4-bit entry's 16-colour table is all black except index 1.
    IconImage small;
    small.width = small.height = 16;
    small.bits = 4;
    small.table.assign(16, 0);
    small.table[1] = 0x3366CC;
    // The left 8 columns use index 1; the right 8 use index 0 and are marked transparent in the
    // AND rows.
    small.pixel = [](int32_t x, int32_t) { return x < 8 ? 1u : 0u; };
    small.transparent = [](int32_t x, int32_t) { return x >= 8; };
    IconImage big;
    big.width = big.height = 32;
    // Alpha is x * 8, red is y, green 0x80 and blue 0xFF. At (3, 5) that gives alpha 24 and BGR
    // {0xFF, 0x80, 5}, which the first test checks.
    big.pixel = [](int32_t x, int32_t y) { return uint32_t(x * 8) << 24 | uint32_t(y) << 16 | 0x0080FF; };
    return MakeDirectory(1, {{16, 16, 16, 1, 4, MakeDib(small)}, {32, 32, 0, 1, 32, MakeDib(big)}});
}

TEST(IconRead, EntrySelectionAndDirectoryFields) {
    IconRun r;
    // Index 1 picks the 32 x 32 entry, yet the size and depth arrays still describe both entries.
    r.params.IcoFrameIndex = 1;
    ASSERT_TRUE(r.Read(TwoEntryIcon())) << r.reason;
    EXPECT_EQ(r.bitmap.Width(), 32);
    EXPECT_EQ(r.bitmap.Height(), 32);
    EXPECT_EQ(r.bitmap.Format(), ie24RGB);
    EXPECT_EQ(r.Px(3, 5), (BgrColor{0xFF, 0x80, 5}));
    ASSERT_TRUE(r.extra.Mask);
    EXPECT_EQ(r.Alpha(3, 5), 24);
    EXPECT_EQ(r.params.IcoImageCount, 2);
    EXPECT_EQ(r.params.IcoSizes[0][0], 16);
    EXPECT_EQ(r.params.IcoSizes[1][1], 32);
    EXPECT_EQ(r.params.IcoDepths[0], 4);
    EXPECT_EQ(r.params.IcoDepths[1], 32);
    // Four channels, because the 32-bit entry carries alpha; the alpha arrives as the separate
    // mask, not in the 24-bit bitmap.
    EXPECT_EQ(r.params.ChannelCount, 4);
    EXPECT_EQ(r.params.ResolutionX, 96);
}

TEST(IconRead, AndMaskGivesTransparencyAndTheBackgroundColour) {
    // In native format the 4-bit entry stays a palette image (ie8p). Otherwise it becomes 24-bit,
    // with transparent pixels painted in IcoBackgroundColor.
    for (const bool native : {false, true}) {
        IconRun r;
        r.params.NativePixelFormat = native;
        r.params.IcoBackgroundColor = BgrColor{1, 2, 3};
        ASSERT_TRUE(r.Read(TwoEntryIcon())) << r.reason;
        EXPECT_EQ(r.bitmap.Format(), native ? ie8p : ie24RGB);
        // Index 1 is 0x3366CC, which reads back as BGR {0xCC, 0x66, 0x33}.
        EXPECT_EQ(r.Px(0, 0), (BgrColor{0xCC, 0x66, 0x33}));
        EXPECT_EQ(r.Px(15, 15), native ? kBlack : (BgrColor{1, 2, 3}));  // native keeps the index
        ASSERT_TRUE(r.extra.Mask);
        // Column 7 is the last opaque one and column 8 the first transparent one, following x < 8
        // in TwoEntryIcon.
        EXPECT_EQ(r.Alpha(7, 3), 255);
        EXPECT_EQ(r.Alpha(8, 3), 0);
        // ChannelBits and ColorMapCount report the entry's own 4 bits and 16 colours, whichever
        // format the bitmap took.
        EXPECT_EQ(r.params.ChannelBits, 4);
        EXPECT_EQ(r.params.ColorMapCount, 16);
    }
}

TEST(IconRead, ThirtyTwoBitWithoutAlphaTakesTheAndMask) {
    // The value 0x00112233 puts an alpha byte of 0 in every pixel. With AND rows the mask is built
    // from them; without them no mask is made.
    for (const bool withAnd : {true, false}) {
        IconImage im;
        im.pixel = [](int32_t, int32_t) { return 0x00112233u; };
        // Only the top-right pixel is transparent; bottom-up storage places it in the last AND
        // row.
        im.transparent = [](int32_t x, int32_t y) { return x == 1 && y == 0; };
        im.withAnd = withAnd;
        IconRun r;
        ASSERT_TRUE(r.Read(MakeDirectory(1, {{2, 2, 0, 1, 32, MakeDib(im)}}))) << r.reason;
        EXPECT_EQ(r.Px(1, 1), (BgrColor{0x33, 0x22, 0x11}));
        if (withAnd) {
            ASSERT_TRUE(r.extra.Mask);
            EXPECT_EQ(r.Alpha(1, 0), 0);
            EXPECT_EQ(r.Alpha(0, 0), 255);
        } else {
            EXPECT_FALSE(r.extra.Mask);  // no AND rows: opaque
        }
    }
}

// The 3 x 1 1-bit entry: pixel 0 is black and opaque, pixel 1 black and transparent, pixel 2 white
// and transparent.
TEST(IconRead, OneBitTransparentPixelsShowTheBackground) {
    IconImage im;
    im.bits = 1;
    im.width = 3;
    im.height = 1;
    im.table = {0x000000, 0xFFFFFF};
    im.pixel = [](int32_t x, int32_t) { return x == 2 ? 1u : 0u; };
    im.transparent = [](int32_t x, int32_t) { return x >= 1; };
    const std::string file = MakeDirectory(1, {{3, 1, 2, 1, 1, MakeDib(im)}});
    const struct {
        BgrColor background;
        BgrColor expected[3];
    } cases[] = {
        {kWhite, {kBlack, kWhite, kBlack}},  // transparent 0 shows white; transparent 1 inverts
        {kBlack, {kBlack, kBlack, kWhite}},
    };
    // With a black background, pixel 1 shows the background (black) and pixel 2 shows its inverse
    // (white).
    for (const auto& c : cases) {
        IconRun r;
        r.params.IcoBackgroundColor = c.background;
        ASSERT_TRUE(r.Read(file)) << r.reason;
        EXPECT_EQ(r.bitmap.Format(), ie1g);
        for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(r.Px(x, 0), c.expected[x]) << x;
        ASSERT_TRUE(r.extra.Mask);
        EXPECT_EQ(r.Alpha(0, 0), 255);
        EXPECT_EQ(r.Alpha(1, 0), 0);
    }
}

// A 256-pixel side is stored as 0 in the directory's one-byte fields.
TEST(IconRead, EntriesOf256PixelsAreAccepted) {
    IconImage im;
    im.width = im.height = 256;
    im.bits = 24;
    // Blue is x and green is y, so pixel (200, 100) reads BGR {200, 100, 0}.
    im.pixel = [](int32_t x, int32_t y) { return uint32_t(x) | uint32_t(y) << 8; };
    IconRun r;
    ASSERT_TRUE(r.Read(MakeDirectory(1, {{0, 0, 0, 1, 24, MakeDib(im)}}))) << r.reason;
    EXPECT_EQ(r.bitmap.Width(), 256);
    EXPECT_EQ(r.bitmap.Height(), 256);
    // IcoSizes reports 256, not the 0 stored in the directory.
    EXPECT_EQ(r.params.IcoSizes[0][0], 256);
    EXPECT_EQ(r.params.IcoSizes[0][1], 256);
    EXPECT_EQ(r.Px(200, 100), (BgrColor{200, 100, 0}));
}

// An 8-bit cursor whose 256-entry table is all pure blue; every pixel uses index 0, and column 0
// is transparent.
TEST(IconRead, CursorHotSpotAndBackground) {
    IconImage im;
    im.bits = 8;
    im.table.assign(256, 0x0000FF);
    im.pixel = [](int32_t, int32_t) { return 0u; };
    im.transparent = [](int32_t x, int32_t) { return x == 0; };
    IconRun r(true);
    r.params.CurBackgroundColor = BgrColor{9, 9, 9};
    // With type 2, the directory's two 16-bit fields become the hot spot (5, 7).
    ASSERT_TRUE(r.Read(MakeDirectory(2, {{2, 2, 0, 5, 7, MakeDib(im)}}))) << r.reason;
    EXPECT_EQ(r.params.CurHotspotX, 5);
    EXPECT_EQ(r.params.CurHotspotY, 7);
    EXPECT_EQ(r.Px(1, 0), (BgrColor{255, 0, 0}));
    // The transparent column takes CurBackgroundColor.
    EXPECT_EQ(r.Px(0, 0), (BgrColor{9, 9, 9}));
    EXPECT_EQ(r.params.ChannelBits, 8);
    EXPECT_EQ(r.params.ChannelCount, 1);
    ASSERT_TRUE(r.extra.Mask);
    EXPECT_EQ(r.Alpha(0, 1), 0);

    // A single cursor image without a directory: the hot spot comes first.
    IconRun single(true);
    // With BmpNoFileHeader, the cursor reader takes the single-image form: two 16-bit hot-spot
    // values followed directly by the DIB.
    single.params.BmpNoFileHeader = true;
    std::string data;
    Put16(data, 3);
    Put16(data, 4);
    ASSERT_TRUE(single.Read(data + MakeDib(im))) << single.reason;
    EXPECT_EQ(single.params.CurHotspotX, 3);
    EXPECT_EQ(single.params.CurHotspotY, 4);
    EXPECT_EQ(single.bitmap.Width(), 2);
}

TEST(IconRead, BitmapStreamsAndPngEntries) {
    // "BM" given to the icon reader is read as a bitmap file.
    std::string bmp = "BM";
    // The file size 58 is the 14-byte file header plus the 40-byte info header plus one 1-pixel
    // 24-bit row padded to 4 bytes. The two reserved 16-bit fields go in as one zero Put32, and
    // the pixels start at offset 54.
    Put32(bmp, 14 + 40 + 4);
    Put32(bmp, 0);
    Put32(bmp, 54);
    IconImage im;
    im.width = 1;
    im.height = 1;
    im.bits = 24;
    // A plain bitmap's header gives the real height 1, and no AND rows follow.
    im.headerHeight = 1;
    im.withAnd = false;
    im.pixel = [](int32_t, int32_t) { return 0x010203u; };
    bmp += MakeDib(im);
    IconRun r;
    ASSERT_TRUE(r.Read(bmp)) << r.reason;
    EXPECT_EQ(r.Px(0, 0), (BgrColor{3, 2, 1}));

    const auto root = test::SharedTestData();
    // Only the PNG half needs the shared test data; the BM half above has already run when this
    // skips.
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    const auto png = test::ReadFileBytes(root / "pngsuite/basn6a08.png");
    IconRun p;
    // The filler is a first entry to pass over, so the PNG is reached only through index 1.
    IconImage filler;
    filler.pixel = [](int32_t, int32_t) { return 0u; };
    p.params.IcoFrameIndex = 1;
    // The PNG file's bytes become the entry data unchanged, while the directory entry says 32 x 32
    // at 32 bits.
    ASSERT_TRUE(p.Read(MakeDirectory(1, {{2, 2, 0, 1, 32, MakeDib(filler)},
                                         {32, 32, 0, 1, 32, std::string(png.begin(), png.end())}})))
        << p.reason;
    EXPECT_EQ(p.bitmap.Width(), 32);
    // The PNG's alpha lands in the bitmap's alpha plane, whereas bitmap entries deliver alpha
    // through the mask in the extras.
    ASSERT_TRUE(p.bitmap.HasAlphaPlane());
    EXPECT_EQ(p.params.IcoImageCount, 2);
}

// The good entry is an 8-bit 2 x 2 image with a 256-colour table: 40 + 1024 + 8 colour bytes + 8
// AND bytes = 1080 bytes. Every pixel uses index 1, which is black.
TEST(IconRead, BadAndHostileFilesFailCleanly) {
    IconImage im;
    im.bits = 8;
    im.table.assign(256, 0);
    im.pixel = [](int32_t, int32_t) { return 1u; };
    const std::string good = MakeDib(im);
    // Headers with a field changed (little-endian at a byte offset).
    auto patched = [&](size_t at, uint32_t value, size_t bytes) {
        // Copies the good entry and overwrites `bytes` bytes at `at` with value, least significant
        // byte first.
        std::string dib = good;
        for (size_t i = 0; i < bytes; ++i) dib[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return dib;
    };
    std::string huge = patched(4, 100000, 4);
    // Keeps the first 8 bytes (header size and a width of 100000) and takes the rest from a copy
    // whose height at offset 8 is 200000. The entry then claims 100000 x 100000 pixels over 1080
    // bytes.
    huge = huge.substr(0, 8) + patched(8, 200000, 4).substr(8);
    // Offset 14 is the bit count. The directory's count is 0 as well, so no depth is left
    // anywhere.
    const std::string noBits = patched(14, 0, 2);
    // The cut at 12 ends halfway through the first 16-byte entry. 40 + 1024 + 5 ends one byte into
    // the second colour row, and 40 + 1024 + 8 ends after all colour rows, before any AND row.
    const struct {
        const char* name;
        std::string data;
        int32_t index;
    } cases[] = {
        {"index beyond the entries", MakeDirectory(1, {{2, 2, 0, 1, 8, good}, {2, 2, 0, 1, 8, good}}), 3},
        {"negative index", MakeDirectory(1, {{2, 2, 0, 1, 8, good}}), -1},
        {"no entries", MakeDirectory(1, {}), 0},
        {"directory cut short", MakeDirectory(1, {{2, 2, 0, 1, 8, good}}).substr(0, 12), 0},
        {"colour rows cut short", MakeDirectory(1, {{2, 2, 0, 1, 8, good.substr(0, 40 + 1024 + 5)}}), 0},
        {"AND rows missing", MakeDirectory(1, {{2, 2, 0, 1, 8, good.substr(0, 40 + 1024 + 8)}}), 0},
        {"huge header over a few bytes", MakeDirectory(1, {{0, 0, 0, 1, 8, huge}}), 0},
        {"no bit count anywhere", MakeDirectory(1, {{2, 2, 0, 1, 0, noBits}}), 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        IconRun r;
        r.params.IcoFrameIndex = c.index;
        // Every case must fail and must also leave a reason.
        EXPECT_FALSE(r.Read(c.data)) << c.name;
        EXPECT_FALSE(r.reason.empty()) << c.name;
    }
    // Rows that arrived are kept; the rest is white.
    IconRun cut;
    // The first 22 bytes are the 6-byte header plus one 16-byte entry. The cut therefore keeps the
    // complete 4-byte bottom row (y = 1) and one byte of the top row.
    const std::string whole = MakeDirectory(1, {{2, 2, 0, 1, 8, good}});
    EXPECT_FALSE(cut.Read(whole.substr(0, 22 + 40 + 1024 + 5)));
    // The complete bottom row keeps its black pixels, while the cut-off top row comes out white.
    EXPECT_EQ(cut.Px(0, 1), kBlack);
    EXPECT_EQ(cut.Px(0, 0), kWhite);
}

// Pillow opens an icon at its largest entry (then the deepest); the entry's directory index.
int32_t PillowsEntry(const std::vector<uint8_t>& file) {
    // A file shorter than the 6-byte header falls back to index 0.
    if (file.size() < 6) return 0;
    const int32_t count = LoadLe16(file.data() + 4);
    int32_t best = 0;
    int64_t bestKey = -1;
    // The entry count comes from bytes 4-5, and the loop also stops at the first entry that does
    // not fit in the file.
    for (int32_t i = 0; i < count && 6 + 16 * (i + 1) <= static_cast<int64_t>(file.size()); ++i) {
        const uint8_t* e = file.data() + 6 + 16 * i;
        const int64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
        // Area goes in the upper bits and entry bytes 6-7 in the low 16. A 32 x 32 32-bit entry
        // gets 1024 << 16 | 32, larger than any 16 x 16 entry's key at any depth.
        const int64_t key = (w * h) << 16 | LoadLe16(e + 6);
        if (key >= bestKey) best = i, bestKey = key;  // among equals Pillow takes the last
    }
    return best;
}

// Reads every ico and cur of the public suites at the entry Pillow would open and compares the
// pixels with Pillow's decoding, handling each file by the suite's verdict on it.
TEST(IconPublicFiles, IndexWalkMatchesPillow) {
    const auto root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    const auto files = test::SuiteFiles({"ico", "cur"});
    ASSERT_FALSE(files.empty());
    std::vector<std::filesystem::path> paths;
    for (const auto& f : files) paths.push_back(root / f.path);
    const auto decoded = test::PillowDecode(paths);
    if (decoded.empty()) GTEST_SKIP() << "Pillow is absent";
    size_t compared = 0;
    std::vector<std::string> skipped;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        SCOPED_TRACE(f.path);
        const std::vector<uint8_t> bytes = test::ReadFileBytes(root / f.path);
        IconRun r(f.format == "cur");
        // Both indices get the same value, so whichever reader runs finds it.
        r.params.IcoFrameIndex = r.params.CurFrameIndex = PillowsEntry(bytes);
        const bool ok = r.Read(std::string(bytes.begin(), bytes.end()));
        if (!ok) {
            // A refusal under any verdict must carry a reason.
            EXPECT_FALSE(r.reason.empty()) << "failed without a reason";
        }
        if (f.expected == "invalid") {
            if (f.path == "image-rs/bad/ico/Bad_smile-incorrect-image-length.ico") {
                // Only the directory's data size is wrong; the reader lays the image out by its
                // own header (writers in use, Pillow among them, set that size wrongly).
                skipped.push_back(f.path + ": invalid, decoded (directory data size not used)");
                // This one invalid file is listed as skipped, whether or not it loaded.
                continue;
            }
            EXPECT_FALSE(ok) << "an invalid file decoded without error";
            continue;
        }
        // Under any other verdict, a file may load or fail; only refusals are listed.
        if (f.expected != "valid") {
            if (!ok) skipped.push_back(f.path + ": questionable, refused (" + r.reason + ")");
            continue;
        }
        ASSERT_TRUE(ok) << r.reason;
        if (!decoded[i]) {
            skipped.push_back(f.path + ": Pillow cannot read it");
            continue;
        }
        // The reference is copied, so the alpha change below leaves Pillow's decoded results
        // untouched.
        test::RgbaImage ref = *decoded[i];
        if (f.path == "image-rs/images/ico/images/bmp_v5_with_icc.ico") {
            // Pillow takes the AND mask from the entry's last bytes, which here are the embedded
            // colour profile: its transparency is noise, so only the colour is compared.
            for (size_t a = 3; a < ref.rgba.size(); a += 4) ref.rgba[a] = 255;
        }
        // 32-bit entries whose alpha bytes are all 0 take the AND mask here; Pillow shows them
        // fully transparent, so only their colour is compared.
        EXPECT_EQ(test::CompareWithReference(r.bitmap, r.extra.Mask.get(), ref, nullptr, true), "");
        ++compared;
    }
    // Skipped files are printed for reading, and more than 20 files must have been compared.
    for (const auto& s : skipped) std::cout << "[ skipped  ] " << s << "\n";
    std::cout << "[ compared ] " << compared << " valid files with Pillow\n";
    EXPECT_GT(compared, 20u);
}

}  // namespace
}  // namespace quirelle
