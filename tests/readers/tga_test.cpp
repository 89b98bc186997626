// The Targa reader: pixel depths, colour maps, run-length packets across rows, origins, alpha,
// the version 2 extension area, bad data, and the public suites against Pillow.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "io/imageio.h"
#include "readers/ietga.h"
#include "tests/readers/suitewalk.h"
#include "tests/support/readerrun.h"

using namespace quirelle;

namespace {

// Builds small Targa files in memory and checks what the Targa reader makes of them: pixel
// colours, the alpha plane and the parameter fields it fills. Each test sets fields of a Tga
// value, turns it into file bytes with File(), and reads them through a TgaRun, whose reader
// copies the alpha mask ReadTga hands back into the buffer's alpha plane. Failing reads are
// checked by the words of their reason and by whether any rows were kept. The last test runs the
// shared suite walk over the public Targa files, setting per-file comparison rules against Pillow
// or the suite's own renderings.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// Little-endian, low byte first: Le16(0x7C00) gives the bytes 0x00, 0x7C.
std::string Le16(int v) { return Bytes({v & 0xFF, (v >> 8) & 0xFF}); }

// Defaults are an uncompressed true-colour 2 x 2 image of 24 bits, bottom-up, so 12 pixel bytes
// fill it. Brace initialisers follow the member order here (type, depth, width, height,
// descriptor, id, mapFirst, mapEntrySize, map, mapLength, pixels), not the header's order.
struct Tga {
    int type = 2, depth = 24, width = 2, height = 2, descriptor = 0;
    std::string id;
    int mapFirst = 0, mapEntrySize = 0;
    std::string map;  // the colour map bytes; a map is present when mapEntrySize is set
    int mapLength = 0;
    std::string pixels;

    // Lays out the 18-byte header, then the ID, colour map and pixel bytes. The map type byte is 1
    // only when mapEntrySize is non-zero, and mapLength is written as given, not counted from map.
    std::string File() const {
        std::string s = Bytes({static_cast<int>(id.size()), mapEntrySize ? 1 : 0, type});
        s += Le16(mapFirst) + Le16(mapLength) + Bytes({mapEntrySize});
        // The x and y origin fields are fixed at 3 and 4; VersionTwoExtensionArea expects them
        // back in TgaXOrigin and TgaYOrigin.
        s += Le16(3) + Le16(4) + Le16(width) + Le16(height) + Bytes({depth, descriptor});
        return s + id + map + pixels;
    }
};

// Reads with the alpha mask put into the buffer's alpha plane, as the loader does.
void ReadTgaWithAlpha(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                      ProgressRecord& progress) {
    // ReadTga gives the alpha mask separately; when it stays null the image has no alpha to copy.
    std::unique_ptr<TIEBitmap> mask;
    ReadTga(stream, bitmap, params, false, mask, paramsOnly, progress);
    if (!mask) return;
    TIEBitmap* alpha = bitmap.AlphaPlane();
    // One byte per pixel is copied for each mask row, so the mask's width in bytes is its pixel
    // width.
    for (int32_t y = 0; y < mask->Height(); ++y)
        std::memcpy(alpha->RowAddress(y), mask->RowAddress(y), static_cast<size_t>(mask->Width()));
}

struct TgaRun : test::ReaderRun {
    TgaRun() : test::ReaderRun(ReadTgaWithAlpha) {}
};

// Takes red, green, blue in that order, while BgrColor holds blue first: Rgb(3, 2, 1) equals
// BgrColor{1, 2, 3}.
BgrColor Rgb(int r, int g, int b) { return BgrColor{uint8_t(b), uint8_t(g), uint8_t(r)}; }

}  // namespace

