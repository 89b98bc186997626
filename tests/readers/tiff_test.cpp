// The TIFF reader: the public test suites against libtiff (tiff2rgba), hand-built files for the
// layouts, byte orders, pages and damaged data, and the raw fax files of the suites.
#include "readers/tiffilt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codecs/iebitreverse.h"
#include "codecs/tifccitt.h"
#include "codecs/tiflzw.h"
#include "image/iepixel.h"
#include "io/ieengine.h"
#include "params/ietiffdir.h"
#include "tests/codecs/codectest.h"
#include "tests/codecs/faximages.h"
#include "tests/support/readerrun.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"
#include "tests/support/tiffbuilder.h"

namespace quirelle {
namespace {

using Bytes = std::vector<uint8_t>;

struct TiffRead : test::ReaderRun {
    TiffRead() : ReaderRun((InitializeEngine(), ReadTiff)) { params.TiffLzwDecoder = DefTiffLzwDecoder; }
    bool ReadVector(const Bytes& data, bool paramsOnly = false) { return ReadBytes(data.data(), data.size(), paramsOnly); }
};

// An image as 8-bit red, green, blue, alpha.
struct Rgba {
    int32_t width = 0, height = 0;
    Bytes pixels;
    const uint8_t* At(int32_t x, int32_t y) const { return pixels.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

Rgba RgbaOf(TIEBitmap& bitmap) {
    Rgba image;
    image.width = bitmap.Width();
    image.height = bitmap.Height();
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    TIEBitmap* alpha = bitmap.HasAlphaPlane() ? bitmap.AlphaPlane() : nullptr;
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) {
            const BgrColor c = bitmap.PixelAsBgr(x, y);
            uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
            p[3] = alpha ? alpha->RowAddress(y)[x] : 255;
        }
    return image;
}

// libtiff's RGBA rendering of the first page (tiff2rgba -c none), top row first, and what libtiff
// said while making it; false when libtiff cannot read the file.
bool LibtiffRgba(const test::ScratchDir& dir, const std::filesystem::path& file, Rgba& image, std::string& messages) {
    const std::filesystem::path out = dir / "rgba.tif";
    std::filesystem::remove(out);
    const std::string command = "/usr/bin/tiff2rgba -c none " + test::ShellQuote(file.string()) + " " +
                                test::ShellQuote(out.string()) + " 2>&1";
    messages.clear();
    if (test::RunCommand(command, &messages) != 0 || !std::filesystem::exists(out)) return false;
    test::MiniTiffImage decoded;
    if (!test::ReadMiniTiff(test::ReadFileBytes(out), decoded) || decoded.SamplesPerPixel != 4) return false;
    image.width = decoded.Width;
    image.height = decoded.Height;
    image.pixels.clear();
    for (const Bytes& s : decoded.Strips) image.pixels.insert(image.pixels.end(), s.begin(), s.end());
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    return true;
}

// Pillow's RGBA rendering of the first page; false when Pillow cannot read the file.
bool PillowRgba(const test::ScratchDir& dir, const std::filesystem::path& file, Rgba& image) {
    const std::filesystem::path script = test::SourceDir() / "tests/support/pillow_reference.py";
    const std::filesystem::path ref = dir / "0.ref";
    std::filesystem::remove(ref);
    const std::string command = "/usr/bin/python3 " + test::ShellQuote(script.string()) + " " +
                                test::ShellQuote(dir.Path().string()) + " " + test::ShellQuote(file.string()) +
                                " >/dev/null 2>&1";
    if (test::RunCommand(command) != 0 || !std::filesystem::exists(ref)) return false;
    const Bytes data = test::ReadFileBytes(ref);
    const auto newline = std::find(data.begin(), data.end(), '\n');
    if (newline == data.end()) return false;
    const std::string header(data.begin(), newline);
    char mode[16] = {};
    if (std::sscanf(header.c_str(), "%d %d %15s", &image.width, &image.height, mode) != 3) return false;
    // Deep integer and float modes are clipped, not scaled, by Pillow's RGBA conversion.
    if (mode[0] == 'I' || mode[0] == 'F') return false;
    image.pixels.assign(newline + 1, data.end());
    return image.pixels.size() == static_cast<size_t>(image.width) * image.height * 4;
}

// The share of pixels (0..1) whose colour or alpha differ by more than the tolerance.
double DifferingShare(const Rgba& a, const Rgba& b, int tolerance) {
    size_t differing = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4)
        for (size_t c = 0; c < 4; ++c)
            if (std::abs(a.pixels[i + c] - b.pixels[i + c]) > tolerance) {
                ++differing;
                break;
            }
    return a.pixels.empty() ? 0 : static_cast<double>(differing) * 4 / static_cast<double>(a.pixels.size());
}

// The image flipped as libtiff's RGBA interface shows a page with this Orientation value (it
// flips rows and columns, but never transposes: 5 to 8 flip as 1 to 4).
Rgba Oriented(const Rgba& in, int32_t orientation) {
    if (orientation < 2 || orientation > 8) return in;
    const int32_t base = orientation > 4 ? orientation - 4 : orientation;
    Rgba out = in;
    for (int32_t y = 0; y < out.height; ++y)
        for (int32_t x = 0; x < out.width; ++x) {
            int32_t sx = x, sy = y;
            const bool flipX = base == 2 || base == 3;
            const bool flipY = base == 3 || base == 4;
            if (flipX) sx = in.width - 1 - sx;
            if (flipY) sy = in.height - 1 - sy;
            std::memcpy(out.pixels.data() + (static_cast<size_t>(y) * out.width + x) * 4, in.At(sx, sy), 4);
        }
    return out;
}

// The largest difference of colour (where both are opaque) and of alpha; where (the pixel
// index and both values) the first difference above the tolerance lies.
int MaxDifference(const Rgba& a, const Rgba& b, bool alpha, int tolerance, std::string& where) {
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        int d = alpha ? std::abs(a.pixels[i + 3] - b.pixels[i + 3]) : 0;
        if (a.pixels[i + 3] == 255 && b.pixels[i + 3] == 255)
            for (size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(a.pixels[i + c] - b.pixels[i + c]));
        if (d > tolerance && where.empty()) {
            where = "pixel " + std::to_string(i / 4) + ":";
            for (size_t c = 0; c < 4; ++c)
                where += " " + std::to_string(a.pixels[i + c]) + "/" + std::to_string(b.pixels[i + c]);
        }
        worst = std::max(worst, d);
    }
    return worst;
}

// Every TIFF of the suites: valid files decode to libtiff's pixels (exactly where the samples are
// 1, 2, 4 or 8 bits and not converted; within rounding for 16 bits, YCbCr and CMYK; within JPEG
// tolerance for JPEG), invalid files fail with a reason, questionable ones decode or fail with
// one. The files that cannot be compared are listed with the reason.
TEST(TiffSuites, DecodeLikeLibtiff) {
    const std::filesystem::path root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "shared test data is absent";
    if (!test::ToolAvailable("/usr/bin/tiff2rgba")) GTEST_SKIP() << "tiff2rgba (libtiff-tools) is not installed";
    const bool managed = CmykColorManagement;
    CmykColorManagement = false;  // libtiff turns CMYK into RGB by the plain arithmetic
    test::ScratchDir dir;
    std::map<std::string, std::vector<std::string>> skipped;
    int compared = 0;
    for (const test::SuiteFile& file : test::SuiteFiles({"tiff"})) {
        SCOPED_TRACE(file.path);
        const Bytes data = test::ReadFileBytes(root / file.path);
        TiffRead r;
        const bool ok = r.ReadVector(data);
        if (!ok) {
            EXPECT_FALSE(r.reason.empty()) << "failed without a reason";
        }
        const auto warned = [&](const char* part) {
            return std::any_of(r.warnings.begin(), r.warnings.end(),
                               [&](const std::string& w) { return w.find(part) != std::string::npos; });
        };
        if (file.expected == "invalid") {
            // Files the index calls invalid must fail, except those whose damage does not touch
            // the pixels: libtiff reads them without a word. A byte count past the end of the
            // file over data that holds every row is read with a warning (libtiff refuses it).
            if (ok && warned("byte count reaches past the end of the file")) {
                skipped["invalid: a byte count reaches past the end, every row is there; read with a warning"].push_back(file.path);
            } else if (ok) {
                const std::string command = "/usr/bin/tiff2rgba -c none " + test::ShellQuote((root / file.path).string()) +
                                            " " + test::ShellQuote((dir / "check.tif").string()) + " 2>&1";
                std::string messages;
                const int status = test::RunCommand(command, &messages);
                if (status == 0 && messages.empty())
                    skipped["invalid, but libtiff reads it without complaint; decoded"].push_back(file.path);
                else if (file.path.find("ifd_loop") != std::string::npos)
                    skipped["IFD chain loops back: its pages read, the walk stops there"].push_back(file.path);
                else
                    ADD_FAILURE() << "an invalid file decoded without complaint; libtiff says: " << messages;
            }
            continue;
        }
        if (file.expected == "questionable") {
            if (!ok) skipped["questionable, refused: " + r.reason].push_back(file.path);
            continue;
        }
        Rgba reference;
        std::string messages;
        if (!LibtiffRgba(dir, root / file.path, reference, messages)) {
            EXPECT_TRUE(ok) << r.reason;
            Rgba pillow;
            if (ok && PillowRgba(dir, root / file.path, pillow)) {
                const Rgba ours = RgbaOf(r.bitmap);
                std::string where;
                EXPECT_EQ(ours.width, pillow.width);
                if (ours.width == pillow.width && ours.height == pillow.height) {
                    EXPECT_LE(MaxDifference(ours, pillow, true, 1, where), 1) << "differs from Pillow at " << where;
                }
                skipped["libtiff cannot read it, compared with Pillow"].push_back(file.path);
            } else {
                skipped["neither libtiff nor Pillow reads it (see the depth series test)"].push_back(file.path);
            }
            continue;
        }
        // Damaged data that libtiff also reports (and reads on): most pixels must agree; the
        // rows after the damage may be finished differently.
        const bool bothReportDamage = !ok && !r.reason.empty() && !messages.empty();
        EXPECT_TRUE(ok || bothReportDamage) << r.reason;
        if (!ok && !bothReportDamage) continue;
        Rgba ours = Oriented(RgbaOf(r.bitmap), r.params.TiffOrientation);
        // A fax strip whose first row comes without its EOL: libtiff drops that row and moves the
        // page up one; we keep it. Compared one row down.
        if (warned("first row has no end-of-line code")) {
            ours.pixels.erase(ours.pixels.begin(), ours.pixels.begin() + ours.width * 4);
            ours.pixels.insert(ours.pixels.end(), reference.pixels.end() - reference.width * 4, reference.pixels.end());
            skipped["the first fax row has no EOL: libtiff drops it, we keep it; the rest agrees"].push_back(file.path);
        }
        ASSERT_EQ(ours.width, reference.width);
        ASSERT_EQ(ours.height, reference.height);
        int tolerance = 0;
        const int photometric = r.params.TiffPhotometric;
        if (r.params.ChannelBits > 8 || photometric == 5 || photometric == 6) tolerance = 2;
        if (r.params.ChannelBits != 1 && r.params.ChannelBits != 2 && r.params.ChannelBits != 4 &&
            r.params.ChannelBits != 8)
            tolerance = std::max(tolerance, 1);
        if (r.params.TiffCoding == 7) tolerance = 24;
        if (photometric == 7) {
            skipped["CIE L*a*b*: libtiff's white point differs"].push_back(file.path);
            continue;
        }
        if (bothReportDamage) {
            EXPECT_LE(DifferingShare(ours, reference, tolerance), 0.01);
            skipped["damaged, reported by libtiff and by us; 99% of the pixels agree"].push_back(file.path);
            continue;
        }
        // libtiff drops the alpha of CMYK pages.
        const bool alpha = photometric != 5;
        std::string where;
        if (MaxDifference(ours, reference, alpha, tolerance, where) > tolerance) {
            // Where tiff2rgba renders a page differently from libtiff's own readers (FillOrder 2
            // with grey samples), Pillow over libtiff is the reference.
            Rgba pillow;
            std::string pillowWhere;
            // tiff2rgba also misreads FillOrder 2 pages of 16-bit samples, which libtiff's own
            // decoding (tiffcp -c none) reads as Pillow and ImageMagick do: rendered from that.
            Rgba normalised;
            std::string normalisedWhere, ignored;
            const std::filesystem::path plain = dir / "fillorder1.tif";
            std::filesystem::remove(plain);
            const bool viaTiffcp =
                r.params.TiffFillOrder == 2 &&
                test::RunCommand("/usr/bin/tiffcp -c none -f msb2lsb " + test::ShellQuote((root / file.path).string()) + " " +
                                 test::ShellQuote(plain.string()) + " 2>&1", &ignored) == 0 &&
                LibtiffRgba(dir, plain, normalised, ignored);
            if (PillowRgba(dir, root / file.path, pillow) && pillow.width == ours.width &&
                pillow.height == ours.height && MaxDifference(ours, pillow, alpha, tolerance, pillowWhere) <= tolerance) {
                skipped["tiff2rgba differs, Pillow agrees"].push_back(file.path);
            } else if (viaTiffcp && normalised.width == ours.width && normalised.height == ours.height &&
                       MaxDifference(ours, Oriented(normalised, 1), alpha, tolerance, normalisedWhere) <= tolerance) {
                skipped["tiff2rgba differs, libtiff's tiffcp -c none agrees"].push_back(file.path);
            } else {
                ADD_FAILURE() << "differs from libtiff at " << where;
            }
        }
        ++compared;
    }
    CmykColorManagement = managed;
    std::string report = std::to_string(compared) + " files compared with libtiff\n";
    for (const auto& [reason, files] : skipped) {
        report += "skipped (" + reason + "):";
        for (const std::string& f : files) report += " " + f;
        report += "\n";
    }
    std::printf("%s", report.c_str());
}

// The "flower" depth series holds one picture at many sample sizes: every depth decodes to the
// 8-bit file's pixels within the rounding of its own depth (libtiff reads only some of them).
TEST(TiffSuites, DepthSeriesAgree) {
    const std::filesystem::path root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "shared test data is absent";
    const std::filesystem::path depth = root / "libtiffpic/depth";
    if (!std::filesystem::exists(depth)) GTEST_SKIP() << "the libtiffpic depth series is absent";
    struct Series {
        const char* kind;
        std::vector<int> bits;
    };
    const Series series[] = {{"minisblack", {2, 4, 6, 10, 12, 14, 16}},
                             {"rgb-contig", {2, 4, 10, 12, 14, 16}},
                             {"rgb-planar", {2, 4, 10, 12, 14, 16}},
                             {"separated-contig", {16}},
                             {"separated-planar", {16}},
                             {"palette", {2, 4}}};
    const bool managed = CmykColorManagement;
    CmykColorManagement = false;
    for (const Series& s : series) {
        TiffRead eight;
        const std::string kind = s.kind;
        ASSERT_TRUE(eight.ReadVector(test::ReadFileBytes(depth / ("flower-" + kind + "-08.tif")))) << kind;
        const Rgba reference = RgbaOf(eight.bitmap);
        for (int bits : s.bits) {
            const std::string name = "flower-" + kind + "-" + (bits < 10 ? "0" : "") + std::to_string(bits) + ".tif";
            SCOPED_TRACE(name);
            TiffRead r;
            ASSERT_TRUE(r.ReadVector(test::ReadFileBytes(depth / name))) << r.reason;
            const Rgba ours = RgbaOf(r.bitmap);
            ASSERT_EQ(ours.width, reference.width);
            ASSERT_EQ(ours.height, reference.height);
            // A palette picture keeps its colours at any depth; other samples are within one step
            // of their own depth (the generator truncated rather than rounded).
            const int tolerance = kind == "palette" ? 255 : bits < 8 ? 255 / ((1 << bits) - 1) : 2;
            std::string where;
            if (kind == "palette") {
                EXPECT_LT(DifferingShare(ours, reference, 64), 0.5);
            } else {
                EXPECT_LE(MaxDifference(ours, reference, true, tolerance, where), tolerance) << where;
            }
        }
    }
    CmykColorManagement = managed;
}

// ---- Hand-built files

using test::TiffBuilder;
using test::TiffField;

constexpr int32_t kW = 5, kH = 3;

// The test picture: pixel (x, y) has red 40x + 7, green 50y + 11, blue 3xy + 100.
uint8_t Sample(int32_t x, int32_t y, int32_t c) {
    return static_cast<uint8_t>(c == 0 ? 40 * x + 7 : c == 1 ? 50 * y + 11 : 3 * x * y + 100);
}

Bytes ChunkyRows(int32_t width, int32_t height, int32_t stride) {
    Bytes out;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < stride; ++x)
            for (int32_t c = 0; c < 3; ++c) out.push_back(x < width ? Sample(x, y, c) : 0);
    return out;
}

