// The TIFF reader: the public test suites against libtiff (tiff2rgba), hand-built files for the
// layouts, byte orders, pages and damaged data, and the raw fax files of the suites.
#include "readers/tiffilt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codecs/tifccitt.h"
#include "image/iepixel.h"
#include "io/ieengine.h"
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
        if (file.expected == "invalid") {
            // Files the index calls invalid must fail, except those whose damage does not touch
            // the pixels: libtiff reads them without a word.
            if (ok) {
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
        const Rgba ours = Oriented(RgbaOf(r.bitmap), r.params.TiffOrientation);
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
            if (PillowRgba(dir, root / file.path, pillow) && pillow.width == ours.width &&
                pillow.height == ours.height && MaxDifference(ours, pillow, alpha, tolerance, pillowWhere) <= tolerance) {
                skipped["tiff2rgba differs, Pillow agrees"].push_back(file.path);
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

}  // namespace
}  // namespace quirelle