// Each stored pixel is told apart by its blue byte 1 to 4; bit 0x20 of the descriptor picks
// top-down rows and bit 0x10 right-to-left pixels.
TEST(TgaRead, RowOrderAndMirroringFollowTheOriginBits) {
    // Stored rows: A B / C D (pixels as blue, green, red).
    const std::string stored = Bytes({1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0});
    const struct {
        int descriptor;
        int topLeft, topRight, bottomLeft;
    } cases[] = {
        {0x00, 3, 4, 1},  // bottom-up: the first stored row is the bottom row
        {0x20, 1, 2, 3},  // top-down
        {0x10, 4, 3, 2},  // bottom-up, right to left
        {0x30, 2, 1, 4},  // top-down, right to left
    };
    for (const auto& c : cases) {
        Tga t;
        t.descriptor = c.descriptor;
        t.pixels = stored;
        TgaRun r;
        ASSERT_TRUE(r.Read(t.File())) << r.reason;
        EXPECT_EQ(r.Px(0, 0).b, c.topLeft) << c.descriptor;
        EXPECT_EQ(r.Px(1, 0).b, c.topRight) << c.descriptor;
        EXPECT_EQ(r.Px(0, 1).b, c.bottomLeft) << c.descriptor;
    }
    // Right to left mirrors whole pixels together with their alpha.
    Tga t;
    t.depth = 32;
    t.width = 3;
    t.height = 1;
    t.descriptor = 0x10;
    // Stored left to right as blue, green, red, alpha; with 0x10 the first stored pixel (1, 2, 3,
    // alpha 10) ends at x = 2.
    t.pixels = Bytes({1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30});
    TgaRun r;
    ASSERT_TRUE(r.Read(t.File()));
    EXPECT_EQ(r.Px(0, 0), (BgrColor{7, 8, 9}));
    EXPECT_EQ(r.bitmap.GetAlpha(0, 0), 30);
    EXPECT_EQ(r.Px(2, 0), (BgrColor{1, 2, 3}));
    EXPECT_EQ(r.bitmap.GetAlpha(2, 0), 10);
}

TEST(TgaRead, PixelDepthsAndMaps) {
    std::string map32;
    // Entry i is blue 10i, green 20i, red 30i, with alpha 0 only for entry 1, so index 1 reads as
    // Rgb(30, 20, 10) with alpha 0.
    for (int i = 0; i < 3; ++i) map32 += Bytes({10 * i, 20 * i, 30 * i, i == 1 ? 0 : 255});
    const struct {
        const char* name;
        Tga tga;
        std::vector<BgrColor> colours;
        std::vector<int> alpha;  // empty: no alpha plane
        int channelBits, channelCount;
        bool grayscale;
    } cases[] = {
        {"16-bit 5-5-5, the top bit ignored", {2, 16, 2, 1, 0x20, "", 0, 0, "", 0, Le16(0x7FFF) + Le16(0x8000 | 0x7C00)},
         {Rgb(248, 248, 248), Rgb(248, 0, 0)}, {}, 5, 3, false},
        {"8-bit without map is gray", {3, 8, 2, 1, 0x20, "", 0, 0, "", 0, Bytes({7, 200})}, {Rgb(7, 7, 7), Rgb(200, 200, 200)},
         {}, 8, 1, true},
        {"gray and alpha", {3, 16, 2, 1, 0x20, "", 0, 0, "", 0, Bytes({7, 0, 200, 128})},
         {Rgb(7, 7, 7), Rgb(200, 200, 200)}, {0, 128}, 8, 2, true},
        {"32-bit map gives alpha", {1, 8, 3, 1, 0x20, "", 0, 32, map32, 3, Bytes({0, 1, 2})},
         {Rgb(0, 0, 0), Rgb(30, 20, 10), Rgb(60, 40, 20)}, {255, 0, 255}, 8, 1, false},
        {"15-bit map, first entry 2", {1, 8, 2, 1, 0x20, "", 2, 15, Le16(0x03E0), 1, Bytes({2, 5})},
         {Rgb(0, 248, 0), Rgb(28, 60, 124)}, {}, 8, 1, false},
        {"map entries past 255 are dropped", {1, 8, 1, 1, 0x20, "", 255, 24, Bytes({1, 2, 3, 4, 5, 6}), 2, Bytes({255})},
         {Rgb(3, 2, 1)}, {}, 8, 1, false},
        {"image ID is skipped", {2, 24, 1, 1, 0x20, "hello", 0, 0, "", 0, Bytes({1, 2, 3})}, {Rgb(3, 2, 1)}, {}, 8, 3,
         false},
    };
    for (const auto& c : cases) {
        TgaRun r;
        ASSERT_TRUE(r.Read(c.tga.File())) << c.name << ": " << r.reason;
        for (size_t x = 0; x < c.colours.size(); ++x) EXPECT_EQ(r.Px(int32_t(x), 0), c.colours[x]) << c.name << " " << x;
        EXPECT_EQ(r.bitmap.HasAlphaPlane(), !c.alpha.empty()) << c.name;
        // The 16-bit case: 0x7FFF has all three 5-bit fields at 31, scaled by 8 to 248; in 0x8000
        // | 0x7C00 the top bit is ignored, leaving red only. The map starting at 255 has two
        // entries, and only the one at 255 is kept.
        for (size_t x = 0; x < c.alpha.size(); ++x) EXPECT_EQ(r.bitmap.GetAlpha(int32_t(x), 0), c.alpha[x]) << c.name;
        EXPECT_EQ(r.params.ChannelBits, c.channelBits) << c.name;
        EXPECT_EQ(r.params.ChannelCount, c.channelCount) << c.name;
        EXPECT_EQ(r.params.TgaGrayscale, c.grayscale) << c.name;
    }
    // The ID bytes are skipped for pixel reading but kept as text in TgaImageId.
    TgaRun id;
    Tga withId;
    withId.id = "hello";
    withId.pixels = std::string(12, '\0');
    ASSERT_TRUE(id.Read(withId.File()));
    EXPECT_EQ(id.params.TgaImageId, "hello");
}