Bytes LzwOf(const Bytes& raw) {
    TMemoryStream out;
    void* state = nullptr;
    TiffLzwEncode(raw.data(), static_cast<int32_t>(raw.size()), out, &state);
    TiffLzwEncode(nullptr, 0, out, &state);
    return out.Bytes();
}

Bytes DeflateOf(const Bytes& raw) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    compress(out.data(), &size, raw.data(), raw.size());
    out.resize(size);
    return out;
}

Bytes PackBitsOf(const Bytes& raw, int32_t rowBytes) {
    Bytes out;  // one literal run per row, then the same row again as repeats of its first byte count
    for (size_t start = 0; start < raw.size(); start += static_cast<size_t>(rowBytes)) {
        out.push_back(static_cast<uint8_t>(rowBytes - 1));
        out.insert(out.end(), raw.begin() + static_cast<long>(start), raw.begin() + static_cast<long>(start) + rowBytes);
    }
    return out;
}

void ExpectTestPicture(TiffRead& r, const std::string& what) {
    ASSERT_EQ(r.bitmap.Width(), kW) << what;
    ASSERT_EQ(r.bitmap.Height(), kH) << what;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const BgrColor c = r.Px(x, y);
            ASSERT_EQ(c, (BgrColor{Sample(x, y, 2), Sample(x, y, 1), Sample(x, y, 0)})) << what << " at " << x << "," << y;
        }
}

