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

// libtiff's RGBA rendering of the first page (tiff2rgba -c none), top row first; false when
// libtiff cannot read the file.
bool LibtiffRgba(const test::ScratchDir& dir, const std::filesystem::path& file, Rgba& image) {
    const std::filesystem::path out = dir / "rgba.tif";
    std::filesystem::remove(out);
    const std::string command = "/usr/bin/tiff2rgba -c none " + test::ShellQuote(file.string()) + " " +
                                test::ShellQuote(out.string()) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(out)) return false;
    test::MiniTiffImage decoded;
    if (!test::ReadMiniTiff(test::ReadFileBytes(out), decoded) || decoded.SamplesPerPixel != 4) return false;
    image.width = decoded.Width;
    image.height = decoded.Height;
    image.pixels.clear();
    for (const Bytes& s : decoded.Strips) image.pixels.insert(image.pixels.end(), s.begin(), s.end());
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    return true;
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

// The largest difference of colour (where both are opaque) and of alpha.
int MaxDifference(const Rgba& a, const Rgba& b, bool alpha = true) {
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        if (alpha) worst = std::max(worst, std::abs(a.pixels[i + 3] - b.pixels[i + 3]));
        if (a.pixels[i + 3] != 255 || b.pixels[i + 3] != 255) continue;
        for (size_t c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a.pixels[i + c] - b.pixels[i + c]));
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
        if (!LibtiffRgba(dir, root / file.path, reference)) {
            skipped["libtiff cannot read it"].push_back(file.path);
            continue;
        }
        EXPECT_TRUE(ok) << r.reason;
        if (!ok) continue;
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
        // libtiff drops the alpha of CMYK pages.
        const bool alpha = photometric != 5;
        EXPECT_LE(MaxDifference(ours, reference, alpha), tolerance);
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

}  // namespace
}  // namespace quirelle
