// The GIF reader: the frame walk, frame decoding, transparency, composition of animations, bad
// data, and the public suites against Pillow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/giflzw.h"
#include "io/imageio.h"
#include "readers/giffilter.h"
#include "tests/readers/suitewalk.h"
#include "tests/support/readerrun.h"

using namespace quirelle;

namespace {

// Appends v as two bytes, low byte first, the order every 16-bit GIF field uses; for example, 300
// gives 0x2C and then 0x01.
void Le16(std::string& s, int v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

// Writes each colour as its r, g and b bytes in that order, three bytes per entry with no padding,
// so a table of 4 colours takes 12 bytes.
std::string Table(const std::vector<BgrColor>& colours) {
    std::string s;
    for (const BgrColor& c : colours) s += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    return s;
}

// log2 of a table's entry count, minus 1 (the packed-byte size field).
int SizeField(size_t entries) {
    // Finds the smallest n with 2^(n+1) >= entries. For 4 entries: 2<<0 = 2 is below 4, so n
    // becomes 1; 2<<1 = 4 is not below 4, so it returns 1, which declares 2^(1+1) = 4 entries. For
    // 2 entries it returns 0.
    int n = 0;
    while ((size_t{2} << n) < entries) ++n;
    return n;
}

// One image descriptor plus the graphic control fields that MakeGif writes for it.
struct Frame {
    int32_t left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> indexes;  // width x height, rows top first
    std::vector<BgrColor> local;   // local colour table (2^k entries), empty for none
    bool interlaced = false;
    // Goes into bits 2 to 4 of the graphic control packed byte.
    int disposal = 0;
    int transparent = -1;  // transparent index, -1 for none
    int bits = 2;          // LZW bits per pixel
};

// Runs the codec's encoder over the frame's indexes in memory and copies the bytes out. The
// interlace flag is passed to the encoder; MakeGif itself never reorders rows.
std::string LzwData(const Frame& f) {
    TMemoryStream s;
    GifLzwEncode(s, f.height, f.width, f.bits, f.indexes.data(), f.interlaced);
    return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Builds a GIF89a file in memory: the header, the logical screen descriptor and the global table,
// then the raw between bytes. For each frame it writes an optional graphic control extension, the
// image descriptor, the local table and the LZW data. It ends with the trailer unless trailer is
// false.
std::string MakeGif(int32_t screenWidth, int32_t screenHeight, const std::vector<BgrColor>& global,
                    const std::vector<Frame>& frames, int background = 0, bool trailer = true,
                    const std::string& between = "") {
    std::string s = "GIF89a";
    Le16(s, screenWidth);
    Le16(s, screenHeight);
    // The packed byte carries only the global-table flag and the size field; the colour resolution
    // and sort bits stay zero. With kFour this is 0x80 | 1 = 0x81.
    s += static_cast<char>(global.empty() ? 0 : 0x80 | SizeField(global.size()));
    s += static_cast<char>(background);
    s += '\0';
    s += Table(global);
    // Inserted unchanged before the first frame, so a test can inject extension blocks such as a
    // comment.
    s += between;
    for (const Frame& f : frames) {
        // The extension is written only when a frame needs transparency or a disposal, so a frame
        // with neither carries no delay either.
        if (f.transparent >= 0 || f.disposal) {
            s += "\x21\xF9\x04";
            // Disposal shifted left by 2, plus bit 0 for transparency. Disposal 3 with transparent
            // index 2 gives 0x0D.
            s += static_cast<char>((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0));
            // The delay is fixed at 7, which is why FillsTheParameterSet expects GifDelay to be 7.
            Le16(s, 7);
            // With no transparent index this writes 0, and the flag bit stays clear.
            s += static_cast<char>(std::max(f.transparent, 0));
            s += '\0';
        }
        s += '\x2C';
        Le16(s, f.left);
        Le16(s, f.top);
        Le16(s, f.width);
        Le16(s, f.height);
        // The local-table flag and size field, with 0x40 added for interlaced frames.
        s += static_cast<char>((f.local.empty() ? 0 : 0x80 | SizeField(f.local.size())) | (f.interlaced ? 0x40 : 0));
        s += Table(f.local);
        s += LzwData(f);
    }
    // Leaving the trailer off lets a test check how the reader treats the end of the stream.
    if (trailer) s += ';';
    return s;
}

Frame Filled(int32_t left, int32_t top, int32_t width, int32_t height, uint8_t index) {
    Frame f;
    f.left = left, f.top = top, f.width = width, f.height = height;
    // The product is taken in size_t, so it cannot overflow int. A zero width gives an empty
    // vector, which the "empty frame" case uses.
    f.indexes.assign(static_cast<size_t>(width) * height, index);
    return f;
}

Frame Pattern(int32_t width, int32_t height, int modulo) {
    Frame f = Filled(0, 0, width, height, 0);
    // Each index is (i*7 + i/5) % modulo. For i = 6 and modulo 4: 42 + 1 = 43, and 43 % 4 = 3.
    for (size_t i = 0; i < f.indexes.size(); ++i) f.indexes[i] = static_cast<uint8_t>((i * 7 + i / 5) % modulo);
    return f;
}

const BgrColor kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0};
// The position of each colour is the index frames use: 0 black, 1 red, 2 green, 3 blue.
const std::vector<BgrColor> kFour = {kBlack, kRed, kGreen, kBlue};

struct GifRun : test::ReaderRun {
    // The reader takes its LZW decoder from the parameter set, so each run starts with the default
    // decoder installed there.
    GifRun() : test::ReaderRun(LoadGif) { InitializeEngine(); params.GifLzwDecoder = DefGifLzwDecoder; }
};

}  // namespace

TEST(GifRead, BlackThenWhiteTableLoadsBilevelEveryPixelKept) {
    Frame f = Pattern(9, 3, 2);  // 9 pixels wide: the ninth lands in the second byte
    GifRun r;
    ASSERT_TRUE(r.Read(MakeGif(9, 3, {kBlack, kWhite}, {f}))) << r.reason;
    ASSERT_EQ(r.bitmap.Format(), ie1g);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(r.bitmap.GetPixel1(x, y), f.indexes[y * 9 + x] == 1) << x << "," << y;
    EXPECT_EQ(r.params.ChannelBits, 1);
    EXPECT_EQ(r.params.ColorMapCount, 2);

    // White then black is a colour table: ie24RGB, or ie8p with the native format.
    for (const bool native : {false, true}) {
        GifRun c;
        c.params.NativePixelFormat = native;
        ASSERT_TRUE(c.Read(MakeGif(9, 3, {kWhite, kBlack}, {f})));
        // The same table gives packed RGB by default, or palette indexes when the native pixel
        // format is asked for.
        EXPECT_EQ(c.bitmap.Format(), native ? ie8p : ie24RGB);
        for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(c.Px(x, 0), f.indexes[x] ? kBlack : kWhite);
    }
}

TEST(GifRead, InterlacedFrameEqualsItsPlainTwin) {
    // These heights reach each interlace pass: pass 1 takes rows 0 and 8 (height 9), pass 2 starts
    // at row 4 (height 5), pass 3 at row 2 (height 3) and pass 4 at row 1 (height 2).
    for (const int32_t height : {1, 2, 3, 5, 9, 10, 17}) {
        Frame plain = Pattern(7, height, 4);
        Frame interlaced = plain;
        interlaced.interlaced = true;
        GifRun a, b;
        ASSERT_TRUE(a.Read(MakeGif(7, height, kFour, {plain})));
        ASSERT_TRUE(b.Read(MakeGif(7, height, kFour, {interlaced})));
        EXPECT_TRUE(b.params.GifInterlaced);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < 7; ++x) {
                // The plain decode is checked against the indexes first, so the interlaced decode
                // is compared with a known-good image.
                ASSERT_EQ(a.Px(x, y), kFour[plain.indexes[y * 7 + x]]) << height << ": " << x << "," << y;
                ASSERT_EQ(b.Px(x, y), a.Px(x, y)) << height << ": " << x << "," << y;
            }
    }
}