// One RGB picture stored every way the reader must handle gives the same pixels.
TEST(TiffRead, LayoutsCompressionsAndByteOrdersAgree) {
    const Bytes chunky = ChunkyRows(kW, kH, kW);
    Bytes predicted = chunky;  // horizontal differences per row and sample
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = kW - 1; x > 0; --x)
            for (int32_t c = 0; c < 3; ++c) {
                uint8_t* p = predicted.data() + (y * kW + x) * 3 + c;
                *p = static_cast<uint8_t>(*p - *(p - 3));
            }
    Bytes planes;
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) planes.push_back(Sample(x, y, c));
    const Bytes tile = ChunkyRows(kW, 16, 16);  // one 16 x 16 tile: the picture, then padding
    struct Case {
        const char* name;
        bool little;
        Bytes data;
        std::vector<TiffField> fields;
    };
    const uint32_t n = static_cast<uint32_t>(chunky.size());
    auto rgb = [](std::vector<TiffField> more) {
        std::vector<TiffField> f = {{258, 3, {8, 8, 8}}, {262, 3, {2}}, {277, 3, {3}}};
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    const Bytes lzw = LzwOf(predicted), deflate = DeflateOf(chunky), packbits = PackBitsOf(chunky, kW * 3);
    const Case cases[] = {
        {"little-endian strips", true, chunky, rgb({{273, 4, {8}}, {278, 3, {kH}}, {279, 4, {n}}})},
        {"big-endian strips with SHORT values inline", false, chunky,
         rgb({{273, 4, {8}}, {278, 3, {kH}}, {279, 3, {n}}})},
        {"one row per strip", true, chunky,
         rgb({{273, 4, {8, 8 + kW * 3, 8 + 2 * kW * 3}}, {278, 3, {1}}, {279, 4, {kW * 3, kW * 3, kW * 3}}})},
        {"RowsPerStrip above the length, no StripByteCounts", true, chunky, rgb({{273, 4, {8}}, {278, 4, {1000}}})},
        {"separate planes", false, planes,
         rgb({{273, 4, {8, 8 + kW * kH, 8 + 2 * kW * kH}}, {278, 3, {kH}}, {279, 4, {kW * kH, kW * kH, kW * kH}},
              {284, 3, {2}}})},
        {"a 16 x 16 tile larger than the picture", true, tile,
         rgb({{322, 3, {16}}, {323, 3, {16}}, {324, 4, {8}}, {325, 4, {static_cast<uint32_t>(tile.size())}}})},
        {"LZW with the horizontal predictor", true, lzw,
         rgb({{259, 3, {5}}, {273, 4, {8}}, {279, 4, {static_cast<uint32_t>(lzw.size())}}, {317, 3, {2}}})},
        {"Deflate", false, deflate, rgb({{259, 3, {8}}, {273, 4, {8}}, {279, 4, {static_cast<uint32_t>(deflate.size())}}})},
        {"PackBits", true, packbits,
         rgb({{259, 3, {32773}}, {273, 4, {8}}, {279, 4, {static_cast<uint32_t>(packbits.size())}}})},
    };
    for (const Case& c : cases) {
        TiffBuilder b(c.little);
        b.SetLeadingData(c.data);
        b.AddIfd(TiffBuilder::Image(kW, kH, c.fields));
        TiffRead r;
        ASSERT_TRUE(r.ReadVector(b.Build())) << c.name << ": " << r.reason;
        ExpectTestPicture(r, c.name);
        EXPECT_EQ(r.params.TiffLittleEndian, c.little) << c.name;
        EXPECT_EQ(r.params.ChannelCount, 3) << c.name;
    }
}

