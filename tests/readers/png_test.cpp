// The PNG reader: the transformed rows and buffer formats for every colour type, alpha and
// transparency, interlacing, the chunks that reach the parameter set, damaged and hostile files,
// and the public suites against Pillow.
#include "readers/iepng.h"

#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "platform/iebytes.h"
#include "tests/readers/rgba_reference.h"
#include "tests/support/readerrun.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

// This is the reflected CRC-32 with polynomial 0xEDB88320 that PNG uses over a chunk's type and
// data. The table is built once, on the first call.
uint32_t Crc32(const std::string& bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    // Each byte selects a table entry by the low 8 bits of the running value XORed with that byte.
    for (const char ch : bytes) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Writes big-endian: 0x01020304 becomes the bytes 01 02 03 04.
void PutBe32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length counts only the data, while the CRC covers type plus data. An empty IEND is the bytes
// 00 00 00 00, "IEND", then its CRC.
std::string Chunk(const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    std::string out;
    PutBe32(out, static_cast<uint32_t>(data.size()));
    out += body;
    PutBe32(out, Crc32(body));
    return out;
}

// A zlib stream of stored (uncompressed) blocks.
std::string Stored(const std::string& raw) {
    // 0x78 0x01 is a valid zlib header with no preset dictionary.
    std::string out = "\x78\x01";
    size_t pos = 0;
    do {
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        // The first byte of a block sets BFINAL only on the last block; its type bits 00 mean
        // stored. Blocks are limited to 65535 bytes because the length field has 16 bits.
        out.push_back(pos + n == raw.size() ? 1 : 0);
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        // NLEN is the one's complement of the length, which inflaters check against LEN.
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out += raw.substr(pos, n);
        pos += n;
    } while (pos < raw.size());
    uint32_t a = 1, b = 0;
    // This is Adler-32 of the uncompressed bytes modulo 65521, with b in the high 16 bits, written
    // big-endian as zlib's trailer.
    for (const char ch : raw) a = (a + static_cast<uint8_t>(ch)) % 65521, b = (b + a) % 65521;
    PutBe32(out, b << 16 | a);
    return out;
}

// The two zero bytes are the compression method and filter method; interlace 0 means none.
std::string Ihdr(uint32_t width, uint32_t height, int depth, int colourType, int interlace = 0) {
    std::string d;
    PutBe32(d, width);
    PutBe32(d, height);
    d.push_back(static_cast<char>(depth));
    d.push_back(static_cast<char>(colourType));
    d += std::string("\0\0", 2);
    d.push_back(static_cast<char>(interlace));
    return Chunk("IHDR", d);
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// A non-interlaced PNG from filtered rows (each starting with its filter byte) and extra chunks
// placed before the image data.
std::string MakePng(uint32_t width, uint32_t height, int depth, int colourType, const std::string& rows,
                    const std::string& chunks = "") {
    // rows must already contain a filter byte per row, so a row is 1 + width × bytes per pixel.
    return kSignature + Ihdr(width, height, depth, colourType) + chunks + Chunk("IDAT", Stored(rows)) +
           Chunk("IEND", "");
}

struct PngRead : test::ReaderRun {
    PngRead() : ReaderRun(ReadPng) {}
    // Alpha reads one byte per pixel from the alpha plane and requires HasAlphaPlane.
    uint8_t Alpha(int32_t x, int32_t y) { return bitmap.AlphaPlane()->RowAddress(y)[x]; }
};

TEST(PngRead, RgbaLoadsAsBgrWithAnAlphaPlane) {
    PngRead r;
    // After filter byte 0, the pixels are RGBA (0x10,0x20,0x30,0x40) and (0xFF,0,0x80,0xFF); Px
    // returns them in BGR order.
    const std::string rows = std::string("\0\x10\x20\x30\x40\xff\x00\x80\xff", 9);
    ASSERT_TRUE(r.Read(MakePng(2, 1, 8, 6, rows))) << r.reason;
    EXPECT_EQ(r.bitmap.Format(), ie24RGB);
    EXPECT_EQ(r.Px(0, 0), (BgrColor{0x30, 0x20, 0x10}));
    EXPECT_EQ(r.Px(1, 0), (BgrColor{0x80, 0x00, 0xFF}));
    ASSERT_TRUE(r.bitmap.HasAlphaPlane());
    EXPECT_EQ(r.Alpha(0, 0), 0x40);
    EXPECT_EQ(r.Alpha(1, 0), 0xFF);
    EXPECT_EQ(r.params.ChannelCount, 4);
    EXPECT_EQ(r.params.ChannelBits, 8);
}

TEST(PngRead, BufferFormatsByColourTypeDepthAndNativeMode) {
    // Palette entry 0 is red and entry 1 is blue. The tRNS chunk has one entry, so only index 0
    // gets alpha 0x80.
    const std::string plte = Chunk("PLTE", std::string("\xff\x00\x00\x00\x00\xff", 6));
    const std::string trns = Chunk("tRNS", std::string("\x80", 1));
    // Rows start with filter byte 0. For 1-bit gray, 0x40 sets the second pixel only. For 2-bit
    // gray, 0x70 holds 1 and 3, scaled to 85 and 255. The 16-bit cases expect the high byte:
    // 0x1234 shows as 0x12. 16-bit RGB stays ie24RGB even in native mode.
    const struct {
        const char* name;
        uint32_t width;
        int depth, colourType;
        std::string rows, chunks;
        bool native;
        PixelFormatCode format;
        BgrColor first, second;
        int alphaFirst;  // -1: no alpha plane
    } cases[] = {
        {"1-bit gray", 2, 1, 0, std::string("\0\x40", 2), "", false, ie1g, {0, 0, 0}, {255, 255, 255}, -1},
        {"1-bit palette", 2, 1, 3, std::string("\0\x40", 2), plte, false, ie24RGB, {0, 0, 255}, {255, 0, 0}, -1},
        {"2-bit gray expands", 2, 2, 0, std::string("\0\x70", 2), "", false, ie24RGB, {85, 85, 85}, {255, 255, 255}, -1},
        {"8-bit gray to RGB", 2, 8, 0, std::string("\0\x10\xf0", 3), "", false, ie24RGB, {16, 16, 16}, {240, 240, 240}, -1},
        {"8-bit gray native", 2, 8, 0, std::string("\0\x10\xf0", 3), "", true, ie8g, {16, 16, 16}, {240, 240, 240}, -1},
        {"16-bit gray strips", 2, 16, 0, std::string("\0\x12\x34\xab\xcd", 5), "", false, ie24RGB, {0x12, 0x12, 0x12},
         {0xab, 0xab, 0xab}, -1},
        {"16-bit gray native", 2, 16, 0, std::string("\0\x12\x34\xab\xcd", 5), "", true, ie16gray, {0x12, 0x12, 0x12},
         {0xab, 0xab, 0xab}, -1},
        {"8-bit palette with tRNS", 2, 8, 3, std::string("\0\x00\x01", 3), plte + trns, false, ie24RGB, {0, 0, 255},
         {255, 0, 0}, 0x80},
        {"8-bit palette native with tRNS", 2, 8, 3, std::string("\0\x00\x01", 3), plte + trns, true, ie8p, {0, 0, 255},
         {255, 0, 0}, 0x80},
        {"gray + alpha", 2, 8, 4, std::string("\0\x10\x20\xf0\xff", 5), "", false, ie24RGB, {16, 16, 16},
         {240, 240, 240}, 0x20},
        {"16-bit RGB strips", 1, 16, 2, std::string("\0\x11\x00\x22\x00\x33\x00", 7), "", true, ie24RGB,
         {0x33, 0x22, 0x11}, {0x33, 0x22, 0x11}, -1},
    };
    for (const auto& c : cases) {
        PngRead r;
        r.params.NativePixelFormat = c.native;
        ASSERT_TRUE(r.Read(MakePng(c.width, 1, c.depth, c.colourType, c.rows, c.chunks))) << c.name << ": " << r.reason;
        EXPECT_EQ(r.bitmap.Format(), c.format) << c.name;
        EXPECT_EQ(r.Px(0, 0), c.first) << c.name;
        // With width 1, the first and last pixel are the same.
        EXPECT_EQ(r.Px(c.width - 1, 0), c.second) << c.name;
        EXPECT_EQ(r.bitmap.HasAlphaPlane(), c.alphaFirst >= 0) << c.name;
        if (c.alphaFirst >= 0) {
            EXPECT_EQ(r.Alpha(0, 0), c.alphaFirst) << c.name;
            if (c.colourType == 3) {
                EXPECT_EQ(r.Alpha(1, 0), 255) << c.name;  // beyond the tRNS entries
            }
        }
        // ChannelBits reports the file's depth even when the buffer holds 8-bit samples.
        EXPECT_EQ(r.params.ChannelBits, c.depth) << c.name;
    }
}

TEST(PngRead, SixteenBitNativeGrayIsLittleEndian) {
    PngRead r;
    r.params.NativePixelFormat = true;
    ASSERT_TRUE(r.Read(MakePng(1, 1, 16, 0, std::string("\0\x12\x34", 3))));
    ASSERT_EQ(r.bitmap.Format(), ie16gray);
    // ie16gray stores the low byte first: 0x1234 becomes 34 12.
    EXPECT_EQ(r.bitmap.RowAddress(0)[0], 0x34);
    EXPECT_EQ(r.bitmap.RowAddress(0)[1], 0x12);
}

TEST(PngRead, ChunksReachTheParameterSet) {
    std::string phys;
    // pHYs is in pixels per metre with unit 1: 2835 × 0.0254 ≈ 72.0 and 3780 × 0.0254 ≈ 96.0.
    PutBe32(phys, 2835);
    PutBe32(phys, 3780);
    phys.push_back(1);
    // The iTXt data is the keyword, NUL, a compression flag of 0, method 0, the language "de",
    // NUL, the translated keyword, NUL, then the text, 30 bytes in all. Only the keyword and text
    // reach the parameters.
    const std::string chunks = Chunk("pHYs", phys) + Chunk("tEXt", std::string("Title\0Hello", 11)) +
                               Chunk("tEXt", std::string("Author\0Me", 9)) +
                               // An international text (UTF-8, uncompressed, with a language tag).
                               Chunk("iTXt", std::string("Comment\0\0\0de\0Kommentar\0Gr\xC3\xBC\xC3\x9F" "e", 30)) +
                               Chunk("bKGD", std::string("\x00\x10\x00\x20\x00\x30", 6)) +
                               Chunk("gAMA", std::string("\x00\x00\x27\x10", 4));  // 0.1: not applied
    PngRead r;
    // The stale key must be replaced, not appended to.
    r.params.PngTextKeys = {"stale"};
    // bKGD for RGB holds three 16-bit samples 0x10, 0x20 and 0x30, expected back as BGR. gAMA
    // 10000 means 0.1, yet the pixel stays (0x40,0x50,0x60).
    ASSERT_TRUE(r.Read(MakePng(1, 1, 8, 2, std::string("\0\x40\x50\x60", 4), chunks))) << r.reason;
    EXPECT_EQ(r.params.ResolutionX, 72);
    EXPECT_EQ(r.params.ResolutionY, 96);
    EXPECT_EQ(r.params.PngTextKeys, (std::vector<std::string>{"Title", "Author", "Comment"}));
    EXPECT_EQ(r.params.PngTextValues, (std::vector<std::string>{"Hello", "Me", "Gr\xC3\xBC\xC3\x9F" "e"}));
    EXPECT_EQ(r.params.PngBackgroundColor, (BgrColor{0x30, 0x20, 0x10}));
    EXPECT_EQ(r.Px(0, 0), (BgrColor{0x60, 0x50, 0x40}));
    EXPECT_FALSE(r.params.PngInterlaced);

    PngRead plain;
    ASSERT_TRUE(plain.Read(MakePng(1, 1, 8, 3, std::string("\0\0", 2), Chunk("PLTE", "\x01\x02\x03"))));
    // A file without pHYs reports 300.
    EXPECT_EQ(plain.params.ResolutionX, 300);
    EXPECT_EQ(plain.params.ColorMapCount, 1);
    // The single PLTE entry (1,2,3) is kept in blue, green, red order.
    EXPECT_EQ(plain.params.ColorMap, (std::vector<uint8_t>{3, 2, 1}));
}

TEST(PngRead, DamagedFilesKeepTheRowsReadAndSayWhy) {
    std::string rows;
    // Row y is filter byte 0 followed by 192 bytes of value y, so row y is the grey y.
    for (int y = 0; y < 64; ++y) rows += std::string("\0", 1) + std::string(3 * 64, static_cast<char>(y));
    const std::string good = MakePng(64, 64, 8, 2, rows);
    const size_t idat = good.find("IDAT");
    // Cut in the middle of the image data.
    const std::string cut = good.substr(0, idat + 4 + 7 + 193 * 32);
    PngRead r;
    EXPECT_FALSE(r.Read(cut));
    EXPECT_NE(r.reason.find("PNG data ends at row"), std::string::npos) << r.reason;
    ASSERT_EQ(r.bitmap.Height(), 64);
    EXPECT_EQ(r.Px(5, 0), (BgrColor{0, 0, 0}));
    EXPECT_EQ(r.Px(5, 20), (BgrColor{20, 20, 20}));
    EXPECT_EQ(r.Px(5, 63), (BgrColor{255, 255, 255}));

    // libpng's own message is the reason: a pixel byte changed breaks zlib's check, a changed
    // checksum the chunk's CRC.
    const size_t idatLength = LoadBe32(reinterpret_cast<const uint8_t*>(good.data()) + idat - 4);
    const struct {
        size_t at;
        const char* message;
    } damage[] = {{idat + 4 + 20, "IDAT: incorrect data check"}, {idat + 4 + idatLength, "IDAT: CRC error"}};
    for (const auto& d : damage) {
        std::string broken = good;
        broken[d.at] ^= 0x01;
        PngRead bad;
        EXPECT_FALSE(bad.Read(broken));
        EXPECT_EQ(bad.reason, d.message);
    }
}

TEST(PngRead, BadAndHostileFilesFailCleanly) {
    // "huge size" announces 100000² RGBA pixels with 5 data bytes. The zTXt chunk claims length
    // 0x40000000 but holds a few bytes. Only "no image data" may leave an allocated buffer.
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"not a PNG", "BM" + std::string(60, '\0')},
        {"empty", ""},
        {"signature only", kSignature},
        {"colour type 1", MakePng(1, 1, 8, 1, std::string("\0\0", 2))},
        {"bit depth 3", MakePng(1, 1, 3, 0, std::string("\0\0", 2))},
        {"no image data", kSignature + Ihdr(1, 1, 8, 0) + Chunk("IEND", "")},
        {"huge size over a few bytes", MakePng(100000, 100000, 8, 6, std::string("\0\0\0\0\0", 5))},
        {"zero width", MakePng(0, 1, 8, 0, std::string("\0", 1))},
        {"text chunk announcing a gigabyte", kSignature + Ihdr(1, 1, 8, 0) + std::string("\x40\0\0\0zTXtTitle\0\0", 15)},
    };
    for (const auto& c : cases) {
        PngRead r;
        EXPECT_FALSE(r.Read(c.data)) << c.name;
        EXPECT_FALSE(r.reason.empty()) << c.name;
        EXPECT_TRUE(r.bitmap.IsEmpty() || std::string(c.name) == "no image data") << c.name;
    }
}