// Two 32-bit pixels: with both alpha bytes 0 there must be no alpha plane; one non-zero alpha (77)
// keeps the plane and its value.
TEST(TgaRead, AlphaThatIsZeroEverywhereMeansOpaque) {
    for (const bool mixed : {false, true}) {
        Tga t;
        t.depth = 32;
        t.width = 2;
        t.height = 1;
        t.pixels = Bytes({1, 2, 3, 0, 4, 5, 6, mixed ? 77 : 0});
        TgaRun r;
        ASSERT_TRUE(r.Read(t.File()));
        EXPECT_EQ(r.bitmap.HasAlphaPlane(), mixed);
        if (mixed) {
            EXPECT_EQ(r.bitmap.GetAlpha(1, 0), 77);
        }
    }
}

TEST(TgaRead, RunLengthPacketsGoOnIntoTheNextRow) {
    // 3 x 2 top-down: a raw packet of 1, then a run of 5 starting 2 pixels before the row end.
    Tga t;
    t.type = 10;
    t.width = 3;
    t.height = 2;
    t.descriptor = 0x20;
    // A packet byte with the top bit set is a run of (low 7 bits + 1) copies of one value, else
    // that many raw values: 0x00 gives one raw pixel and 0x84 a run of 5, together 6 = 3 x 2
    // pixels.
    t.pixels = Bytes({0x00, 9, 9, 9, 0x84, 1, 2, 3});
    TgaRun r;
    ASSERT_TRUE(r.Read(t.File())) << r.reason;
    EXPECT_TRUE(r.params.TgaCompressed);
    EXPECT_EQ(r.Px(0, 0), (BgrColor{9, 9, 9}));
    for (int32_t x = 1; x < 3; ++x) EXPECT_EQ(r.Px(x, 0), (BgrColor{1, 2, 3}));
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(r.Px(x, 1), (BgrColor{1, 2, 3}));
    // A raw packet goes on reading values in the next row.
    t.pixels = Bytes({0x01, 7, 7, 7, 8, 8, 8, 0x02, 1, 1, 1, 2, 2, 2, 5, 5, 5, 0x00, 6, 6, 6});
    TgaRun raw;
    ASSERT_TRUE(raw.Read(t.File())) << raw.reason;
    EXPECT_EQ(raw.Px(2, 0), (BgrColor{1, 1, 1}));
    EXPECT_EQ(raw.Px(0, 1), (BgrColor{2, 2, 2}));
    EXPECT_EQ(raw.Px(1, 1), (BgrColor{5, 5, 5}));
    EXPECT_EQ(raw.Px(2, 1), (BgrColor{6, 6, 6}));
    // Run-length 1-bit data repeats whole bytes and never runs past its row.
    Tga mono;
    mono.type = 11;
    mono.depth = 1;
    mono.width = 12;
    mono.height = 2;
    mono.descriptor = 0x20;
    // 12 one-bit pixels take two bytes a row; 0x82 is a run of three copies of the byte 0xF0, and
    // 0x00 a raw packet of the single byte 0x0F.
    mono.pixels = Bytes({0x82, 0xF0, 0x00, 0x0F});
    TgaRun m;
    ASSERT_TRUE(m.Read(mono.File())) << m.reason;
    ASSERT_EQ(m.bitmap.Format(), ie1g);
    EXPECT_EQ(m.Row(0), "....####....");
    EXPECT_EQ(m.Row(1), "....########");
}