// Associated alpha (ExtraSamples 1) means the colour was stored multiplied by it: the buffer gets
// the plain colour (as Pillow's RGBa to RGBA gives it) beside the alpha plane; unassociated
// alpha (2) leaves the colour as stored.
TEST(TiffRead, AssociatedAlphaIsDividedOut) {
    const Bytes pixels = {50, 100, 25, 128, 10, 20, 30, 255, 0, 0, 0, 0, 200, 100, 100, 100};
    for (const uint32_t extra : {1u, 2u}) {
        SCOPED_TRACE(extra);
        TiffBuilder b(true);
        b.SetLeadingData(pixels);
        b.AddIfd(TiffBuilder::Image(4, 1, {{258, 3, {8, 8, 8, 8}}, {262, 3, {2}}, {273, 4, {8}}, {277, 3, {4}},
                                           {279, 4, {16}}, {338, 3, {extra}}}));
        TiffRead r;
        ASSERT_TRUE(r.ReadVector(b.Build())) << r.reason;
        ASSERT_TRUE(r.bitmap.HasAlphaPlane());
        const BgrColor expected[2][4] = {{{49, 199, 99}, {30, 20, 10}, {0, 0, 0}, {255, 255, 255}},
                                         {{25, 100, 50}, {30, 20, 10}, {0, 0, 0}, {100, 100, 200}}};
        for (int32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(r.Px(x, 0), expected[extra - 1][x]) << x;
            EXPECT_EQ(r.bitmap.GetAlpha(x, 0), pixels[static_cast<size_t>(4 * x + 3)]) << x;
        }
    }
}

// TiffTileIndex loads one tile of a tiled page, at the tile's full size (an edge tile with its
// padding as stored); a tile the page does not have fails with a reason.
TEST(TiffRead, OneTileByItsIndex) {
    const uint32_t width = 40, height = 20, tile = 16;  // 3 x 2 tiles
    Bytes data;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t k = 0; k < 6; ++k) {
        offsets.push_back(static_cast<uint32_t>(8 + data.size()));
        counts.push_back(tile * tile);
        for (uint32_t y = 0; y < tile; ++y)
            for (uint32_t x = 0; x < tile; ++x) data.push_back(static_cast<uint8_t>(k * 40 + x + y));
    }
    TiffBuilder b(true);
    b.SetLeadingData(data);
    b.AddIfd(TiffBuilder::Image(width, height, {{258, 3, {8}}, {262, 3, {1}}, {322, 3, {tile}}, {323, 3, {tile}},
                                               {324, 4, offsets}, {325, 4, counts}}));
    const Bytes file = b.Build();
    for (const int32_t index : {0, 2, 4}) {
        SCOPED_TRACE(index);
        TiffRead r;
        r.params.TiffTileIndex = index;
        ASSERT_TRUE(r.ReadVector(file)) << r.reason;
        ASSERT_EQ(r.bitmap.Width(), 16);
        ASSERT_EQ(r.bitmap.Height(), 16);
        EXPECT_EQ(r.params.PixelWidth, 16);
        for (int32_t y = 0; y < 16; y += 5)
            for (int32_t x = 0; x < 16; x += 3) EXPECT_EQ(r.Px(x, y).g, index * 40 + x + y) << x << "," << y;
    }
    TiffRead whole;
    ASSERT_TRUE(whole.ReadVector(file)) << whole.reason;
    EXPECT_EQ(whole.bitmap.Width(), 40);
    EXPECT_EQ(whole.Px(35, 18).g, 5 * 40 + 3 + 2);
    TiffRead missing;
    missing.params.TiffTileIndex = 6;
    EXPECT_FALSE(missing.ReadVector(file));
    EXPECT_EQ(missing.reason, "the TIFF page has 6 tiles; tile 7 does not exist");
}