TEST(GifRead, FillsTheParameterSet) {
    Frame f = Filled(2, 3, 4, 5, 1);
    f.local = {kWhite, kGreen, kBlue, kRed};
    f.transparent = 2;
    f.disposal = 3;
    // A comment extension with two sub-blocks, "hello" and one that starts with a zero byte. Cut
    // at its first zero byte, the second yields nothing and is dropped.
    const std::string comment = std::string("\x21\xFE\x05hello\x03\0ab\x00", 14);
    GifRun r;
    // Background index 3 selects blue in the global table, and the transparent index 2 selects
    // blue in the local table.
    ASSERT_TRUE(r.Read(MakeGif(20, 30, kFour, {f}, 3, true, comment))) << r.reason;
    const TIOParamsVals& p = r.params;
    EXPECT_EQ(p.GifVersion, "GIF89a");
    EXPECT_EQ(p.GifScreenWidth, 20);
    EXPECT_EQ(p.GifScreenHeight, 30);
    EXPECT_EQ(p.GifBackgroundColor, kBlue) << "global entry of the background index";
    EXPECT_EQ(p.GifTransparentColor, kBlue) << "local entry of the transparent index";
    EXPECT_TRUE(p.GifHasTransparency);
    EXPECT_EQ(p.GifDisposal, 3);
    EXPECT_EQ(p.GifDelay, 7);
    EXPECT_EQ(p.GifOffsetX, 2);
    EXPECT_EQ(p.GifOffsetY, 3);
    EXPECT_EQ(p.PixelWidth, 4);
    EXPECT_EQ(p.PixelHeight, 5);
    EXPECT_EQ(p.GifImageCount, 1);
    EXPECT_EQ(p.ResolutionX, DefaultDpi);
    // One line per non-empty comment sub-block, cut at its first zero byte.
    EXPECT_EQ(p.GifComments, std::vector<std::string>{"hello"});
    // A single frame keeps its own size.
    EXPECT_EQ(r.bitmap.Width(), 4);
    // Index 1 gives green from the local table, where the global table would give red, so the
    // local table wins.
    EXPECT_EQ(r.Px(0, 0), kGreen);
    EXPECT_FALSE(r.bitmap.HasAlphaPlane()) << "no pixel has the transparent index";
}