TEST(TgaRead, VersionTwoExtensionArea) {
    Tga t;
    t.pixels = std::string(12, '\0');
    std::string file = t.File();
    // 495-byte extension area: author at 2, the date as month, day, year, hour, minute, second
    // from 367, the job name at 379, the key colour at 471, the aspect ratio 4 / 3 at 474 and the
    // gamma 22 / 10 = 2.2 at 478.
    std::string ext(495, '\0');
    std::memcpy(&ext[2], "Ann Author", 10);
    auto put16 = [&](size_t at, int v) {
        ext[at] = static_cast<char>(v & 0xFF);
        ext[at + 1] = static_cast<char>(v >> 8);
    };
    put16(367, 2), put16(369, 14), put16(371, 2024), put16(373, 10), put16(375, 30), put16(377, 5);
    std::memcpy(&ext[379], "the job", 7);
    ext[471] = 10, ext[472] = 20, ext[473] = 30;
    put16(474, 4), put16(476, 3), put16(478, 22), put16(480, 10);
    const int offset = static_cast<int>(file.size());
    file += ext;
    // The footer's two 32-bit offsets are built from pairs of Le16: the extension area at offset,
    // then a zero one, followed by the signature and its closing NUL.
    file += Le16(offset) + Le16(0) + std::string(4, '\0') + std::string("TRUEVISION-XFILE.") + '\0';
    TgaRun r;
    ASSERT_TRUE(r.Read(file));
    EXPECT_EQ(r.params.TgaAuthor, "Ann Author");
    EXPECT_EQ(r.params.TgaJobName, "the job");
    EXPECT_DOUBLE_EQ(r.params.TgaGamma, 2.2);
    EXPECT_NEAR(r.params.TgaAspectRatio, 4.0 / 3.0, 1e-9);
    EXPECT_EQ(r.params.TgaKeyColor, Rgb(10, 20, 30));
    std::tm tm{};
    const std::time_t date = r.params.TgaDate;
    // The date is checked in local time, so the reader's conversion must use the local zone too.
    localtime_r(&date, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2024);
    EXPECT_EQ(tm.tm_mday, 14);
    EXPECT_EQ(tm.tm_min, 30);

    // 31 February is no date; a file without footer keeps the defaults and today's date.
    std::string bad = file;
    // Month 2 and day 31 make a date that does not exist.
    bad[offset + 367] = 2, bad[offset + 369] = 31;
    for (const std::string& data : {bad, t.File()}) {
        TgaRun d;
        ASSERT_TRUE(d.Read(data));
        // A date that cannot be used, or no footer at all, must come out within 5 seconds of the
        // current time.
        EXPECT_LE(std::abs(std::difftime(d.params.TgaDate, std::time(nullptr))), 5.0);
    }
    TgaRun plain;
    ASSERT_TRUE(plain.Read(t.File()));
    EXPECT_EQ(plain.params.TgaAuthor, "");
    // Without an extension area gamma stays 2.2 and the aspect ratio 1.
    EXPECT_DOUBLE_EQ(plain.params.TgaGamma, 2.2);
    EXPECT_DOUBLE_EQ(plain.params.TgaAspectRatio, 1.0);
    EXPECT_EQ(plain.params.TgaXOrigin, 3);
    EXPECT_EQ(plain.params.TgaYOrigin, 4);
}