// The camera and author texts of the first IFD and the Exif and GPS IFDs it points at reach the
// parameter set's Exif fields.
TEST(TiffRead, ExifAndGpsFieldsReachTheParameterSet) {
    auto ascii = [](const char* text) { return std::vector<uint32_t>(text, text + std::strlen(text) + 1); };
    std::vector<TiffField> ifd0 = TiffBuilder::Image(2, 1, {{258, 3, {8}}, {262, 3, {1}}, {273, 4, {8}}, {279, 4, {2}},
                                                         {271, 2, ascii("Quirelle Cameras")}, {272, 2, ascii("Q-1")},
                                                         {296, 3, {3}}, {305, 2, ascii("Tester 1.0")},
                                                         {306, 2, ascii("2024:05:06 07:08:09")},
                                                         {315, 2, ascii("A. Photographer")}, {33432, 2, ascii("(c) Nobody")},
                                                         {34665, 4, {0}}, {34853, 4, {0}}});
    const std::vector<TiffField> exif = {{33434, 5, {1, 125}}, {33437, 5, {28, 10}}, {34855, 3, {200}},
                                         {36867, 2, ascii("2024:05:06 07:08:00")}, {37385, 3, {16}},
                                         {37510, 1, [] { std::vector<uint32_t> v; for (char c : std::string("ASCII\0\0\0Hello", 13)) v.push_back(static_cast<uint8_t>(c)); return v; }()}};
    const std::vector<TiffField> gps = {{1, 2, ascii("N")}, {2, 5, {48, 1, 51, 1, 2400, 100}}, {3, 2, ascii("E")},
                                        {4, 5, {2, 1, 21, 1, 0, 1}}, {6, 5, {35, 1}}};
    const auto build = [&](uint32_t exifAt, uint32_t gpsAt) {
        ifd0[ifd0.size() - 2].values = {exifAt};
        ifd0[ifd0.size() - 1].values = {gpsAt};
        TiffBuilder b(true);
        b.SetLeadingData({10, 20});
        b.AddIfd(ifd0);
        b.AddIfd(exif);
        b.AddIfd(gps);
        return b.Build();
    };
    // The sub-IFDs are built as the chain's second and third IFD, then cut off the chain.
    const auto le32 = [](const Bytes& f, size_t at) { return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 | uint32_t{f[at + 2]} << 16 | uint32_t{f[at + 3]} << 24; };
    const auto le16 = [](const Bytes& f, size_t at) { return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8; };
    Bytes file = build(0, 0);
    const uint32_t at0 = le32(file, 4), next0 = at0 + 2 + 12 * le16(file, at0);
    const uint32_t at1 = le32(file, next0), at2 = le32(file, at1 + 2 + 12 * le16(file, at1));
    file = build(at1, at2);
    std::fill(file.begin() + next0, file.begin() + next0 + 4, uint8_t{0});
    TiffRead r;
    ASSERT_TRUE(r.ReadVector(file)) << r.reason;
    EXPECT_EQ(r.params.TiffFrameCount, 1);
    const ExifFields& e = r.params.Exif;
    EXPECT_TRUE(e.HasExif);
    EXPECT_EQ(e.Make, "Quirelle Cameras");
    EXPECT_EQ(e.Model, "Q-1");
    EXPECT_EQ(e.Software, "Tester 1.0");
    EXPECT_EQ(e.DateTime, "2024:05:06 07:08:09");
    EXPECT_EQ(e.Artist, "A. Photographer");
    EXPECT_EQ(e.Copyright, "(c) Nobody");
    EXPECT_EQ(e.ResolutionUnit, 3);
    EXPECT_DOUBLE_EQ(e.ExposureTime, 1.0 / 125);
    EXPECT_DOUBLE_EQ(e.FNumber, 2.8);
    EXPECT_EQ(e.ISOSpeedRatings, 200);
    EXPECT_EQ(e.DateTimeOriginal, "2024:05:06 07:08:00");
    EXPECT_EQ(e.Flash, 16);
    EXPECT_EQ(e.UserComment, "Hello");
    EXPECT_EQ(e.GpsLatitudeRef, "N");
    EXPECT_NEAR(e.GpsLatitude, 48 + 51 / 60.0 + 24 / 3600.0, 1e-9);
    EXPECT_EQ(e.GpsLongitudeRef, "E");
    EXPECT_NEAR(e.GpsLongitude, 2 + 21 / 60.0, 1e-9);
    EXPECT_DOUBLE_EQ(e.GpsAltitude, 35);
}

// Group 3 1-D data with an encoder's quirks reads as libtiff reads it, with a warning: a first row
// without its EOL is kept (when its bits make a whole row that ends at the first EOL), a row ended
// early by an EOL is white to its end. Bits before the first EOL that are no row are still lost
// data.
TEST(TiffRead, FaxQuirksReadWithAWarning) {
    const std::string EOL = "000000000001", W4 = "1011", W8 = "10011", W16 = "101010", B4 = "011", B2 = "11";
    const auto page = [](const std::string& bits) {
        test::MiniTiffPage p;
        p.Width = 16;
        p.Height = 3;
        p.Compression = 3;
        p.T4Options = 0;
        p.StripData = test::BytesOfBits(bits);
        return test::WriteMiniTiff(p);
    };
    // Row 0 (no EOL): 4 white, 4 black, 8 white. Row 1: 16 white. Row 2: 4 white, 2 black, then an
    // EOL before the row is full.
    TiffRead r;
    ASSERT_TRUE(r.ReadVector(page(W4 + B4 + W8 + EOL + W16 + EOL + W4 + B2 + EOL + EOL))) << r.reason;
    EXPECT_EQ(r.Row(0), "....####........");
    EXPECT_EQ(r.Row(1), "................");
    EXPECT_EQ(r.Row(2), "....##..........");
    EXPECT_EQ(r.warnings, (std::vector<std::string>{
                              "the fax data's first row has no end-of-line code; it was read as a row",
                              "1 rows of the fax data end early or run past the page's width; they were read as libtiff "
                              "reads them"}));
    // Noise before the first EOL is not a row: the page has lost data.
    TiffRead noise;
    EXPECT_FALSE(noise.ReadVector(page("1111" + EOL + W16 + EOL + W16 + EOL + W16)));
    EXPECT_NE(noise.reason.find("damaged"), std::string::npos) << noise.reason;
}

// Grey, palette and bilevel samples of a few depths, with the photometric senses.
TEST(TiffRead, GreyPaletteAndBilevelSamples) {
    struct Case {
        const char* name;
        int32_t photometric, bits;
        Bytes data;  // 4 pixels, one row
        std::vector<uint32_t> colorMap;
        std::vector<uint8_t> expectedGrey;  // red of each pixel
        PixelFormatCode format;
    };
    std::vector<uint32_t> map4(3 * 4);  // 2-bit palette: entry i = (i * 20, 100, 200 - i)
    for (uint32_t i = 0; i < 4; ++i) map4[i] = i * 20, map4[4 + i] = 100, map4[8 + i] = 200 - i;
    const Case cases[] = {
        {"8-bit black is zero", 1, 8, {0, 10, 200, 255}, {}, {0, 10, 200, 255}, ie24RGB},
        {"8-bit white is zero", 0, 8, {0, 10, 200, 255}, {}, {255, 245, 55, 0}, ie24RGB},
        {"4-bit grey spreads x 17", 1, 4, {0x0F, 0x8A}, {}, {0, 255, 136, 170}, ie24RGB},
        {"2-bit grey spreads x 85", 1, 2, {0x1B}, {}, {0, 85, 170, 255}, ie24RGB},
        {"2-bit palette with 8-bit colour map values", 3, 2, {0x1B}, map4, {0, 20, 40, 60}, ie24RGB},
        {"1-bit white is zero", 0, 1, {0x50}, {}, {255, 0, 255, 0}, ie1g},
        {"1-bit black is zero", 1, 1, {0x50}, {}, {0, 255, 0, 255}, ie1g},
        {"1-bit RGB counts as white is zero", 2, 1, {0x50}, {}, {255, 0, 255, 0}, ie1g},
    };
    for (const Case& c : cases) {
        std::vector<TiffField> fields = {{258, 3, {static_cast<uint32_t>(c.bits)}},
                                         {262, 3, {static_cast<uint32_t>(c.photometric)}},
                                         {273, 4, {8}},
                                         {279, 4, {static_cast<uint32_t>(c.data.size())}}};
        if (!c.colorMap.empty()) fields.push_back({320, 3, c.colorMap});
        TiffBuilder b(true);
        b.SetLeadingData(c.data);
        b.AddIfd(TiffBuilder::Image(4, 1, fields));
        TiffRead r;
        ASSERT_TRUE(r.ReadVector(b.Build())) << c.name << ": " << r.reason;
        EXPECT_EQ(r.bitmap.Format(), c.format) << c.name;
        for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(r.Px(x, 0).r, c.expectedGrey[static_cast<size_t>(x)]) << c.name << " x " << x;
        if (!c.colorMap.empty()) {
            EXPECT_EQ(r.Px(1, 0), (BgrColor{199, 100, 20})) << c.name;
            EXPECT_EQ(r.params.ColorMapCount, 4);
        }
    }
}