TEST(GifRead, TransparentIndexBecomesAlpha) {
    Frame f = Pattern(6, 4, 4);
    f.transparent = 3;
    GifRun r;
    ASSERT_TRUE(r.Read(MakeGif(6, 4, kFour, {f})));
    ASSERT_TRUE(r.bitmap.HasAlphaPlane());
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_EQ(r.bitmap.GetAlpha(x, y), f.indexes[y * 6 + x] == 3 ? 0 : 255) << x << "," << y;
}

TEST(GifRead, FrameCountAndFramesBeyondTheLast) {
    // Three full-size frames filled with indexes 1, 2 and 3.
    const std::string file = MakeGif(4, 4, kFour, {Filled(0, 0, 4, 4, 1), Filled(0, 0, 4, 4, 2), Filled(0, 0, 4, 4, 3)});
    // The frame reader decodes nothing for frame 5 and counts three.
    test::ReaderRun frameReader([](TStream& s, TIEBitmap& b, TIOParamsVals& p, bool only, ProgressRecord& pr) {
        int32_t count = 0;
        std::unique_ptr<TIEBitmap> mask;
        ReadGif(s, b, count, false, mask, only, pr, p);
    });
    frameReader.params.GifFrameIndex = 5;
    // This run bypasses GifRun's constructor, so the decoder has to be set here by hand.
    frameReader.params.GifLzwDecoder = GifLzwDecode;
    EXPECT_TRUE(frameReader.Read(file));
    EXPECT_TRUE(frameReader.bitmap.IsEmpty());
    EXPECT_EQ(frameReader.params.GifImageCount, 3);
    // The loader shows the last frame, keeps the index asked for, and counts three.
    for (const int32_t index : {0, 1, 2, 5}) {
        GifRun r;
        r.params.SelectFrame(index);
        ASSERT_TRUE(r.Read(file)) << index << ": " << r.reason;
        EXPECT_EQ(r.params.GifImageCount, 3);
        EXPECT_EQ(r.params.GifFrameIndex, index);
        // Index 5 clamps to the last frame, 2, whose fill index is 3 (blue); index 0 gives fill
        // index 1 (red).
        EXPECT_EQ(r.Px(1, 1), kFour[static_cast<size_t>(std::min(index, 2) + 1)]) << index;
    }
    // Parameters only: the count and the frame's fields, the buffer untouched.
    GifRun p;
    p.params.SelectFrame(1);
    EXPECT_TRUE(p.Read(file, true));
    EXPECT_TRUE(p.bitmap.IsEmpty());
    EXPECT_EQ(p.params.GifImageCount, 3);
    EXPECT_EQ(p.params.PixelWidth, 4);
}