TEST(TgaRead, BadHeadersAndDataFailWithAReason) {
    auto with = [](auto change) {
        Tga t;
        t.pixels = std::string(12, '\0');
        change(t);
        return t.File();
    };
    const struct {
        const char* name;
        std::string data;
        const char* reason;
        bool rowsKept;
    } cases[] = {
        {"type 4", with([](Tga& t) { t.type = 4; }), "type 4", false},
        {"depth 12", with([](Tga& t) { t.depth = 12; }), "12 bits", false},
        {"gray of 32 bits", with([](Tga& t) { t.type = 3, t.depth = 32; }), "gray images of 32", false},
        {"4-bit pixels", with([](Tga& t) { t.depth = 4; }), "4 bits", false},
        {"no pixels", with([](Tga& t) { t.width = 0; }), "no pixels", false},
        {"short header", std::string("\0\0\2\0\0", 5), "cut short", false},
        {"bomb", with([](Tga& t) { t.width = t.height = 65535, t.type = 10; }), "more than the file", false},
        {"cut rows", with([](Tga& t) { t.height = 4, t.descriptor = 0x20; }), "ends after 2 of 4 rows", true},
    };
    for (const auto& c : cases) {
        TgaRun r;
        EXPECT_FALSE(r.Read(c.data)) << c.name;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
        EXPECT_EQ(!r.bitmap.IsEmpty(), c.rowsKept) << c.name;
    }
    TgaRun cut;
    cut.Read(with([](Tga& t) { t.height = 4, t.descriptor = 0x20; }));
    EXPECT_EQ(cut.Px(0, 1), (BgrColor{0, 0, 0}));
    // Row 1 comes from the zero pixel bytes and is black; row 3 was never reached.
    EXPECT_EQ(cut.Px(0, 3), (BgrColor{255, 255, 255})) << "rows not reached are white";
}

// Valid files must match their reference; invalid ones must fail with a reason.
TEST(TgaPublicFiles, MatchPillow) {
    test::WalkSuite({"tga"}, {}, [](const test::SuiteFile& f, TImageIO& io, const test::RgbaImage*,
                                    test::CompareRule& rule) {
        // 5-bit channels are scaled by 8; Pillow replicates their high bits.
        const bool fiveBitMap = f.notes.find(",15bit)") != std::string::npos ||
                                f.notes.find(",16bit)") != std::string::npos;
        const bool fiveBit = io.Params().ChannelBits == 5 || fiveBitMap;
        // Five high bits means a mask of 0xF8, so 248 from the reader and 255 from Pillow compare
        // equal.
        if (fiveBit) rule.colourBits = 5;
        // For files with a colour map the suite's own rendering, where it has one, serves before
        // Pillow, which misreads 15-bit colour maps and the colour maps of true-colour images.
        if (const std::string ref = test::FirstRef(f.notes); !ref.empty() && f.notes.find("cmap(") != std::string::npos)
            rule.reference = test::SharedTestData() / ref;
        // The reader takes alpha that is 0 everywhere as absent, as
        // AlphaThatIsZeroEverywhereMeansOpaque checks.
        rule.zeroAlphaIsOpaque = true;
    });
}