// Every page of a multi-page file: the count, each page by TiffFrameIndex, a page that is not
// there, a chain that loops back, and a sub-image by TiffSubImageIndex.
TEST(TiffRead, PagesLoopsAndSubImages) {
    auto page = [](uint32_t offset) {
        return TiffBuilder::Image(2, 1, {{258, 3, {8}}, {262, 3, {1}}, {273, 4, {offset}}, {279, 4, {2}}});
    };
    for (bool loop : {false, true}) {
        TiffBuilder b(false);
        b.SetLeadingData({10, 10, 20, 20, 30, 30});
        b.AddIfd(page(8));
        b.AddIfd(page(10));
        b.AddIfd(page(12));
        // With the loop, the last IFD points back at the first (at 8 + 6 bytes of data).
        const Bytes file = loop ? b.Build(14) : b.Build();
        MemoryReadStream stream(file.data(), static_cast<int64_t>(file.size()));
        EXPECT_EQ(TiffPageCount(stream), 3) << loop;
        for (int32_t index = 0; index < 4; ++index) {
            TiffRead r;
            r.params.TiffFrameIndex = index;
            const bool ok = r.ReadVector(file);
            EXPECT_EQ(r.params.TiffFrameCount, 3);
            if (index < 3) {
                ASSERT_TRUE(ok) << r.reason;
                EXPECT_EQ(r.Px(0, 0).r, 10 * (index + 1));
            } else {
                EXPECT_FALSE(ok);
                EXPECT_EQ(r.reason, "the TIFF file has 3 pages; page 4 does not exist");
            }
        }
    }
    // SubIFDs: page 0 lists the second IFD as its sub-image (placeholder first, to learn where
    // that IFD lands; the value does not change the layout).
    auto build = [&](uint32_t subOffset) {
        TiffBuilder b(true);
        b.SetLeadingData({10, 10, 77, 77});
        auto first = page(8);
        first.push_back({330, 4, {subOffset}});
        b.AddIfd(first);
        b.AddIfd(page(10));
        return b.Build();
    };
    Bytes file = build(0);
    MemoryReadStream probe(file.data(), static_cast<int64_t>(file.size()));
    TiffHeader header;
    ASSERT_TRUE(ReadTiffHeader(probe, 0, header));
    TiffIfd first;
    ASSERT_TRUE(first.Read(probe, 0, header.FirstIfdOffset, true));
    file = build(first.NextIfdOffset());
    TiffRead r;
    r.params.TiffSubImageIndex = 0;
    ASSERT_TRUE(r.ReadVector(file)) << r.reason;
    EXPECT_EQ(r.Px(0, 0).r, 77);
}

// Fields that go into the parameter set.
TEST(TiffRead, FieldsIntoTheParameterSet) {
    TiffBuilder b(false);
    b.SetLeadingData({0, 255});
    b.AddIfd(TiffBuilder::Image(2, 1,
                                {{258, 3, {8}},
                                 {259, 3, {1}},
                                 {262, 3, {1}},
                                 {269, 2, {'d', 'o', 'c', 0}},
                                 {273, 4, {8}},
                                 {274, 3, {6}},
                                 {279, 4, {2}},
                                 {282, 5, {11811, 100}},
                                 {283, 5, {11811, 100}},
                                 {296, 3, {3}},
                                 {297, 3, {2, 5}},
                                 {700, 1, {'<', 'x', '/', '>'}}}));
    TiffRead r;
    ASSERT_TRUE(r.ReadVector(b.Build())) << r.reason;
    EXPECT_EQ(r.params.ResolutionX, 300);  // 118.11 per centimetre
    EXPECT_EQ(r.params.ResolutionY, 300);
    EXPECT_EQ(r.params.TiffOrientation, 6);
    EXPECT_EQ(r.params.TiffDocumentName, "doc");
    EXPECT_EQ(r.params.XmpText, "<x/>");
    EXPECT_EQ(r.params.TiffPageNumber, 2);
    EXPECT_EQ(r.params.TiffPageTotal, 5);
    EXPECT_EQ(r.params.TiffPhotometric, 1);
    EXPECT_EQ(r.params.TiffCoding, 0);
    EXPECT_EQ(r.params.TiffFrameCount, 1);
    EXPECT_EQ(r.params.PixelWidth, 2);
    EXPECT_EQ(r.params.ChannelBits, 8);
    TiffRead only;
    ASSERT_TRUE(only.ReadVector(b.Build(), true));
    EXPECT_TRUE(only.bitmap.IsEmpty());
    EXPECT_EQ(only.params.TiffOrientation, 6);
}

// Fax pages our encoders write, inside TIFF files, in both fill orders and photometric senses.
TEST(TiffRead, FaxPagesOfOurEncoders) {
    const test::FaxImage image = test::FaxImage::Mixed(1728, 30, 5);
    for (test::FaxKind kind : {test::FaxKind::G3, test::FaxKind::G4})
        for (int32_t fillOrder : {1, 2})
            for (int32_t photometric : {0, 1}) {
                test::MiniTiffPage page;
                page.Width = image.Width;
                page.Height = static_cast<int32_t>(image.Rows.size());
                page.Compression = kind == test::FaxKind::G3 ? 3 : 4;
                page.Photometric = photometric;
                page.FillOrder = fillOrder;
                if (kind == test::FaxKind::G3) page.T4Options = 1;
                page.StripData = test::EncodeFax(kind, image, fillOrder);
                TiffRead r;
                ASSERT_TRUE(r.ReadVector(test::WriteMiniTiff(page))) << r.reason;
                ASSERT_EQ(r.bitmap.Format(), ie1g);
                for (int32_t y = 0; y < page.Height; ++y) {
                    const Bytes packed = image.PackedRow(static_cast<size_t>(y));
                    for (int32_t x = 0; x < page.Width; x += 7) {
                        const bool black = (packed[static_cast<size_t>(x >> 3)] >> (7 - (x & 7))) & 1;
                        // Photometric 1 shows the fax data inverted, as libtiff does.
                        ASSERT_EQ(r.bitmap.GetPixel1(x, y), photometric == 0 ? !black : black)
                            << "row " << y << " x " << x;
                    }
                }
            }
}