TEST(PngRead, ParamsOnlyLeavesTheBufferAlone) {
    PngRead r;
    ASSERT_TRUE(r.bitmap.Allocate(1, 1, ie8g));
    // Parameters only: the empty rows are never inflated, and the 1×1 ie8g buffer is left as it
    // was.
    ASSERT_TRUE(r.Read(MakePng(3, 2, 8, 2, ""), true));
    EXPECT_EQ(r.bitmap.Format(), ie8g);
    EXPECT_EQ(r.params.PixelWidth, 3);
    EXPECT_EQ(r.params.PixelHeight, 2);
    EXPECT_EQ(r.params.ChannelCount, 3);
}

TEST(PngPublicFiles, InterlacedEqualsNonInterlacedWithProgressOverSevenPasses) {
    const auto root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    for (const char* name : {"basn6a08", "basn3p01", "basn0g01", "basn2c16", "basn3p04"}) {
        std::string interlacedName = name;
        // In PngSuite names, a fourth letter 'n' marks non-interlaced and 'i' marks interlaced:
        // basn6a08 pairs with basi6a08.
        interlacedName[3] = 'i';
        const auto plainBytes = test::ReadFileBytes(root / "pngsuite" / (std::string(name) + ".png"));
        const auto interlacedBytes = test::ReadFileBytes(root / "pngsuite" / (interlacedName + ".png"));
        PngRead plain, interlaced;
        int32_t last = -1, calls = 0;
        interlaced.progress.ProgressNotify = [&](TImageIO*, int32_t percent) { last = percent, ++calls; };
        ASSERT_TRUE(plain.Read(std::string(plainBytes.begin(), plainBytes.end()))) << name;
        ASSERT_TRUE(interlaced.Read(std::string(interlacedBytes.begin(), interlacedBytes.end()))) << name;
        EXPECT_TRUE(interlaced.params.PngInterlaced);
        EXPECT_FALSE(plain.params.PngInterlaced);
        EXPECT_EQ(last, 100);
        // Progress counts every row once per Adam7 pass, so the total is 7 × height.
        EXPECT_EQ(interlaced.progress.UnitsDone, 7 * interlaced.bitmap.Height()) << name;
        ASSERT_EQ(plain.bitmap.Format(), interlaced.bitmap.Format());
        for (int32_t y = 0; y < plain.bitmap.Height(); ++y)
            for (int32_t x = 0; x < plain.bitmap.Width(); ++x) {
                ASSERT_EQ(plain.Px(x, y), interlaced.Px(x, y)) << name << " at " << x << "," << y;
                if (plain.bitmap.HasAlphaPlane()) {
                    ASSERT_EQ(plain.Alpha(x, y), interlaced.Alpha(x, y));
                }
            }
    }
}

