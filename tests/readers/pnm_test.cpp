// The PBM/PGM/PPM token reader, reader and writer: every form on hand-made files, bad and
// hostile headers, truncated bodies, the writer's header text and form choice, round trips, and
// the public test files against Pillow.
#include "readers/iepnm.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/readerrun.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

// Text followed by raw bytes.
std::string Bin(const std::string& text, std::initializer_list<int> bytes = {}) {
    // Copies the text, then appends each int as one raw byte, so Bin("P5 1 1 255\n", {0, 255}) is
    // the header followed by the bytes 0x00 and 0xFF; only the low 8 bits of each value survive
    // the cast to char.
    std::string s = text;
    for (const int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// Binds the shared reader harness to ReadPnm, so r.Read(...) in every PnmRead test runs the PNM
// reader and leaves its results in r.params and r.bitmap.
struct PnmRead : test::ReaderRun {
    PnmRead() : ReaderRun(ReadPnm) {}
};

// BgrColor stores blue first, so Gray repeats one value and Rgb reverses its arguments; the tests
// can then write colours in the red-green-blue order of the file.
BgrColor Gray(uint8_t v) { return BgrColor{v, v, v}; }
BgrColor Rgb(uint8_t r, uint8_t g, uint8_t b) { return BgrColor{b, g, r}; }

// ---------------------------------------------------------------------------------------------
// Token reader

std::vector<std::string> AllTokens(TStream& stream) {
    // Calls ReadPnmToken until it returns an empty string, which this loop treats as the end of
    // the stream; an empty token therefore never appears in the result.
    std::vector<std::string> tokens;
    for (;;) {
        std::string token = ReadPnmToken(stream);
        if (token.empty()) return tokens;
        tokens.push_back(token);
    }
}

// The cases show that a "#" opening a token starts a comment token that runs to the line end,
// keeping the "#", dropping the spaces right after it and at its end, and keeping the spaces
// inside.
TEST(PnmToken, SplitsAtEveryByteThatIsNoLetterOrDigit) {
    const struct {
        std::string input;
        std::vector<std::string> tokens;
    } cases[] = {
        {"P6 640\t480\r\n255 ", {"P6", "640", "480", "255"}},
        {"P3,12;x-7\xff" "9", {"P3", "12", "x", "7", "9"}},
        {"   # a comment  \r\nP1", {"#a comment", "P1"}},
        {"#\n#  \n", {"#", "#"}},
        {"#unterminated", {"#unterminated"}},
        // A "#" right after a token is that token's separator: the comment's words become tokens.
        {"12#34 text\n5", {"12", "34", "text", "5"}},
        {"abc", {"abc"}},
        {"", {}},
    };
    // Each case runs twice, on a plain memory stream and behind a buffered wrapper, and both must
    // give the same tokens.
    for (const auto& c : cases) {
        MemoryReadStream plain(c.input.data(), static_cast<int64_t>(c.input.size()));
        EXPECT_EQ(AllTokens(plain), c.tokens) << c.input;
        // A second memory stream is needed because the first one has already been read to its end.
        MemoryReadStream source(c.input.data(), static_cast<int64_t>(c.input.size()));
        TIEBufferedReadStream buffered(source);
        EXPECT_EQ(AllTokens(buffered), c.tokens) << c.input;
    }
}

// In "P5\n\n7" only the first line end after "P5" is taken (position 3); the next call skips the
// second one before reading "7" and stops at the stream end (position 5).
TEST(PnmToken, ConsumesExactlyOneSeparator) {
    const std::string data = "P5\n\n7";
    MemoryReadStream stream(data.data(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(ReadPnmToken(stream), "P5");
    EXPECT_EQ(stream.Position(), 3);
    EXPECT_EQ(ReadPnmToken(stream), "7");
    EXPECT_EQ(stream.Position(), 5);
    EXPECT_EQ(ReadPnmToken(stream), "");
}

// A stream that counts the reads reaching it.
class CountingStream : public MemoryReadStream {
public:
    using MemoryReadStream::MemoryReadStream;
    // Counts every Read call that reaches the memory stream, however many bytes it asks for, so a
    // test can tell block reads from byte-at-a-time reads.
    int64_t Read(void* buffer, int64_t count) override {
        ++reads;
        return MemoryReadStream::Read(buffer, count);
    }
    int reads = 0;
};

// The body holds 30000 samples of up to three digits each, far more than 10 bytes, so staying
// under 10 reads proves the plain forms are read in large blocks.
TEST(PnmRead, AsciiFormsDoNotReadTheStreamBytewise) {
    std::string data = "P3 100 100 255\n";
    for (int i = 0; i < 100 * 100 * 3; ++i) data += std::to_string(i % 256) + (i % 20 == 19 ? "\n" : " ");
    CountingStream stream(data.data(), static_cast<int64_t>(data.size()));
    PnmRead r;
    EXPECT_TRUE(r.Read(stream));
    // The last pixel holds samples 29997 to 29999, whose values modulo 256 are 45, 46 and 47; with
    // a maximum of 255 they are stored unscaled.
    EXPECT_EQ(r.Px(99, 99), Rgb(29997 % 256, 29998 % 256, 29999 % 256));
    EXPECT_LT(stream.reads, 10) << data.size() << " bytes";
}

// ---------------------------------------------------------------------------------------------
// Header

TEST(PnmRead, CollectsCommentsBeforeAndBetweenHeaderTokensInOrder) {
    PnmRead r;
    // The stale entry checks that the reader replaces the comment list rather than appending to
    // it.
    r.params.PnmComments = {"stale"};
    // The comments come before the magic, between header tokens and after a number on the same
    // line; the one after the maximum value lies in the body and must not be collected.
    ASSERT_TRUE(r.Read("#lead\nP2\n# first\n# second  \n3 # third\n 1\n#fourth\n255\n1 2 3\n# not a header comment\n"));
    EXPECT_EQ(r.params.PnmComments, (std::vector<std::string>{"lead", "first", "second", "third", "fourth"}));
    EXPECT_EQ(r.params.PixelWidth, 3);
    EXPECT_EQ(r.Px(2, 0), Gray(3));
}

// No comment is collected because the "#" only separates "2" from "3". With a maximum of 1, each
// sample 1 scales to 255, so the last sample of row 2 is white.
TEST(PnmRead, HashRightAfterATokenLetsTheCommentTextFillTheHeader) {
    // "2#3 1": the "#" ends the width, and the words after it are the height and maximum value.
    PnmRead r;
    ASSERT_TRUE(r.Read(Bin("P5 2#3 1\n", {0, 1, 1, 0, 0, 1})));
    EXPECT_TRUE(r.params.PnmComments.empty());
    EXPECT_EQ(r.params.PixelWidth, 2);
    EXPECT_EQ(r.params.PixelHeight, 3);
    EXPECT_EQ(r.Px(0, 0), Gray(0));
    EXPECT_EQ(r.Px(1, 0), Gray(255));
    EXPECT_EQ(r.Px(1, 2), Gray(255));
}

TEST(PnmRead, FillsTheParameterSet) {
    PnmRead r;
    // The colour map and 72 dpi are set first, so the checks below prove that the reader clears
    // the map and writes a resolution of 300.
    const BgrColor map[2] = {{1, 2, 3}, {4, 5, 6}};
    r.params.SetColorMap(map, 2);
    r.params.ResolutionX = r.params.ResolutionY = 72;
    ASSERT_TRUE(r.Read(Bin("P6 3 2 255\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18})));
    EXPECT_EQ(r.params.PixelWidth, 3);
    EXPECT_EQ(r.params.StoredWidth, 3);
    EXPECT_EQ(r.params.PixelHeight, 2);
    EXPECT_EQ(r.params.StoredHeight, 2);
    EXPECT_EQ(r.params.ResolutionX, 300);
    EXPECT_EQ(r.params.ResolutionY, 300);
    EXPECT_EQ(r.params.ChannelBits, 8);
    EXPECT_EQ(r.params.ChannelCount, 3);
    EXPECT_EQ(r.params.ColorMapCount, 0);
    EXPECT_TRUE(r.params.ColorMap.empty());
}

// With paramsOnly the header fills the parameters, and a maximum of 1023 reports 16 channel bits,
// but the 1 x 1 buffer allocated before the call keeps its size and format.
TEST(PnmRead, ParamsOnlyLeavesTheBufferAlone) {
    PnmRead r;
    ASSERT_TRUE(r.bitmap.Allocate(1, 1, ie8g));
    ASSERT_TRUE(r.Read("P5 # gray\n640 480 1023\n", /*paramsOnly*/ true));
    EXPECT_EQ(r.params.PixelWidth, 640);
    EXPECT_EQ(r.params.PixelHeight, 480);
    EXPECT_EQ(r.params.ChannelBits, 16);
    EXPECT_EQ(r.params.ChannelCount, 1);
    EXPECT_EQ(r.params.PnmComments, std::vector<std::string>{"gray"});
    EXPECT_EQ(r.bitmap.Width(), 1);
    EXPECT_EQ(r.bitmap.Format(), ie8g);
}

// sizeStored fixes the order of the checks: width and height are validated before PixelWidth is
// written, while the magic and the maximum value are rejected only after the size reached the
// parameters.
TEST(PnmRead, RejectsBadHeaders) {
    const struct {
        const char* name;
        std::string data;
        bool sizeStored;  // the header fields reached the parameter set before the rejection
    } cases[] = {
        {"empty stream", "", false},
        {"zero width", "P6 0 10 255\n", false},
        {"zero height", "P4 8 0\n", false},
        {"width not a number", "P6 abc 10 255\n", false},
        {"width beyond 32 bits", "P6 99999999999 1 255\n", false},
        {"height missing", "P6 10", false},
        {"unknown magic", "P7 2 2 255\n0123456789ab", true},
        {"lower-case magic", "p6 2 2 255\n0123456789ab", true},
        {"maximum above 65535", "P5 2 2 65536\n01234567", true},
        {"maximum 0", "P5 2 2 0\n0123", true},
        {"maximum not a number", "P2 2 2 x\n1 2 3 4", true},
        {"maximum missing", "P5 2 2", true},
    };
    for (const auto& c : cases) {
        PnmRead r;
        // -7 is a sentinel that shows whether the reader wrote a width before failing.
        r.params.PixelWidth = -7;
        EXPECT_FALSE(r.Read(c.data)) << c.name;
        EXPECT_EQ(r.params.PixelWidth != -7, c.sizeStored) << c.name;
        // On every rejected header no buffer may be allocated.
        EXPECT_TRUE(r.bitmap.IsEmpty()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Forms

TEST(PnmRead, PlainBitmap) {
    PnmRead r;
    ASSERT_TRUE(r.Read("P1\n2 1\n0 1\n"));
    EXPECT_EQ(r.bitmap.Format(), ie1g);
    EXPECT_EQ(r.params.ChannelBits, 1);
    EXPECT_EQ(r.params.ChannelCount, 1);
    // In an ie1g buffer true means white, so plain "0" is read as true.
    EXPECT_TRUE(r.bitmap.GetPixel1(0, 0));   // "0" is white
    EXPECT_FALSE(r.bitmap.GetPixel1(1, 0));  // "1" is black

    // An odd width, digits packed without separators, rows split anywhere, other bytes skipped.
    PnmRead odd;
    // Plain bitmap samples are single digits: row 0 is gathered from "01010", "1010" and "1",
    // ignoring spaces and the ".", and row 1 from "11111" and "00000", skipping "abc" and "x";
    // line ends need not match rows.
    ASSERT_TRUE(odd.Read("P1 10 2\n01010 1010.1\n11111abc00000x"));
    const char* expected[2] = {"0101010101", "1111100000"};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(odd.bitmap.GetPixel1(x, y), expected[y][x] == '0') << x << "," << y;
}

TEST(PnmRead, RawBitmap) {
    PnmRead r;
    // In P4 a set bit is black, so 0x80 makes pixel 0 black and the other seven white.
    ASSERT_TRUE(r.Read(Bin("P4 8 1\n", {0x80})));
    EXPECT_EQ(r.bitmap.Format(), ie1g);
    EXPECT_FALSE(r.bitmap.GetPixel1(0, 0));
    for (int x = 1; x < 8; ++x) EXPECT_TRUE(r.bitmap.GetPixel1(x, 0));

    PnmRead odd;  // 10 wide: two bytes per row, the last six bits padding
    // Row 0: 0xAA alternates black and white over x 0 to 7, and 0x40 makes x 8 white and x 9
    // black. Row 1: 0x00 leaves x 0 to 7 white, and 0x80 makes only x 8 black.
    ASSERT_TRUE(odd.Read(Bin("P4 10 2\n", {0xAA, 0x40, 0x00, 0x80})));
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(odd.bitmap.GetPixel1(x, 0), x < 8 ? x % 2 == 1 : x == 8) << x;
        EXPECT_EQ(odd.bitmap.GetPixel1(x, 1), x != 8) << x;
    }
}

TEST(PnmRead, PlainGraymap) {
    PnmRead r;
    // With a maximum of 15 the samples scale to 255: 15 gives 255, 8 gives 8 x 255 / 15 = 136, and
    // 0 gives 0. Gray files still fill a 24-bit buffer.
    ASSERT_TRUE(r.Read("P2 3 1 15\n15 8\n0\n"));
    EXPECT_EQ(r.bitmap.Format(), ie24RGB);
    EXPECT_EQ(r.params.ChannelBits, 8);
    EXPECT_EQ(r.params.ChannelCount, 1);
    EXPECT_EQ(r.Px(0, 0), Gray(255));
    EXPECT_EQ(r.Px(1, 0), Gray(136));
    EXPECT_EQ(r.Px(2, 0), Gray(0));

    PnmRead deep;  // 16-bit plain samples, still an 8-bit buffer
    // Plain files report 8 channel bits even with a 65535 maximum; 32896 is 128 x 257, so it
    // scales to exactly 128.
    ASSERT_TRUE(deep.Read("P2 2 1 65535\n65535 32896\n"));
    EXPECT_EQ(deep.params.ChannelBits, 8);
    EXPECT_EQ(deep.Px(0, 0), Gray(255));
    EXPECT_EQ(deep.Px(1, 0), Gray(128));

    PnmRead quirks;  // a comment between samples is one sample of 0; an oversized sample keeps its low 8 bits
    // The comment word counts as a sample of 0, and 300 keeps its low byte, 300 - 256 = 44.
    ASSERT_TRUE(quirks.Read("P2 3 1 255\n7 # note\n 300\n"));
    EXPECT_EQ(quirks.Px(0, 0), Gray(7));
    EXPECT_EQ(quirks.Px(1, 0), Gray(0));
    EXPECT_EQ(quirks.Px(2, 0), Gray(300 - 256));
}

TEST(PnmRead, PlainPixmap) {
    PnmRead r;
    ASSERT_TRUE(r.Read("P3\n# c\n2 1\n255\n255 0 10\n1 2 3\n"));
    EXPECT_EQ(r.params.ChannelBits, 8);
    EXPECT_EQ(r.params.ChannelCount, 3);
    EXPECT_EQ(r.Px(0, 0), Rgb(255, 0, 10));
    EXPECT_EQ(r.Px(1, 0), Rgb(1, 2, 3));

    PnmRead scaled;
    // The whole file is on one line: width 1, height 1, maximum 7, then samples 7, 1 and 0.
    ASSERT_TRUE(scaled.Read("P3 1 1 7 7 1 0"));
    EXPECT_EQ(scaled.Px(0, 0), Rgb(255, 36, 0));  // 1 / 7 x 255 = 36.4
}

TEST(PnmRead, RawGraymap8) {
    PnmRead r;
    // Uses the same numbers as the plain graymap, so both forms must scale alike.
    ASSERT_TRUE(r.Read(Bin("P5 3 1 15\n", {15, 8, 0})));
    EXPECT_EQ(r.bitmap.Format(), ie24RGB);
    EXPECT_EQ(r.params.ChannelBits, 8);
    EXPECT_EQ(r.params.ChannelCount, 1);
    EXPECT_EQ(r.Px(0, 0), Gray(255));
    EXPECT_EQ(r.Px(1, 0), Gray(136));
    EXPECT_EQ(r.Px(2, 0), Gray(0));

    PnmRead full;  // 255: bytes taken as they are; an odd width
    ASSERT_TRUE(full.Read(Bin("P5 3 2 255\n", {0, 1, 2, 253, 254, 255})));
    EXPECT_EQ(full.Px(2, 0), Gray(2));
    EXPECT_EQ(full.Px(0, 1), Gray(253));
    EXPECT_EQ(full.Px(2, 1), Gray(255));
}

TEST(PnmRead, RawGraymap16) {
    // Samples are big-endian: 0x03FF = 1023, 0x0200 = 512 and 0x0001 = 1, against a maximum of
    // 1023.
    const std::string data = Bin("P5 3 1 1023\n", {0x03, 0xFF, 0x02, 0x00, 0x00, 0x01});
    PnmRead native;
    // NativePixelFormat with a maximum above 255 yields a 16-bit gray buffer scaled to 65535: 1023
    // gives 65535.
    native.params.NativePixelFormat = true;
    ASSERT_TRUE(native.Read(data));
    EXPECT_EQ(native.bitmap.Format(), ie16gray);
    EXPECT_EQ(native.params.ChannelBits, 16);
    EXPECT_EQ(native.params.ChannelCount, 1);
    EXPECT_EQ(native.bitmap.GetPixel16(0, 0), 65535);
    EXPECT_EQ(native.bitmap.GetPixel16(1, 0), 32800);  // 512 / 1023 x 65535 = 32800.03
    EXPECT_EQ(native.bitmap.GetPixel16(2, 0), 64);     // 64.06

    // Without the native flag the same file fills a 24-bit buffer but still reports 16 channel
    // bits: 512 / 1023 x 255 = 127.6 gives 128, and 1 gives 0.25, which is 0.
    PnmRead eight;
    ASSERT_TRUE(eight.Read(data));
    EXPECT_EQ(eight.bitmap.Format(), ie24RGB);
    EXPECT_EQ(eight.params.ChannelBits, 16);
    EXPECT_EQ(eight.Px(0, 0), Gray(255));
    EXPECT_EQ(eight.Px(1, 0), Gray(128));
    EXPECT_EQ(eight.Px(2, 0), Gray(0));
}

TEST(PnmRead, RawPixmap8) {
    PnmRead r;  // odd width, red-green-blue in the file
    ASSERT_TRUE(r.Read(Bin("P6 3 1 255\n", {255, 0, 10, 1, 2, 3, 0, 0, 255})));
    EXPECT_EQ(r.params.ChannelBits, 8);
    EXPECT_EQ(r.params.ChannelCount, 3);
    EXPECT_EQ(r.Px(0, 0), Rgb(255, 0, 10));
    EXPECT_EQ(r.Px(1, 0), Rgb(1, 2, 3));
    EXPECT_EQ(r.Px(2, 0), Rgb(0, 0, 255));
}

TEST(PnmRead, RawPixmapIsScaledByItsMaximumValue) {
    PnmRead r;  // 100 stands for full intensity; 50 / 100 x 255 = 127.5 rounds to the even 128
    // The second pixel: 1 gives 2.55, so 3; 99 gives 252.45, so 252; 20 gives exactly 51.
    ASSERT_TRUE(r.Read(Bin("P6 2 1 100\n", {100, 50, 0, 1, 99, 20})));
    EXPECT_EQ(r.Px(0, 0), Rgb(255, 128, 0));
    EXPECT_EQ(r.Px(1, 0), Rgb(3, 252, 51));

    // 16-bit samples are scaled too, not cut to their high byte.
    const std::string deep = Bin("P6 2 1 65535\n", {0x80, 0xFF, 0x00, 0x81, 0x00, 0x80, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x00});
    PnmRead eight;
    ASSERT_TRUE(eight.Read(deep));
    EXPECT_EQ(eight.bitmap.Format(), ie24RGB);
    EXPECT_EQ(eight.params.ChannelBits, 16);
    EXPECT_EQ(eight.params.ChannelCount, 3);
    EXPECT_EQ(eight.Px(0, 0), Rgb(128, 1, 0));
    EXPECT_EQ(eight.Px(1, 0), Rgb(127, 255, 1));

    PnmRead tenBits;
    // Against 1023: 0x0100 = 256 gives 63.8, so 64, and 0x0080 = 128 gives 31.9, so 32.
    ASSERT_TRUE(tenBits.Read(Bin("P6 1 1 1023\n", {0x03, 0xFF, 0x01, 0x00, 0x00, 0x80})));
    EXPECT_EQ(tenBits.Px(0, 0), Rgb(255, 64, 32));
}

TEST(PnmRead, RawPixmap16Native) {
    PnmRead full;
    full.params.NativePixelFormat = true;
    // At a 65535 maximum the native 48-bit buffer keeps each big-endian sample exactly, in file
    // order.
    ASSERT_TRUE(full.Read(Bin("P6 2 1 65535\n", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF, 0, 0, 0, 1})));
    EXPECT_EQ(full.bitmap.Format(), ieRGB48);
    EXPECT_EQ(full.params.ChannelBits, 16);
    EXPECT_EQ(full.params.ChannelCount, 3);
    EXPECT_EQ(full.bitmap.GetPixel48(0, 0), (TRGB48{0x1234, 0x5678, 0x9ABC}));
    EXPECT_EQ(full.bitmap.GetPixel48(1, 0), (TRGB48{0xFFFF, 0, 1}));

    PnmRead tenBits;
    tenBits.params.NativePixelFormat = true;
    // Against 1023, 512 again becomes 32800, the same as in the 16-bit gray case.
    ASSERT_TRUE(tenBits.Read(Bin("P6 1 1 1023\n", {0x03, 0xFF, 0x02, 0x00, 0x00, 0x00})));
    EXPECT_EQ(tenBits.bitmap.GetPixel48(0, 0), (TRGB48{65535, 32800, 0}));
}

// The native flag only changes the buffer for maxima above 255; a 255 maximum still gives ie24RGB.
TEST(PnmRead, NativeFormatLeavesShallowSamplesEightBit) {
    PnmRead r;
    r.params.NativePixelFormat = true;
    ASSERT_TRUE(r.Read(Bin("P5 1 1 255\n", {9})));
    EXPECT_EQ(r.bitmap.Format(), ie24RGB);
    EXPECT_EQ(r.Px(0, 0), Gray(9));
}

TEST(PnmRead, LeavesTheStreamAfterTheImage) {
    // Each image is an 11-byte header plus one sample byte, so the first read must stop at
    // position 12 for the second read to find the next header.
    const std::string data = Bin("P5 1 1 255\n", {7}) + Bin("P5 1 1 255\n", {9});
    MemoryReadStream stream(data.data(), static_cast<int64_t>(data.size()));
    PnmRead r;
    r.Read(stream);
    EXPECT_EQ(stream.Position(), 12);
    EXPECT_TRUE(r.Read(stream));
    EXPECT_EQ(r.Px(0, 0), Gray(9));
}

// ---------------------------------------------------------------------------------------------
// Short and hostile bodies

TEST(PnmRead, TruncatedBodiesKeepTheRowsReadAndCancel) {
    // Each truncated body makes Read return false, yet the buffer keeps the header's full size and
    // the rows read so far. The expected rows show unread pixels as white in the bitmap forms and
    // black in the others.
    const struct {
        const char* name;
        std::string data;
        bool native;
        std::vector<BgrColor> row0, row1, row2;  // 3 x 3 image
    } cases[] = {
        {"P1", "P1 3 3\n1 1 1\n1", false, {Gray(0), Gray(0), Gray(0)}, {Gray(0), Gray(255), Gray(255)},
         {Gray(255), Gray(255), Gray(255)}},
        {"P4", Bin("P4 3 3\n", {0xE0}), false, {Gray(0), Gray(0), Gray(0)}, {Gray(255), Gray(255), Gray(255)},
         {Gray(255), Gray(255), Gray(255)}},
        {"P2", "P2 3 3 255\n1 2 3 4", false, {Gray(1), Gray(2), Gray(3)}, {Gray(4), Gray(0), Gray(0)},
         {Gray(0), Gray(0), Gray(0)}},
        {"P3", "P3 3 3 255\n1 2 3 4 5 6 7 8 9 10 11", false, {Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(7, 8, 9)},
         {Gray(0), Gray(0), Gray(0)}, {Gray(0), Gray(0), Gray(0)}},
        {"P5", Bin("P5 3 3 255\n", {1, 2, 3, 4}), false, {Gray(1), Gray(2), Gray(3)}, {Gray(4), Gray(0), Gray(0)},
         {Gray(0), Gray(0), Gray(0)}},
        // A sample or pixel cut in the middle keeps the bytes that arrived.
        {"P5 16-bit", Bin("P5 3 3 65535\n", {1, 0, 2, 0, 3, 0, 4, 0, 5}), false, {Gray(1), Gray(2), Gray(3)},
         {Gray(4), Gray(5), Gray(0)}, {Gray(0), Gray(0), Gray(0)}},
        {"P6", Bin("P6 3 3 255\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), false,
         {Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(7, 8, 9)}, {Rgb(10, 11, 0), Gray(0), Gray(0)}, {Gray(0), Gray(0), Gray(0)}},
        {"P6 16-bit native", Bin("P6 3 3 65535\n", {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10}), true,
         {Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(7, 8, 9)}, {Rgb(10, 0, 0), Gray(0), Gray(0)}, {Gray(0), Gray(0), Gray(0)}},
    };
    for (const auto& c : cases) {
        PnmRead r;
        r.params.NativePixelFormat = c.native;
        EXPECT_FALSE(r.Read(c.data)) << c.name;
        // ASSERT stops the case if the size is wrong, because the pixel loop below would read
        // outside the buffer.
        ASSERT_EQ(r.bitmap.Width(), 3) << c.name;
        ASSERT_EQ(r.bitmap.Height(), 3) << c.name;
        const std::vector<BgrColor>* rows[3] = {&c.row0, &c.row1, &c.row2};
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(r.Px(x, y), (*rows[y])[x]) << c.name << " at " << x << "," << y;
    }
}

// Each header claims far more pixels than its short body can fill; "P1 4097 4096" is just over
// 4096 x 4096. The read must fail before anything is allocated.
TEST(PnmRead, RefusesHugeHeadersOverShortStreamsWithoutAllocating) {
    const char* cases[] = {
        "P6 100000 100000 255\n\x01\x02",
        "P4 2147483647 2147483647\n",
        "P5 2147483647 1 65535\n",
        "P1 4097 4096\n0101",
        "P3 65536 65536 255\n1 2 3",
    };
    for (const char* data : cases) {
        PnmRead r;
        EXPECT_FALSE(r.Read(data)) << data;
        EXPECT_TRUE(r.bitmap.IsEmpty()) << data;
        // A positive width shows the refusal came after the header was parsed, not from a header
        // error.
        EXPECT_GT(r.params.PixelWidth, 0) << data;  // the header itself was read
    }
}

TEST(PnmRead, LoadsTruncatedImagesOfPlausibleSizeAndCompleteImagesOfAnySize) {
    PnmRead truncated;  // exactly the largest truncated image that is still allocated
    // 4096 x 4096 is 2^24 pixels, the largest truncated image still allocated. Only "0101"
    // arrives, so pixel 4 stays white.
    EXPECT_FALSE(truncated.Read("P1 4096 4096\n0101"));
    ASSERT_EQ(truncated.bitmap.Width(), 4096);
    EXPECT_TRUE(truncated.bitmap.GetPixel1(0, 0));
    EXPECT_FALSE(truncated.bitmap.GetPixel1(1, 0));
    EXPECT_TRUE(truncated.bitmap.GetPixel1(4, 0));

    // A body that is all there is read whatever its size.
    const int32_t height = (1 << 24) / 64 * 2;  // 2^25 pixels, twice the truncation limit
    std::string data = "P4 64 " + std::to_string(height) + "\n";
    data.append(static_cast<size_t>(height) * 8, '\x0F');
    PnmRead complete;
    ASSERT_TRUE(complete.Read(data));
    EXPECT_EQ(complete.bitmap.Height(), height);
    EXPECT_TRUE(complete.bitmap.GetPixel1(0, height - 1));
    EXPECT_FALSE(complete.bitmap.GetPixel1(63, height - 1));
}

// ---------------------------------------------------------------------------------------------
// Progress

TEST(PnmRead, ReportsProgressPerRow) {
    // One row at a time: after rows 1, 2 and 3 of 3, the percentages 33.3, 66.7 and 100 round to
    // 33, 67 and 100. UnitsDone counts the rows.
    PnmRead r;
    std::vector<int32_t> seen;
    r.progress.ProgressNotify = [&](TImageIO*, int32_t percent) { seen.push_back(percent); };
    ASSERT_TRUE(r.Read(Bin("P5 1 3 255\n", {1, 2, 3})));
    EXPECT_EQ(seen, (std::vector<int32_t>{33, 67, 100}));
    EXPECT_EQ(r.progress.UnitsDone, 3);

    // The plain bitmap skips the report after its last row, so only two values arrive.
    PnmRead plain;  // P1 reports between rows only
    seen.clear();
    plain.progress.ProgressNotify = [&](TImageIO*, int32_t percent) { seen.push_back(percent); };
    ASSERT_TRUE(plain.Read("P1 1 3 0 1 0"));
    EXPECT_EQ(seen, (std::vector<int32_t>{33, 67}));
}

TEST(PnmRead, StopsWhenCancelledFromTheProgressHandler) {
    PnmRead r;
    // The handler sets cancel once it sees 50%, after row 2 of 4. Reading stops there, returns
    // false and leaves row 2 at 0.
    r.progress.ProgressNotify = [&](TImageIO*, int32_t percent) {
        if (percent >= 50) r.cancel = 1;
    };
    EXPECT_FALSE(r.Read(Bin("P5 1 4 255\n", {1, 2, 3, 4})));
    EXPECT_EQ(r.progress.UnitsDone, 2);
    EXPECT_EQ(r.Px(0, 1), Gray(2));
    EXPECT_EQ(r.Px(0, 2), Gray(0));
}

// ---------------------------------------------------------------------------------------------
// Writer

struct PnmWrite {
    TIEBitmap bitmap;
    TIOParamsVals params;
    uint8_t cancel = 0;
    ProgressRecord progress;
    // CancelFlag points at this object's own cancel byte; a copy of the harness would still point
    // at the original's byte.
    PnmWrite() { progress.CancelFlag = &cancel; }
    std::string Write() {
        // A fresh memory stream on each call means the returned string holds exactly one written
        // file.
        TMemoryStream stream;
        WritePnm(stream, bitmap, params, progress);
        return std::string(stream.Bytes().begin(), stream.Bytes().end());
    }
};

// The expected headers show the layout: with comments, the magic stands alone, each comment line
// becomes "# line" followed by a blank line, and the size line follows. "\r\n" counts as one
// break, so text that looks like a size stays a comment.
TEST(PnmWrite, HeaderText) {
    const struct {
        std::vector<std::string> comments;
        std::string header;
    } cases[] = {
        {{}, "P6 640 480 255\n"},
        {{"made by hand", ""}, "P6 \n# made by hand\n\n# \n640 480 255\n"},
        // A comment holding line ends stays comment text.
        {{"one\ntwo\r\n3 3 255"}, "P6 \n# one\n\n# two\n\n# 3 3 255\n640 480 255\n"},
    };
    for (const auto& c : cases) {
        PnmWrite w;
        ASSERT_TRUE(w.bitmap.Allocate(640, 480, ie24RGB));
        w.params.ChannelBits = 8;
        w.params.ChannelCount = 3;
        w.params.PnmComments = c.comments;
        const std::string file = w.Write();
        EXPECT_EQ(file.substr(0, c.header.size()), c.header);
        // The file size must equal the header plus the raw 640 x 480 x 3 body, so nothing else is
        // written.
        EXPECT_EQ(file.size(), c.header.size() + 640 * 480 * 3);
    }
}

// The cases show the choices. An ie1g buffer is always P4, whatever the parameters. One channel
// over a colour buffer gives P5, even when 1 bit is asked for. Three channels give P6, at 65535
// only when 16 bits are asked for over a 24-bit or 48-bit buffer. The ie16gray, ie8g and palette
// buffers are written as 8-bit P6.
TEST(PnmWrite, ChoosesTheFormFromChannelsAndBuffer) {
    const struct {
        const char* name;
        PixelFormatCode format;
        int32_t bits, channels;
        std::string expected;
    } cases[] = {
        // 2 x 1 images: pixel 0 red (or white for bitmaps), pixel 1 black, see Fill below.
        {"bitmap", ie1g, 8, 3, Bin("P4 2 1\n", {0x40})},
        {"bitmap by parameters", ie1g, 1, 1, Bin("P4 2 1\n", {0x40})},
        {"gray", ie24RGB, 8, 1, Bin("P5 2 1 255\n", {53, 0})},
        {"one-bit request over colour", ie24RGB, 1, 1, Bin("P5 2 1 255\n", {53, 0})},
        {"colour", ie24RGB, 8, 3, Bin("P6 2 1 255\n", {255, 0, 0, 0, 0, 0})},
        {"colour widened to 16 bits", ie24RGB, 16, 3, Bin("P6 2 1 65535\n", {255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"48-bit", ieRGB48, 16, 3, Bin("P6 2 1 65535\n", {0xFF, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"48-bit written as 8", ieRGB48, 8, 3, Bin("P6 2 1 255\n", {255, 0, 0, 0, 0, 0})},
        {"16-bit gray written as colour", ie16gray, 16, 1, Bin("P6 2 1 255\n", {0x80, 0x80, 0x80, 0, 0, 0})},
        {"gray buffer written as colour", ie8g, 8, 3, Bin("P6 2 1 255\n", {200, 200, 200, 0, 0, 0})},
        {"palette", ie8p, 8, 3, Bin("P6 2 1 255\n", {10, 20, 30, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        PnmWrite w;
        ASSERT_TRUE(w.bitmap.Allocate(2, 1, c.format));
        // Fill(0) makes pixel 1 black; for the palette case index 0 is then given a black entry
        // below.
        w.bitmap.Fill(0);
        switch (c.format) {
            case ie1g: w.bitmap.SetPixel1(0, 0, true); break;
            case ie24RGB: w.bitmap.SetPixel24(0, 0, Rgb(255, 0, 0)); break;
            case ieRGB48: w.bitmap.SetPixel48(0, 0, TRGB48{0xFF12, 0, 0}); break;
            case ie16gray: w.bitmap.SetPixel16(0, 0, 0x80FF); break;
            case ie8g: w.bitmap.SetPixel8(0, 0, 200); break;
            case ie8p:
                w.bitmap.SetPaletteEntry(1, Rgb(10, 20, 30));
                w.bitmap.SetPaletteEntry(0, Gray(0));
                w.bitmap.SetPixel8(0, 0, 1);
                break;
            default: break;
        }
        w.params.ChannelBits = c.bits;
        w.params.ChannelCount = c.channels;
        EXPECT_EQ(w.Write(), c.expected) << c.name;
        // A successful write leaves the cancel byte at 0.
        EXPECT_EQ(w.cancel, 0) << c.name;
    }
}

// Pure red, green and blue become 53, 181 and 20, and white stays 255.
TEST(PnmWrite, GrayUsesTheConversionWeights) {
    PnmWrite w;
    ASSERT_TRUE(w.bitmap.Allocate(4, 1, ie24RGB));
    w.bitmap.SetPixel24(0, 0, Rgb(255, 0, 0));
    w.bitmap.SetPixel24(1, 0, Rgb(0, 255, 0));
    w.bitmap.SetPixel24(2, 0, Rgb(0, 0, 255));
    w.bitmap.SetPixel24(3, 0, Rgb(255, 255, 255));
    w.params.ChannelBits = 8;
    w.params.ChannelCount = 1;
    EXPECT_EQ(w.Write(), Bin("P5 4 1 255\n", {53, 181, 20, 255}));
}

// An ie1g true is white, and P4 writes black as a set bit. So (0,0) gives 0x80, (9,1) gives 0x40
// in row 1's second byte, and the six padding bits stay 0.
TEST(PnmWrite, BitmapRowsAreInvertedWithZeroPadding) {
    PnmWrite w;
    ASSERT_TRUE(w.bitmap.Allocate(10, 2, ie1g));
    w.bitmap.Fill(1);  // all white
    w.bitmap.SetPixel1(0, 0, false);
    w.bitmap.SetPixel1(9, 1, false);
    EXPECT_EQ(w.Write(), Bin("P4 10 2\n", {0x80, 0x00, 0x00, 0x40}));
}

TEST(PnmWrite, ReportsProgressAndStopsWhenCancelled) {
    PnmWrite w;
    ASSERT_TRUE(w.bitmap.Allocate(1, 4, ie24RGB));
    w.bitmap.Fill(0);
    std::vector<int32_t> seen;
    // Cancelling at 50% of a 4-row image leaves the header and two 3-byte rows, and no report
    // after 50.
    w.progress.ProgressNotify = [&](TImageIO*, int32_t percent) {
        seen.push_back(percent);
        if (percent >= 50) w.cancel = 1;
    };
    EXPECT_EQ(w.Write(), Bin("P6 1 4 255\n", {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(seen, (std::vector<int32_t>{25, 50}));
}

// A buffer never allocated writes no byte, and the writer signals the failure by setting the
// cancel byte to 1.
TEST(PnmWrite, AnEmptyBufferWritesNothing) {
    PnmWrite w;
    EXPECT_EQ(w.Write(), "");
    EXPECT_EQ(w.cancel, 1);
}

// ---------------------------------------------------------------------------------------------
// Round trips

void FillRandom(TIEBitmap& bitmap, uint32_t seed) {
    // A fixed seed makes the image the same on every run. Every byte of RowLength is filled,
    // including any padding past the last pixel.
    std::mt19937 random(seed);
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.RowAddress(y);
        for (int32_t i = 0; i < bitmap.RowLength(); ++i) row[i] = static_cast<uint8_t>(random());
    }
}

// 13 x 5 gives odd widths and P4 padding. The comments, channel bits and channel count must come
// back exactly as written.
TEST(PnmRoundTrip, EveryWrittenFormReadsBackTheSamePixels) {
    const struct {
        const char* name;
        PixelFormatCode format;
        int32_t bits, channels;
        bool native;
    } cases[] = {
        {"bitmap", ie1g, 1, 1, false},
        {"gray", ie8g, 8, 1, false},
        {"colour", ie24RGB, 8, 3, false},
        {"colour as 16 bits", ie24RGB, 16, 3, false},
        {"48-bit", ieRGB48, 16, 3, true},
    };
    for (const auto& c : cases) {
        PnmWrite w;
        ASSERT_TRUE(w.bitmap.Allocate(13, 5, c.format));
        FillRandom(w.bitmap, 7);
        w.params.ChannelBits = c.bits;
        w.params.ChannelCount = c.channels;
        w.params.PnmComments = {"first", "second line"};
        const std::string file = w.Write();

        PnmRead r;
        r.params.NativePixelFormat = c.native;
        ASSERT_TRUE(r.Read(file)) << c.name;
        EXPECT_EQ(r.params.PnmComments, w.params.PnmComments) << c.name;
        EXPECT_EQ(r.params.ChannelBits, c.bits) << c.name;
        EXPECT_EQ(r.params.ChannelCount, c.channels) << c.name;
        ASSERT_EQ(r.bitmap.Width(), 13) << c.name;
        ASSERT_EQ(r.bitmap.Height(), 5) << c.name;
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 13; ++x) {
                // Only the 48-bit case, read natively, can be compared sample for sample. The
                // others are compared as 8-bit colours, so an ie8g source becomes a gray 24-bit
                // pixel.
                if (c.format == ieRGB48) {
                    ASSERT_EQ(r.bitmap.GetPixel48(x, y), w.bitmap.GetPixel48(x, y)) << c.name << " " << x << "," << y;
                } else {
                    ASSERT_EQ(r.Px(x, y), w.bitmap.PixelAsBgr(x, y)) << c.name << " " << x << "," << y;
                }
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Public test files against Pillow

TEST(PnmPublicFiles, MatchPillowOnEveryValidFile) {
    // Skips when the shared files or the interpreter are missing, and when the script exits with
    // 77.
    const auto root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is absent";
    std::vector<test::SuiteFile> files;
    for (const auto& e : test::SuiteFiles({"pbm", "pgm", "ppm"}))
        if (e.expected == "valid") files.push_back(e);
    ASSERT_FALSE(files.empty());

    test::ScratchDir scratch;
    // Every path is wrapped in single quotes for the shell. The script runs once over all files
    // and writes one "<index>.ref" per file into the scratch folder.
    std::string command = "/usr/bin/python3 '" + (test::SourceDir() / "tests/readers/pnm_reference.py").string() +
                          "' '" + scratch.Path().string() + "'";
    for (const auto& e : files) command += " '" + (root / e.path).string() + "'";
    const int status = std::system(command.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "Pillow is not installed";
    ASSERT_EQ(status, 0);

    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        const std::vector<uint8_t> ref = test::ReadFileBytes(scratch / (std::to_string(i) + ".ref"));
        ASSERT_FALSE(ref.empty()) << "Pillow could not read it";
        // A reference starts with a "width height" text line, then 3 RGB bytes per pixel.
        const auto newline = std::find(ref.begin(), ref.end(), '\n');
        int32_t width = 0, height = 0;
        std::istringstream(std::string(ref.begin(), newline)) >> width >> height;
        const uint8_t* rgb = &*newline + 1;
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        // Deep files are recognised by size alone: 5 bytes per pixel means two extra bytes per
        // pixel follow the RGB block.
        const bool deep = static_cast<size_t>(ref.end() - newline - 1) == pixels * 5;

        const std::vector<uint8_t> file = test::ReadFileBytes(root / files[i].path);
        PnmRead r;
        ASSERT_TRUE(r.Read(std::string(file.begin(), file.end())));
        ASSERT_EQ(r.bitmap.Width(), width);
        ASSERT_EQ(r.bitmap.Height(), height);
        int mismatches = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* p = rgb + 3 * (static_cast<size_t>(y) * width + x);
                // Every mismatch is counted, but only the first three are reported one by one.
                if (r.Px(x, y) != Rgb(p[0], p[1], p[2]) && ++mismatches <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y;
            }
        EXPECT_EQ(mismatches, 0);

        // file[1] is the digit of the magic, so only P5 files are checked again in the native
        // 16-bit buffer. Their words are stored low byte first.
        if (deep && file[1] == '5') {  // binary 16-bit gray: the native buffer holds full-range samples
            PnmRead native;
            native.params.NativePixelFormat = true;
            ASSERT_TRUE(native.Read(std::string(file.begin(), file.end())));
            ASSERT_EQ(native.bitmap.Format(), ie16gray);
            const uint8_t* words = rgb + 3 * pixels;
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    const size_t k = static_cast<size_t>(y) * width + x;
                    ASSERT_EQ(native.bitmap.GetPixel16(x, y), words[2 * k] | (words[2 * k + 1] << 8)) << x << "," << y;
                }
        }
    }
}

// Non-valid files include the pam extension. Files marked "invalid" must fail to load; any other
// label only has to load or fail without crashing.
TEST(PnmPublicFiles, OtherFilesNeitherCrashNorLoadSilently) {
    const auto root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    for (const auto& e : test::SuiteFiles({"pbm", "pgm", "ppm", "pam"})) {
        if (e.expected == "valid") continue;
        SCOPED_TRACE(e.path);
        const std::vector<uint8_t> file = test::ReadFileBytes(root / e.path);
        PnmRead r;
        const bool loaded = r.Read(std::string(file.begin(), file.end()));
        if (e.expected == "invalid") {
            EXPECT_FALSE(loaded);
        }
    }
}

}  // namespace
}  // namespace quirelle