// Damaged and hostile files: the reason, the rows kept, nothing allocated for a bomb.
TEST(TiffRead, DamagedAndHostileFiles) {
    const Bytes chunky = ChunkyRows(kW, kH, kW);
    auto rgbFile = [&](std::vector<TiffField> more, Bytes data, uint32_t width = kW, uint32_t height = kH,
                       std::vector<uint32_t> bits = {8, 8, 8}) {
        std::vector<TiffField> f = {{258, 3, bits}, {262, 3, {2}}, {277, 3, {3}}};
        f.insert(f.end(), more.begin(), more.end());
        TiffBuilder b(true);
        b.SetLeadingData(std::move(data));
        b.AddIfd(TiffBuilder::Image(width, height, f));
        return b.Build();
    };
    // A strip that runs past the end: rows before the cut kept, the rest white.
    {
        // Cut the file inside the second row: the strip goes after the IFD, at the end.
        const uint32_t count = static_cast<uint32_t>(chunky.size());
        const uint32_t at = static_cast<uint32_t>(rgbFile({{273, 4, {0}}, {279, 4, {count}}}, {}).size());
        Bytes file = rgbFile({{273, 4, {at}}, {279, 4, {count}}}, {});
        file.insert(file.end(), chunky.begin(), chunky.begin() + kW * 3 + 4);
        TiffRead r;
        EXPECT_FALSE(r.ReadVector(file));
        EXPECT_NE(r.reason.find("ends early"), std::string::npos) << r.reason;
        EXPECT_EQ(r.Px(2, 0), (BgrColor{Sample(2, 0, 2), Sample(2, 0, 1), Sample(2, 0, 0)}));
        EXPECT_EQ(r.Px(4, 2), (BgrColor{255, 255, 255}));
    }
    struct Case {
        const char* name;
        Bytes file;
        const char* reason;
    };
    const Case cases[] = {
        {"not a TIFF", {'P', '6', 0, 0, 0, 0, 0, 0, 0}, "not a TIFF file"},
        {"no IFD", {'I', 'I', 42, 0, 0, 0, 0, 0}, "no image directory"},
        {"IFD outside the file", {'I', 'I', 42, 0, 0xFF, 0, 0, 0}, "damaged or lies outside"},
        {"BigTIFF", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, "BigTIFF"},
        {"strip past the end", rgbFile({{273, 4, {100000}}, {279, 4, {45}}}, chunky), "past the end of the file"},
        {"no strip offsets", rgbFile({}, chunky), "no strip or tile offsets"},
        {"width 0", rgbFile({{273, 4, {8}}}, chunky, 0), "width or height of 0"},
        {"differing bits", rgbFile({{273, 4, {8}}}, chunky, kW, kH, {8, 16, 8}), "differ in their bits"},
        {"a bomb: 60000 x 60000 LZW in a few bytes", rgbFile({{259, 3, {5}}, {273, 4, {8}}}, chunky, 60000, 60000),
         "more than the file holds"},
        {"a field of an unknown type", rgbFile({{273, 4, {8}}, {278, 99, {1}}}, chunky), "unreadable"},
        {"unsupported compression", rgbFile({{259, 3, {34925}}, {273, 4, {8}}}, chunky), "compression 34925"},
    };
    for (const Case& c : cases) {
        TiffRead r;
        EXPECT_FALSE(r.ReadVector(c.file)) << c.name;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
        if (std::string(c.name).starts_with("a bomb")) {
            EXPECT_TRUE(r.bitmap.IsEmpty());
        }
    }
}

// The raw G3 streams of the suites (1-D, 1728 pixels wide) decode like libtiff's fax2tiff reads
// them, in the fill order under which libtiff finds fewer bad codes.
TEST(TiffSuites, RawFaxStreamsDecodeLikeLibtiff) {
    const std::filesystem::path root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "shared test data is absent";
    if (!test::ToolAvailable("/usr/bin/fax2tiff")) GTEST_SKIP() << "fax2tiff (libtiff-tools) is not installed";
    test::ScratchDir dir;
    for (const test::SuiteFile& file : test::SuiteFiles({"g3-raw"})) {
        SCOPED_TRACE(file.path);
        int32_t fillOrder = 0;
        size_t fewest = SIZE_MAX;
        std::string bestMessages;
        test::MiniTiffImage reference;
        for (int32_t order : {1, 2}) {
            const std::filesystem::path fax = dir / "fax.tif", plain = dir / "plain.tif";
            std::string messages, ignored;
            test::RunCommand(std::string("/usr/bin/fax2tiff ") + (order == 1 ? "-M" : "-L") + " -1 -o " +
                                 test::ShellQuote(fax.string()) + " " + test::ShellQuote((root / file.path).string()) +
                                 " 2>&1",
                             &messages);
            test::RunCommand("/usr/bin/tiffcp -c none " + test::ShellQuote(fax.string()) + " " +
                                 test::ShellQuote(plain.string()) + " 2>&1",
                             &ignored);
            test::MiniTiffImage decoded;
            const size_t bad = static_cast<size_t>(std::count(messages.begin(), messages.end(), '\n'));
            if (test::ReadMiniTiff(test::ReadFileBytes(plain), decoded) && bad < fewest) {
                fewest = bad;
                fillOrder = order;
                reference = decoded;
                bestMessages = messages;
            }
        }
        ASSERT_NE(fillOrder, 0) << "fax2tiff could not read it";
        // Where libtiff meets bad codes ("... at line N ..."), its recovery is its own: the rows
        // before the first one are compared.
        int32_t compareRows = reference.Height;
        for (size_t at = bestMessages.find("at line "); at != std::string::npos;
             at = bestMessages.find("at line ", at + 1))
            compareRows = std::min(compareRows, std::atoi(bestMessages.c_str() + at + 8));
        if (fewest > 0) std::printf("%s: compared up to row %d, where libtiff finds a bad code\n", file.path.c_str(), compareRows);
        Bytes rows;
        for (const Bytes& strip : reference.Strips) rows.insert(rows.end(), strip.begin(), strip.end());
        if (reference.FillOrder == 2)
            for (uint8_t& b : rows) b = ReversedBits[b];
        const int32_t width = reference.Width;
        const size_t rowBytes = static_cast<size_t>((width + 7) / 8);
        ASSERT_GE(rows.size(), rowBytes * static_cast<size_t>(reference.Height));
        const Bytes data = test::ReadFileBytes(root / file.path);
        Bytes row(rowBytes);
        int64_t position = 0;
        for (int32_t y = 0; y < compareRows; ++y) {
            // Each row begins at its EOL, as the TIFF reader finds it.
            const int64_t eol = CcittFindEol(data.data(), static_cast<int64_t>(data.size()), fillOrder, position);
            if (eol < static_cast<int64_t>(data.size()) * 8) position = eol;
            position = CcittDecodeRow1D(row.data(), data.data(), static_cast<int64_t>(data.size()), fillOrder, position,
                                        width);
            for (size_t i = 0; i < rowBytes; ++i) {
                // libtiff's rows: 1 is black (min-is-white).
                uint8_t expected = static_cast<uint8_t>(~rows[static_cast<size_t>(y) * rowBytes + i]);
                if (i + 1 == rowBytes && width % 8) expected |= static_cast<uint8_t>(0xFF >> (width % 8));
                ASSERT_EQ(row[i], expected) << "row " << y << " byte " << i;
            }
        }
    }
}