TEST(PngPublicFiles, IndexWalkMatchesPillow) {
    const auto root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    const auto files = test::SuiteFiles({"png"});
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
        PngRead r;
        const bool ok = r.Read(std::string(bytes.begin(), bytes.end()));
        if (!ok) {
            EXPECT_FALSE(r.reason.empty()) << "failed without a reason";
        }
        // "invalid" files must fail. Any value other than "valid" is questionable and is only
        // logged when refused.
        if (f.expected == "invalid") {
            EXPECT_FALSE(ok) << "an invalid file decoded without error";
            continue;
        }
        if (f.expected != "valid") {
            if (!ok) skipped.push_back(f.path + ": questionable, refused (" + r.reason + ")");
            continue;
        }
        ASSERT_TRUE(ok) << r.reason;
        std::optional<test::RgbaImage> ref = decoded[i];
        // Pillow clips 16-bit gray when it converts to 8 bits; the reader keeps the high byte.
        const bool gray16 = bytes.size() > 26 && bytes[24] == 16 && bytes[25] == 0;
        if (gray16) ref = test::PillowGray16HighBytes(root / f.path);
        if (!ref) {
            skipped.push_back(f.path + ": Pillow cannot read it");
            continue;
        }
        EXPECT_EQ(test::CompareWithReference(r.bitmap, nullptr, *ref), "");
        ++compared;
    }
    for (const auto& s : skipped) std::cout << "[ skipped  ] " << s << "\n";
    std::cout << "[ compared ] " << compared << " valid files with Pillow\n";
    // Fails unless more than 400 valid files were compared with Pillow.
    EXPECT_GT(compared, 400u);
}

}  // namespace
}  // namespace quirelle