TEST(GifRead, ComposesAnimationFramesWithTheirDisposal) {
    // Frame 0 covers the 40 x 50 screen in green, frame 1 is a 10 x 10 red patch at (20, 30).
    const struct {
        int disposal0;
        BgrColor outside;
        uint8_t outsideAlpha;
    } cases[] = {
        {1, kGreen, 255},  // left in place: the patch is drawn over frame 0
        {2, kBlue, 0},     // restored to the background (global entry 3, blue): transparent
    };
    for (const auto& c : cases) {
        // Frame 0 is green (index 2) across the whole screen.
        Frame f0 = Filled(0, 0, 40, 50, 2);
        f0.disposal = c.disposal0;
        Frame f1 = Filled(20, 30, 10, 10, 1);
        GifRun r;
        r.params.SelectFrame(1);
        // Background index 3 is blue in the global table.
        ASSERT_TRUE(r.Read(MakeGif(40, 50, kFour, {f0, f1}, 3))) << r.reason;
        ASSERT_EQ(r.bitmap.Width(), 40);
        ASSERT_EQ(r.bitmap.Height(), 50);
        EXPECT_EQ(r.Px(0, 0), c.outside) << c.disposal0;
        EXPECT_EQ(r.bitmap.GetAlpha(0, 0), c.outsideAlpha) << c.disposal0;
        EXPECT_EQ(r.Px(25, 35), kRed) << c.disposal0;
        EXPECT_EQ(r.bitmap.GetAlpha(25, 35), 255) << c.disposal0;
        EXPECT_EQ(r.params.GifOffsetX, 0) << "the composed image is a full-screen image";
        EXPECT_EQ(r.params.GifDisposal, 2);
    }
    // Frame 0 of an animation lies on the screen; what it does not cover is transparent.
    GifRun first;
    // Frame 0 is a red 3 x 3 patch at (2, 2), and the default frame is read. Because the file
    // holds two frames, the result spans the 8 x 8 screen.
    ASSERT_TRUE(first.Read(MakeGif(8, 8, kFour, {Filled(2, 2, 3, 3, 1), Filled(0, 0, 8, 8, 2)}, 0)));
    ASSERT_EQ(first.bitmap.Width(), 8);
    EXPECT_EQ(first.bitmap.GetAlpha(0, 0), 0);
    EXPECT_EQ(first.Px(3, 3), kRed);
    EXPECT_EQ(first.bitmap.GetAlpha(3, 3), 255);
}

TEST(GifRead, TransparentPixelsOfALaterFrameShowTheFramesBelow) {
    Frame f0 = Filled(0, 0, 4, 4, 2);
    Frame f1 = Pattern(4, 4, 4);
    // The pixels with index 0 let green from frame 0 show through. Frame 0 covers the whole
    // screen, so every alpha stays 255.
    f1.transparent = 0;
    GifRun r;
    r.params.SelectFrame(1);
    ASSERT_TRUE(r.Read(MakeGif(4, 4, kFour, {f0, f1})));
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            const uint8_t i = f1.indexes[y * 4 + x];
            EXPECT_EQ(r.Px(x, y), i == 0 ? kGreen : kFour[i]) << x << "," << y;
            EXPECT_EQ(r.bitmap.GetAlpha(x, y), 255);
        }
}

TEST(GifRead, EndOfStreamActsAsTheTrailer) {
    GifRun r;
    ASSERT_TRUE(r.Read(MakeGif(5, 5, kFour, {Pattern(5, 5, 4)}, 0, false))) << r.reason;
    EXPECT_EQ(r.params.GifImageCount, 1);
    // Index 24 is the last pixel of the 5 x 5 frame, at (4, 4).
    EXPECT_EQ(r.Px(4, 4), kFour[Pattern(5, 5, 4).indexes[24]]);
}

TEST(GifRead, ABadFrameFailsButTheWalkGoesOnPastIt) {
    // Frame 0's data has minimum code size 12; frame 1 is fine.
    std::string file = MakeGif(4, 4, kFour, {Filled(0, 0, 4, 4, 1), Filled(0, 0, 4, 4, 2)});
    // After the first 0x2C separator come four 16-bit fields and the packed byte, 1 + 8 + 1 = 10
    // bytes. With no local table, the next byte is the LZW minimum code size.
    const size_t first = file.find('\x2C') + 10;
    ASSERT_EQ(file[first], 2);
    file[first] = 12;
    GifRun r;
    EXPECT_FALSE(r.Read(file));
    // The bad frame is index 0, yet the reason must contain "frame 1".
    EXPECT_NE(r.reason.find("frame 1"), std::string::npos) << r.reason;
    EXPECT_EQ(r.params.GifImageCount, 2) << "the frames after the bad one are still counted";
    // Frame 1 still loads; the bad frame is left out of the composition.
    GifRun second;
    second.params.SelectFrame(1);
    ASSERT_TRUE(second.Read(file)) << second.reason;
    // Frame 1 is filled with index 2, which is green.
    EXPECT_EQ(second.Px(0, 0), kGreen);
}

