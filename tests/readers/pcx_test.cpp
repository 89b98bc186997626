// The PCX and DCX reader: headers, every plane and bit layout, run-length data across lines and
// planes, palettes, pages, bad data, and the public suites against Pillow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/imageio.h"
#include "readers/pcxfilter.h"
#include "tests/readers/suitewalk.h"
#include "tests/support/readerrun.h"
#include "tests/support/render.h"

using namespace quirelle;

namespace {

// The defaults describe a valid version 5 image: 4×2 pixels, 8 bits in one plane, run-length
// encoded, 4 bytes per line.
struct Header {
    int version = 5, encoding = 1, bits = 8, planes = 1;
    int width = 4, height = 2, bytesPerLine = 4;
    int dpiX = 72, dpiY = 72;
    std::vector<BgrColor> palette16;
};

// H sets every field except the resolutions, which keep their default of 72.
Header H(int version, int encoding, int bits, int planes, int width, int height, int bytesPerLine,
         std::vector<BgrColor> palette16 = {}) {
    Header h;
    h.version = version, h.encoding = encoding, h.bits = bits, h.planes = planes;
    h.width = width, h.height = height, h.bytesPerLine = bytesPerLine;
    h.palette16 = std::move(palette16);
    return h;
}

// MakeHeader builds the 128-byte header. Byte 0 is the value 10 that marks PCX. The window runs
// from (0,0) to (width-1, height-1), so a width of 4 is stored as 3. Up to 16 palette entries go
// at byte 16, three bytes each, and unused entries stay zero. The plane count is at byte 65 and
// the bytes per line at 66.
std::string MakeHeader(const Header& h) {
    std::string s(128, '\0');
    // le16 writes little-endian: v = 0x0102 gives s[at] = 2 and s[at+1] = 1.
    auto le16 = [&](size_t at, int v) {
        s[at] = static_cast<char>(v & 0xFF);
        s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    s[0] = 10;
    s[1] = static_cast<char>(h.version);
    s[2] = static_cast<char>(h.encoding);
    s[3] = static_cast<char>(h.bits);
    le16(4, 0);
    le16(6, 0);
    le16(8, h.width - 1);
    le16(10, h.height - 1);
    le16(12, h.dpiX);
    le16(14, h.dpiY);
    // Colours are written red, green, blue, even though BgrColor keeps its fields in the reverse
    // order.
    for (size_t i = 0; i < h.palette16.size() && i < 16; ++i) {
        s[16 + 3 * i] = static_cast<char>(h.palette16[i].r);
        s[17 + 3 * i] = static_cast<char>(h.palette16[i].g);
        s[18 + 3 * i] = static_cast<char>(h.palette16[i].b);
    }
    s[65] = static_cast<char>(h.planes);
    le16(66, h.bytesPerLine);
    return s;
}

std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// Palette256 is the 0x0C marker followed by 768 bytes. Entry i is (i, 255-i, i/2), so entry 7 is
// (7,248,3) and entry 200 is (200,55,100).
std::string Palette256() {
    std::string s = "\x0C";
    for (int i = 0; i < 256; ++i) s += Bytes({i, 255 - i, i / 2});
    return s;
}

const BgrColor kBlack{0, 0, 0}, kWhite{255, 255, 255};
// The arguments are red, green, blue; they are stored in BgrColor's blue, green, red field order.
BgrColor Rgb(int r, int g, int b) { return BgrColor{uint8_t(b), uint8_t(g), uint8_t(r)}; }

std::vector<BgrColor> Sixteen() {
    std::vector<BgrColor> p;
    // Entry i is (16i, 255-16i, i), so every entry differs and a wrong index shows as a wrong
    // colour.
    for (int i = 0; i < 16; ++i) p.push_back(Rgb(i * 16, 255 - i * 16, i));
    return p;
}

struct PcxRun : test::ReaderRun {
    PcxRun() : test::ReaderRun(ReadPcxStream) {}
};

}  // namespace

TEST(PcxRead, EveryLayoutDecodesToItsColours) {
    const std::vector<BgrColor> sixteen = Sixteen();
    // Each case is a header plus body, the buffer format the reader must produce, the expected
    // colours of row 0 (whose length is also the width), and the channel bits, channel count and
    // colour-map size it must report.
    const struct {
        const char* name;
        Header header;
        std::string body;
        PixelFormatCode format;
        std::vector<BgrColor> row0;
        int channelBits, channelCount, colorMapCount;
    } cases[] = {
        {"8 bits, 256-colour palette", H(5, 1, 8, 1, 3, 1, 4), Bytes({0, 7, 0xC2, 200}) + Palette256(), ie24RGB,
         {Rgb(0, 255, 0), Rgb(7, 248, 3), Rgb(200, 55, 100)}, 8, 1, 256},
        {"24 bits in three planes, red plane first", H(5, 0, 8, 3, 2, 1, 2), Bytes({10, 20, 30, 40, 50, 60}), ie24RGB,
         {Rgb(10, 30, 50), Rgb(20, 40, 60)}, 8, 3, 0},
        {"4 bits in one plane, odd width", H(5, 0, 4, 1, 3, 1, 2, sixteen), Bytes({0x1F, 0x2E}), ie24RGB,
         {sixteen[1], sixteen[15], sixteen[2]}, 4, 1, 16},
        {"16 colours in four planes of 1 bit", H(5, 0, 1, 4, 4, 1, 1, sixteen),
         Bytes({0b10000000, 0b01000000, 0b00100000, 0b11110000}), ie24RGB,
         {sixteen[9], sixteen[10], sixteen[12], sixteen[8]}, 4, 1, 16},
        {"8 colours in three planes of 1 bit", H(5, 0, 1, 3, 3, 1, 1, sixteen),
         Bytes({0b10100000, 0b01100000, 0b00100000}), ie24RGB, {sixteen[1], sixteen[2], sixteen[7]}, 1, 3, 8},
        {"2 bits in one plane (CGA)", H(5, 0, 2, 1, 5, 1, 2, sixteen), Bytes({0b00011011, 0b01000000}),
         ie24RGB, {sixteen[0], sixteen[1], sixteen[2], sixteen[3], sixteen[1]}, 2, 1, 4},
        {"version 3 uses the default EGA palette", H(3, 0, 1, 4, 2, 1, 1, sixteen),
         Bytes({0b11000000, 0b01000000, 0b01000000, 0b01000000}), ie24RGB, {Rgb(0, 0, 170), Rgb(255, 255, 255)}, 4,
         1, 16},
    };
    // Worked cases. In the first, 0 and 7 are literal indices and 0xC2 200 is a run of two 200s,
    // the second being padding (width 3, 4 bytes per line). In the four-plane case, plane p adds
    // 2^p, so pixel 0 gets 1+8 = 9 and pixel 2 gets 4+8 = 12. In the CGA case, 0b00011011 gives
    // 0,1,2,3. In version 3, the header palette is ignored: index 1 gives (0,0,170) and index 15
    // gives white.
    for (const auto& c : cases) {
        PcxRun r;
        ASSERT_TRUE(r.Read(MakeHeader(c.header) + c.body)) << c.name << ": " << r.reason;
        ASSERT_EQ(r.bitmap.Format(), c.format) << c.name;
        ASSERT_EQ(r.bitmap.Width(), static_cast<int32_t>(c.row0.size())) << c.name;
        for (size_t x = 0; x < c.row0.size(); ++x) EXPECT_EQ(r.Px(int32_t(x), 0), c.row0[x]) << c.name << " x " << x;
        EXPECT_EQ(r.params.ChannelBits, c.channelBits) << c.name;
        EXPECT_EQ(r.params.ChannelCount, c.channelCount) << c.name;
        EXPECT_EQ(r.params.ColorMapCount, c.colorMapCount) << c.name;
    }
}

TEST(PcxRead, MonochromeBitsAreCopiedAsTheyAre) {
    Header h = H(5, 1, 1, 1, 10, 2, 2);
    PcxRun r;
    // 0xC2 0xA5 repeats 0xA5 over both bytes of row 0. 0xC1 is a run of one, so 0xF0 and 0x0F,
    // whose top bits are set, are stored as runs. The rows show set bits as '.' and clear bits as
    // '#'. Only the first 10 of the 16 bits in each line are pixels.
    ASSERT_TRUE(r.Read(MakeHeader(h) + Bytes({0xC2, 0xA5, 0xC1, 0xF0, 0xC1, 0x0F})));
    ASSERT_EQ(r.bitmap.Format(), ie1g);
    EXPECT_EQ(r.Row(0), ".#.##.#..#");
    EXPECT_EQ(r.Row(1), "....######");
}

TEST(PcxRead, RunsGoOnIntoTheNextPlaneLine) {
    // 0xC5 0x20 at the last 2 positions of the red line: 2 bytes end it, 3 start the green line.
    Header h = H(5, 1, 8, 3, 4, 1, 4);
    PcxRun r;
    // The blue line comes entirely from 0xC4 7, four 7s. The green line is three 0x20s from the
    // run that began in the red line, followed by 9.
    ASSERT_TRUE(r.Read(MakeHeader(h) + Bytes({1, 2, 0xC5, 0x20, 9, 0xC4, 7})));
    EXPECT_EQ(r.Px(0, 0), Rgb(1, 0x20, 7));
    EXPECT_EQ(r.Px(2, 0), Rgb(0x20, 0x20, 7));
    EXPECT_EQ(r.Px(3, 0), Rgb(0x20, 9, 7));
}

TEST(PcxRead, ResolutionAndParameters) {
    Header h = H(5, 1, 8, 3, 2, 1, 2);
    h.dpiX = 0;
    h.dpiY = 150;
    PcxRun r;
    // The true argument reads parameters only, so no pixels are stored. 0xC6 0 is a run of six
    // zeros: 2 bytes for each of 3 planes. The header resolution of 0 on one axis ends with 300
    // reported for both axes, as checked below.
    ASSERT_TRUE(r.Read(MakeHeader(h) + Bytes({0xC6, 0}), true));
    EXPECT_TRUE(r.bitmap.IsEmpty());
    EXPECT_EQ(r.params.ResolutionX, 300);
    EXPECT_EQ(r.params.ResolutionY, 300);
    EXPECT_EQ(r.params.PcxVersion, 5);
    EXPECT_EQ(r.params.DcxImageCount, 1);
    EXPECT_EQ(r.params.PixelWidth, 2);
}

TEST(PcxRead, BadHeadersAndDataFailWithAReason) {
    Header tall = H(5, 1, 8, 1, 4, 3, 4);
    // The header announces about 4.3 billion pixels in three planes, while the body is a single
    // run of 255 zeros.
    Header huge = H(5, 1, 8, 3, 65535, 65535, 65535);
    // In every case Read must fail and its reason must contain the given text. "not PCX" replaces
    // the marker 10 with 11; "short lines" gives 2 bytes per line for a width of 4; rowsKept says
    // whether the bitmap still holds pixels afterwards.
    const struct {
        const char* name;
        std::string data;
        const char* reason;
        bool rowsKept;
    } cases[] = {
        {"encoding 2", [] { Header h; h.encoding = 2; return MakeHeader(h); }() + "abcd", "encoding 2", false},
        {"16 bits", [] { Header h; h.bits = 16; return MakeHeader(h); }() + "abcd", "16 bits", false},
        {"not PCX", "\x0B" + MakeHeader(Header()).substr(1), "not a PCX", false},
        {"short header", MakeHeader(Header()).substr(0, 100), "cut short", false},
        {"short lines", [] { Header h; h.bytesPerLine = 2; return MakeHeader(h); }() + "abcdefgh", "line length",
         false},
        {"2 planes of 8 bits", [] { Header h; h.planes = 2; return MakeHeader(h); }() + "abcdefgh", "2 planes",
         false},
        {"bomb", MakeHeader(huge) + Bytes({0xFF, 0}), "more than the file holds", false},
        // Data that ends early keeps its rows and leaves the rest white.
        {"cut data", MakeHeader(tall) + Bytes({1, 2, 3, 4, 5, 6}), "ends at row 2 of 3", true},
    };
    for (const auto& c : cases) {
        PcxRun r;
        EXPECT_FALSE(r.Read(c.data)) << c.name;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
        EXPECT_EQ(!r.bitmap.IsEmpty(), c.rowsKept) << c.name;
    }
    PcxRun cut;
    cut.Read(MakeHeader(tall) + Bytes({1, 2, 3, 4, 5, 6}));
    // With 4 bytes per row, the 6 bytes fill row 0 and part of row 1, so row 2 keeps the white
    // fill.
    EXPECT_EQ(cut.Px(0, 2), kWhite);
}

// A DCX file is a 4-byte magic number, then a table of little-endian 32-bit page offsets ending
// with a zero entry, then the pages.
TEST(DcxRead, PagesByFrameIndex) {
    auto page = [](int value) {
        // Each page is a 1×1 image with three 8-bit planes, all holding the same value, so page k
        // is the grey 10(k+1).
        Header h = H(5, 0, 8, 3, 1, 1, 1);
        return MakeHeader(h) + Bytes({value, value, value});
    };
    std::string file = Bytes({0xB1, 0x68, 0xDE, 0x3A});
    const std::string pages[3] = {page(10), page(20), page(30)};
    // The first page starts after the magic number, three offsets and the terminator: 4 + 4·4 =
    // 20.
    uint32_t at = 4 + 4 * 4;
    for (const std::string& p : pages) {
        // Only the two low bytes are set; the offsets here are well below 65536.
        file += Bytes({int(at & 0xFF), int((at >> 8) & 0xFF), 0, 0});
        at += static_cast<uint32_t>(p.size());
    }
    file += std::string(4, '\0');
    for (const std::string& p : pages) file += p;
    const struct {
        int32_t asked, loaded;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {7, 2}, {-3, 0}};
    for (const auto& c : cases) {
        test::ReaderRun r(ReadDcx);
        r.params.SelectFrame(c.asked);
        ASSERT_TRUE(r.Read(file)) << r.reason;
        EXPECT_EQ(r.params.DcxImageCount, 3);
        EXPECT_EQ(r.params.DcxPageIndex, c.loaded);
        EXPECT_EQ(r.params.GifFrameIndex, c.loaded) << "every frame index is set";
        const uint8_t v = static_cast<uint8_t>(10 * (c.loaded + 1));
        EXPECT_EQ(r.Px(0, 0), (BgrColor{v, v, v})) << c.asked;
    }
    // An offset past the end, and a file that is no DCX.
    std::string bad = file;
    // Byte 5 is the second byte of the first offset, so that offset becomes 20 + 0x7F00 = 32532,
    // past the end of the file.
    bad[5] = '\x7F';
    for (const std::string& data : {bad, std::string("not a dcx file")}) {
        test::ReaderRun r(ReadDcx);
        EXPECT_FALSE(r.Read(data));
        EXPECT_FALSE(r.reason.empty());
        EXPECT_TRUE(r.bitmap.IsEmpty());
    }
}

TEST(PcxLoading, StreamHeadersTellTheReaderItsData) {
    // An 8-bit image whose 256-colour palette must be found at the end of its data.
    Header h = H(5, 0, 8, 1, 2, 1, 2);
    const std::string image = MakeHeader(h) + Bytes({3, 4}) + Palette256();
    // In the "PCX2" form, 4 zero bytes are followed by the little-endian image length, so the
    // reader must stop at that length and ignore the trailing bytes. The "PCX\0" form gives no
    // length.
    std::string pcx2 = "PCX2" + std::string(4, '\0');
    for (int i = 0; i < 4; ++i) pcx2 += static_cast<char>((image.size() >> (8 * i)) & 0xFF);
    for (const std::string& data : {pcx2 + image + "trailing bytes", std::string("PCX", 4) + image}) {
        TImageIO io;
        io.StreamHeaders = true;
        io.LoadMemory(data.data(), static_cast<int64_t>(data.size()), iofmtPCX);
        EXPECT_EQ(io.CancelRequested, 0) << io.LastError;
        ASSERT_EQ(io.Bitmap()->Width(), 2);
        EXPECT_EQ(io.Bitmap()->PixelAsBgr(0, 0), Rgb(3, 252, 1));
        EXPECT_EQ(io.Bitmap()->PixelAsBgr(1, 0), Rgb(4, 251, 2));
    }
}

TEST(PcxPublicFiles, MatchReferenceDecoders) {
    // Pillow reads the planes of 1-bit images with 2 to 4 planes in the reverse order and cannot
    // read some layouts; ImageMagick's decoding serves there.
    const bool haveMagick = test::HaveProgram("convert");
    test::ScratchDir dir;
    int made = 0;
    test::WalkSuite(
        {"pcx", "dcx"},
        {{"twelvemonkeys/pcx/animals.pcx",
          "version 3 without palette, no reference decoder uses the default EGA palette (checked by eye)"}},
        [&](const test::SuiteFile& f, TImageIO&, const test::RgbaImage* pillow, test::CompareRule& rule) {
            // Matches notes such as "1bpp x 3 ", which mark 1-bit images with several planes, and
            // excludes single-plane "1bpp x 1 ".
            const bool planar1 = f.notes.find("1bpp x ") != std::string::npos &&
                                 f.notes.find("1bpp x 1 ") == std::string::npos;
            // Files with a Pillow decode or an existing reference keep it, unless they are
            // multi-plane 1-bit images.
            if (!planar1 && (pillow || !rule.reference.empty())) return;
            if (!haveMagick) {
                rule.skip = "Pillow cannot read it correctly and ImageMagick is missing";
                return;
            }
            // The counter gives each ImageMagick output its own file name.
            const auto out = dir / ("magick" + std::to_string(made++) + ".png");
            const std::string source = (test::SharedTestData() / f.path).string();
            // "[0]" makes ImageMagick read only the first frame, which for DCX is the first page.
            if (test::RunCommand("convert " + test::ShellQuote(source + "[0]") + " " + test::ShellQuote(out.string())) != 0)
                rule.skip = "ImageMagick cannot read it";
            else
                rule.reference = out;
        });
}