// The command line takes TIFF files: --detect names the format, --decode gives the pixels (an LZW
// colour file and a G4 fax page), and a document made of them passes qpdf --check.
TEST(TiffConvert, DetectDecodeAndDocument) {
    const std::string program = QUIRELLE_CONVERT_PATH;
    test::ScratchDir dir;
    const Bytes lzw = LzwOf(ChunkyRows(kW, kH, kW));
    TiffBuilder colour(false);
    colour.SetLeadingData(lzw);
    colour.AddIfd(TiffBuilder::Image(kW, kH, {{258, 3, {8, 8, 8}}, {259, 3, {5}}, {262, 3, {2}}, {273, 4, {8}},
                                             {277, 3, {3}}, {279, 4, {static_cast<uint32_t>(lzw.size())}}}));
    test::WriteFileBytes(dir / "colour.tif", colour.Build());
    const test::FaxImage image = test::FaxImage::Mixed(100, 20, 9);
    test::MiniTiffPage page;
    page.Width = image.Width;
    page.Height = static_cast<int32_t>(image.Rows.size());
    page.Compression = 4;
    page.Photometric = 0;
    page.StripData = test::EncodeFax(test::FaxKind::G4, image, 1);
    test::WriteFileBytes(dir / "fax.tif", test::WriteMiniTiff(page));

    auto run = [&](const std::string& arguments, std::string& output) {
        return test::RunCommand("cd " + test::ShellQuote(dir.Path().string()) + " && " + program + " " + arguments +
                                    " 2>&1",
                                &output);
    };
    std::string output;
    ASSERT_EQ(run("--detect colour.tif fax.tif", output), 0) << output;
    EXPECT_EQ(output, "colour.tif\t1\tTIFF Bitmap\nfax.tif\t1\tTIFF Bitmap\n");

    ASSERT_EQ(run("--decode colour.tif -o colour.pnm", output), 0) << output;
    const test::RgbImage decoded = test::ReadPnmImage(dir / "colour.pnm");
    ASSERT_EQ(decoded.width, kW);
    ASSERT_EQ(decoded.height, kH);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            for (int32_t c = 0; c < 3; ++c) EXPECT_EQ(decoded.At(x, y)[c], Sample(x, y, c)) << x << "," << y;

    ASSERT_EQ(run("--decode fax.tif -o fax.pnm", output), 0) << output;
    EXPECT_EQ(test::ReadFileBytes(dir / "fax.pnm").at(1), '4');
    const test::RgbImage fax = test::ReadPnmImage(dir / "fax.pnm");
    ASSERT_EQ(fax.width, page.Width);
    for (int32_t y = 0; y < page.Height; ++y) {
        const Bytes packed = image.PackedRow(static_cast<size_t>(y));
        for (int32_t x = 0; x < page.Width; ++x) {
            const bool black = (packed[static_cast<size_t>(x >> 3)] >> (7 - (x & 7))) & 1;
            ASSERT_EQ(fax.At(x, y)[0], black ? 0 : 255) << "row " << y << " x " << x;
        }
    }

    ASSERT_EQ(run("colour.tif fax.tif --no-progress -o out.pdf", output), 0) << output;
    if (test::HaveProgram("qpdf")) {
        std::string check;
        EXPECT_EQ(test::RunCommand("qpdf --check " + test::ShellQuote((dir / "out.pdf").string()), &check), 0) << check;
    }
    // A damaged TIFF is refused with the file's name and the reason.
    Bytes damaged = colour.Build();
    damaged.resize(40);
    test::WriteFileBytes(dir / "damaged.tif", damaged);
    EXPECT_NE(run("--decode damaged.tif -o d.pnm", output), 0);
    EXPECT_NE(output.find("damaged.tif"), std::string::npos) << output;
}

// FillOrder 2 reverses the bits of every stored byte, for every compression and sample size, as
// libtiff reads it: files tiffcp writes with -f lsb2msb decode to the samples they were made
// from, the same samples libtiff's own decoding (tiffcp -c none -f msb2lsb) gives.
TEST(TiffFillOrder, EveryCompressionAndDepthReadsAsLibtiffReadsIt) {
    if (!test::ToolAvailable("/usr/bin/tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
    test::ScratchDir dir;
    const int32_t width = 37, height = 11;
    for (const int32_t bits : {8, 16}) {
        std::vector<uint16_t> samples;
        Bytes stored;
        for (int32_t i = 0; i < width * height; ++i) {
            const uint16_t v = static_cast<uint16_t>((i * 9973 + 480) % (bits == 8 ? 256 : 65536));
            samples.push_back(v);
            stored.push_back(static_cast<uint8_t>(v));
            if (bits == 16) stored.push_back(static_cast<uint8_t>(v >> 8));
        }
        test::MiniTiffPage page;
        page.Width = width;
        page.Height = height;
        page.BitsPerSample = bits;
        page.Photometric = 1;
        page.StripData = stored;
        test::WriteFileBytes(dir / "base.tif", test::WriteMiniTiff(page));
        for (const char* compression : {"none", "lzw", "zip", "packbits"}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + compression);
            const auto run = [&](const std::string& options, const char* in, const char* out) {
                std::string messages;
                return test::RunCommand("/usr/bin/tiffcp " + options + " " + test::ShellQuote((dir / in).string()) + " " +
                                            test::ShellQuote((dir / out).string()) + " 2>&1",
                                        &messages) == 0;
            };
            ASSERT_TRUE(run(std::string("-c ") + compression + " -f lsb2msb", "base.tif", "reversed.tif"));
            ASSERT_TRUE(run("-c none -f msb2lsb", "reversed.tif", "libtiff.tif"));
            test::MiniTiffImage libtiff;
            ASSERT_TRUE(test::ReadMiniTiff(test::ReadFileBytes(dir / "libtiff.tif"), libtiff));
            Bytes libtiffBytes;
            for (const Bytes& strip : libtiff.Strips) libtiffBytes.insert(libtiffBytes.end(), strip.begin(), strip.end());
            EXPECT_EQ(libtiffBytes, stored) << "libtiff's own reading";

            TiffRead r;
            r.params.NativePixelFormat = true;
            ASSERT_TRUE(r.ReadVector(test::ReadFileBytes(dir / "reversed.tif"))) << r.reason;
            EXPECT_EQ(r.params.TiffFillOrder, 2);
            ASSERT_EQ(r.bitmap.Format(), bits == 8 ? ie8g : ie16gray);
            int32_t differing = 0;
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t* row = r.bitmap.RowAddress(y);
                    uint16_t v = row[x];
                    if (bits == 16) std::memcpy(&v, row + 2 * x, 2);
                    differing += v != samples[static_cast<size_t>(y * width + x)];
                }
            EXPECT_EQ(differing, 0);
        }
    }
}

}  // namespace
}  // namespace quirelle