TEST(GifRead, CutDataKeepsTheRowsDecodedAndSaysWhere) {
    Frame f = Pattern(64, 64, 4);
    std::string file = MakeGif(64, 64, kFour, {f}, 0, false);
    // Keeps two thirds of the file, which cuts the LZW data partway through the frame.
    file.resize(file.size() * 2 / 3);
    GifRun r;
    EXPECT_FALSE(r.Read(file));
    EXPECT_NE(r.reason.find("ends at row"), std::string::npos) << r.reason;
    ASSERT_EQ(r.bitmap.Width(), 64);
    EXPECT_EQ(r.Px(5, 0), kFour[f.indexes[5]]);
    // Background index 0 is black in kFour.
    EXPECT_EQ(r.Px(63, 63), kBlack) << "the rest is the background";
}

TEST(GifRead, RejectsBadHeadersAndBombsWithoutAllocating) {
    std::string huge = MakeGif(4, 4, kFour, {Filled(0, 0, 4, 4, 1)});
    const size_t d = huge.find('\x2C');
    // Offsets d+5 to d+8 hold the frame's width and height, after the separator and the left and
    // top fields.
    huge[d + 5] = huge[d + 6] = huge[d + 7] = huge[d + 8] = '\xFF';  // a 65535 x 65535 frame
    // Two frames make the reader compose on the screen, which here would be 65535 x 65535 pixels.
    const std::string screenBomb =
        MakeGif(65535, 65535, kFour, {Filled(0, 0, 4, 4, 1), Filled(0, 0, 4, 4, 2)});
    const struct {
        const char* name;
        std::string data;
        const char* reason;
    } cases[] = {
        {"not GIF", "PNG89a" + std::string(20, '\0'), "not a GIF"},
        {"cut header", "GIF89a\x04\x00", "cut short"},
        {"cut global table", std::string("GIF89a\x04\x00\x04\x00\x87\x00\x00", 13) + "abc", "colour table"},
        {"huge frame", huge, "more than its data"},
        {"huge screen", screenBomb, "more than the file"},
        {"no frames", MakeGif(4, 4, kFour, {}), "holds no image"},
        {"empty frame", MakeGif(4, 4, kFour, {Filled(0, 0, 0, 3, 0)}), "no pixels"},
    };
    for (const auto& c : cases) {
        GifRun r;
        EXPECT_FALSE(r.Read(c.data)) << c.name;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
        // A rejected file may leave at most a bitmap as wide as the 4-pixel frames, never the
        // declared size.
        EXPECT_TRUE(r.bitmap.IsEmpty() || r.bitmap.Width() <= 4) << c.name;
    }
}

TEST(GifLoading, TheLoaderTakesGifFilesAndTheirFrames) {
    test::ScratchDir dir;
    Frame f1 = Filled(1, 1, 2, 2, 1);
    f1.transparent = 1;
    const std::string bytes = MakeGif(4, 4, kFour, {Filled(0, 0, 4, 4, 2), f1}, 3);
    const auto path = dir / "anim.gif";
    test::WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    TImageIO io;
    // Reading the parameters alone is enough to learn the format and the frame count before
    // loading.
    io.ReadParamsFile(path);
    EXPECT_EQ(io.Params().FormatId, iofmtGIF);
    EXPECT_EQ(io.Params().GifImageCount, 2) << "a caller learns the frame count from the parameters";
    io.Params().SelectFrame(1);
    io.LoadFile(path, -1);
    EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
    EXPECT_EQ(io.Params().FormatId, iofmtGIF);
    EXPECT_EQ(io.Params().GifImageCount, 2);
    EXPECT_EQ(io.Bitmap()->PixelAsBgr(1, 1), kGreen);
    // Frame 1's transparent index 1 is red in the global table.
    EXPECT_EQ(io.Background, BgrToColor(kRed)) << "the transparent colour of the loaded frame";
    io.Params().SelectFrame(0);
    io.LoadFile(path, -1);
    // Frame 0 has no transparency, so the background index 3, blue, is reported instead.
    EXPECT_EQ(io.Background, BgrToColor(kBlue)) << "else the background colour";
}

TEST(GifPublicFiles, MatchPillow) {
    // set_hsts.gif (LZW minimum code size 1) and issue_2811.gif (size 11) are among the files
    // that must match.
    test::WalkSuite({"gif"}, {},
                    [](const test::SuiteFile&, TImageIO& io, const test::RgbaImage* pillow, test::CompareRule& rule) {
        // Files without a Pillow reference image are not compared.
        if (!pillow) return;
        if (io.Params().GifImageCount == 1) {
            // A single frame keeps its own size and lies at its offset on Pillow's screen.
            rule.offsetX = io.Params().GifOffsetX;
            rule.offsetY = io.Params().GifOffsetY;
        } else {
            // Animations are compared only where a frame has drawn pixels.
            rule.onlyWhereCovered = true;
        }
    });
}
