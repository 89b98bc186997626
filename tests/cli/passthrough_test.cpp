// -c auto: compressed data that the document carries unchanged, pages that must be decoded
// instead, and pages made on several workers. The inputs are made by Pillow, so that their data
// comes from another program than ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "io/iepassthrough.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ShellQuote;

// Path of the built converter, fixed at build time and pasted into each shell command.
const std::string kProgram = QUIRELLE_CONVERT_PATH;

// Makes the inputs: name, then the Pillow calls that save it.
const char* kMakeInputs = R"(
import subprocess, sys
from PIL import Image, ImageDraw
d = sys.argv[1]
def picture(mode, size=(90, 60)):
    im = Image.new('RGB', size, (250, 250, 240))
    dr = ImageDraw.Draw(im)
    dr.rectangle((10, 8, 50, 40), fill=(200, 30, 40))
    dr.ellipse((40, 20, 85, 55), fill=(30, 90, 200))
    dr.line((0, 59, 89, 0), fill=(20, 20, 20), width=3)
    return im.convert(mode)
picture('RGB').save(d + '/baseline.jpg', quality=90)
picture('RGB').save(d + '/progressive.jpg', quality=90, progressive=True)
picture('L').save(d + '/gray.jpg', quality=90)
picture('CMYK').save(d + '/cmyk.jpg', quality=95)
# The same CMYK data (Pillow writes it inverted, as Adobe applications do) without its Adobe
# APP14 marker; and a JPEG with stray bytes after its start-of-image marker.
data = open(d + '/cmyk.jpg', 'rb').read()
out, i = data[:2], 2
while True:
    marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], 'big')
    if marker == 0xDA:
        out += data[i:]
        break
    if marker != 0xEE:
        out += data[i:i + 2 + length]
    i += 2 + length
assert b'Adobe' in data and b'Adobe' not in out
open(d + '/cmyk-noadobe.jpg', 'wb').write(out)
data = open(d + '/baseline.jpg', 'rb').read()
open(d + '/stray.jpg', 'wb').write(data[:2] + b'\x00\x11\x22' + data[2:])
ex = Image.Exif(); ex[0x0112] = 6
picture('RGB').save(d + '/turned.jpg', quality=90, exif=ex.tobytes())
picture('RGB').save(d + '/rgb.png')
picture('L').save(d + '/gray.png')
picture('1').save(d + '/bilevel.png')
picture('RGB').quantize(7).save(d + '/palette.png')
picture('RGBA').save(d + '/alpha.png')
picture('1', (300, 200)).save(d + '/fax.tif', compression='group4')
# Pillow writes neither interlaced PNG nor fax TIFF in several strips: ImageMagick and libtiff do.
subprocess.run(['convert', d + '/rgb.png', '-interlace', 'PNG', d + '/interlaced.png'], check=True)
subprocess.run(['tiffcp', '-c', 'g4', '-r', '50', d + '/fax.tif', d + '/fax-strips.tif'], check=True)
for name, scheme in (('g3-1d', 'g3:1d'), ('g3-2d', 'g3:2d'), ('g3-fill', 'g3:2d:fill')):
    subprocess.run(['tiffcp', '-c', scheme, '-r', '10000', d + '/fax.tif', d + '/' + name + '.tif'], check=True)
)";

// Test fixture. Before each test, SetUp makes every input in a fresh scratch folder, and the
// helpers run the converter and the PDF tools inside that folder.
class Passthrough : public ::testing::Test {
protected:
    // Skips the test when any needed tool is absent. The input script itself calls convert and
    // tiffcp, so it would fail without them.
    void SetUp() override {
        for (const char* tool : {"/usr/bin/python3", "qpdf", "pdfimages", "gs", "convert", "tiffcp"})
            if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is missing";
        // Points the temporary files of the converter and the tools into the scratch folder.
        setenv("TMPDIR", dir_.Path().c_str(), 1);
        // Fixes the time the converter may stamp into documents. Documents from separate runs,
        // such as the one-worker and four-worker runs below, can then match byte for byte.
        setenv("SOURCE_DATE_EPOCH", "1796823902", 1);
        test::WriteFileBytes(dir_ / "make.py", std::vector<uint8_t>(kMakeInputs, kMakeInputs + std::strlen(kMakeInputs)));
        // The script takes the folder as its only argument and writes each input there. A failing
        // script stops the test, since every case reads these files.
        ASSERT_EQ(test::RunCommand("/usr/bin/python3 " + ShellQuote((dir_ / "make.py").string()) + " " + ShellQuote(dir_.Path().string())), 0);
    }
    // Clears the variables SetUp set, so later tests in the same process do not inherit them.
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("SOURCE_DATE_EPOCH");
    }
    // Runs the converter from the scratch folder, so bare file names in the arguments refer to the
    // inputs there. Stderr is merged into output so warnings and errors can be searched, and the
    // exit status is returned.
    int Convert(const std::string& arguments, std::string* output = nullptr) {
        return test::RunCommand("cd " + ShellQuote(dir_.Path().string()) + " && " + kProgram + " --no-progress " + arguments + " 2>&1",
                                output);
    }
    // Dumps object 3 × page undecoded, so the test expects each page's image at that object number
    // (object 3 for page 1). The bytes go through raw.bin, which each call overwrites.
    std::vector<uint8_t> RawImageStream(const std::string& pdf, int page) {
        const auto raw = dir_ / "raw.bin";
        test::RunCommand("qpdf --show-object=" + std::to_string(3 * page) + " --raw-stream-data " + ShellQuote((dir_ / pdf).string()) +
                         " > " + ShellQuote(raw.string()));
        return test::ReadFileBytes(raw);
    }
    // The largest difference of any sample between the page image as poppler decodes it and the
    // input as Pillow decodes it (both as RGB).
    int LargestDifference(const std::string& pdf, int page, const std::string& input) {
        // pdfimages writes the page's single image as extracted-000.png. A size mismatch prints
        // 999, which is above every tolerance used here.
        const std::string script =
            "import sys, subprocess\nfrom PIL import Image, ImageChops\n"
            "subprocess.run(['pdfimages', '-f', sys.argv[2], '-l', sys.argv[2], '-png', sys.argv[1], sys.argv[4]], check=True)\n"
            "a = Image.open(sys.argv[4] + '-000.png').convert('RGB')\n"
            "b = Image.open(sys.argv[3]); b = b.convert('RGB')\n"
            "print(max(hi for lo, hi in ImageChops.difference(a, b).getextrema()) if a.size == b.size else 999)\n";
        test::WriteFileBytes(dir_ / "diff.py", std::vector<uint8_t>(script.begin(), script.end()));
        std::string out;
        test::RunCommand("cd " + ShellQuote(dir_.Path().string()) + " && /usr/bin/python3 diff.py " + ShellQuote(pdf) + " " +
                             std::to_string(page) + " " + ShellQuote(input) + " extracted",
                         &out);
        // The script prints one integer, which is read back with atoi.
        return std::atoi(out.c_str());
    }
    // Joins the encodings of all images in the document with single spaces. A one-image document
    // gives one word such as "jpeg", a two-image one "jpeg ccitt".
    std::string Encoding(const std::string& pdf) {
        std::string encodings;
        for (const std::string& e : test::PdfImageEncodings(dir_ / pdf)) encodings += (encodings.empty() ? "" : " ") + e;
        return encodings;
    }
    // Scratch folder of the current test, holding the inputs and every output.
    test::ScratchDir dir_;
};

// For each input, checks four things: the PDF passes qpdf, the image has the expected encoding,
// the raw stream equals what PassthroughImage would carry, and the rendered page matches the input
// within tolerance.
TEST_F(Passthrough, JpegPngAndFaxDataReachThePdfUnchanged) {
    struct Case {
        std::string input;
        std::string encoding;  // as pdfimages names it
        int tolerance;         // JPEG decoders may round differently by a level or two
    };
    // A negative tolerance skips the pixel comparison, and only the CMYK JPEG has one. pdfimages
    // lists PNG data as "image" and fax data as "ccitt".
    const Case cases[] = {
        {"baseline.jpg", "jpeg", 3}, {"progressive.jpg", "jpeg", 3}, {"gray.jpg", "jpeg", 3}, {"cmyk.jpg", "jpeg", -1},
        {"rgb.png", "image", 0},     {"gray.png", "image", 0},       {"bilevel.png", "image", 0}, {"palette.png", "image", 0},
        {"fax.tif", "ccitt", 0},     {"g3-1d.tif", "ccitt", 0},      {"g3-2d.tif", "ccitt", 0},  {"g3-fill.tif", "ccitt", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string out;
        ASSERT_EQ(Convert(c.input + " -o out.pdf", &out), 0) << out;
        // qpdf's report is discarded; only its exit status counts.
        EXPECT_EQ(test::RunCommand("qpdf --check " + ShellQuote((dir_ / "out.pdf").string()) + " >/dev/null"), 0);
        EXPECT_EQ(Encoding("out.pdf"), c.encoding);
        // The page's image stream holds the input's own data.
        const std::vector<uint8_t> input = test::ReadFileBytes(dir_ / c.input);
        std::string why;
        // PassthroughImage with a default request computes, in this process, the bytes the
        // converter should carry over. A null result, with why filled, means the input cannot pass
        // through.
        const auto expected = PassthroughImage(input, PassthroughRequest{}, &why);
        ASSERT_TRUE(expected) << why;
        // Page 1's raw stream must equal those bytes, so any re-encoding by the converter shows up
        // here.
        EXPECT_EQ(RawImageStream("out.pdf", 1), expected->Data);
        if (c.input.ends_with(".jpg")) {
            // For a JPEG the carried data is the whole file. For PNG and TIFF inputs the check
            // stops at the stream.
            EXPECT_EQ(expected->Data, input);  // the whole file
        }
        if (c.tolerance >= 0) {
            EXPECT_LE(LargestDifference("out.pdf", 1, c.input), c.tolerance);
        }
    }
}

// Each input here is refused with its own reason text. The refused rotated JPEG is then converted
// and checked to be decoded and turned.
TEST_F(Passthrough, PagesThatCannotPassThroughAreDecoded) {
    struct Case {
        std::string input, why;
    };
    const Case cases[] = {
        {"turned.jpg", "the photo is to be turned upright"},
        {"interlaced.png", "the PNG image is interlaced"},
        {"alpha.png", "the PNG image has an alpha channel"},
        {"fax-strips.tif", "the TIFF fax page has more than one strip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string why;
        // A refusal is a false result, and why holds the exact reason compared on the next line.
        EXPECT_FALSE(PassthroughImage(test::ReadFileBytes(dir_ / c.input), PassthroughRequest{}, &why));
        EXPECT_EQ(why, c.why);
    }
    // A JPEG cut short, or damaged in its header, is not passed through either.
    std::vector<uint8_t> jpeg = test::ReadFileBytes(dir_ / "baseline.jpg");
    std::string why;
    // Dropping the last 100 bytes removes at least the end-of-image marker.
    EXPECT_FALSE(PassthroughImage(std::vector<uint8_t>(jpeg.begin(), jpeg.end() - 100), PassthroughRequest{}, &why));
    EXPECT_EQ(why, "the JPEG data is cut short");
    std::vector<uint8_t> png = test::ReadFileBytes(dir_ / "rgb.png");
    // XOR with 0x55 changes one byte in the middle of the PNG. Only the refusal is checked here,
    // not its reason.
    png[png.size() / 2] ^= 0x55;
    EXPECT_FALSE(PassthroughImage(png, PassthroughRequest{}, &why));

    // The photo to be turned is decoded, turned and coded losslessly.
    std::string out;
    ASSERT_EQ(Convert("turned.jpg -o out.pdf", &out), 0) << out;
    EXPECT_EQ(Encoding("out.pdf"), "image");
    std::string listing;
    test::RunCommand("pdfimages -list " + ShellQuote((dir_ / "out.pdf").string()), &listing);
    // The script's EXIF orientation 6 turns the 90 × 60 picture a quarter turn. pdfimages must
    // therefore list it 60 wide and 90 high, in rgb.
    EXPECT_NE(listing.find(" 60    90  rgb"), std::string::npos) << listing;
}

// Three pages go into PostScript: the two JPEGs keep their DCT data, and the fax page is coded
// again.
TEST_F(Passthrough, PostScriptCarriesJpegDataAndCodesTheRest) {
    std::string out;
    ASSERT_EQ(Convert("baseline.jpg cmyk.jpg fax.tif -o out.ps", &out), 0) << out;
    const std::vector<uint8_t> bytes = test::ReadFileBytes(dir_ / "out.ps");
    const std::string ps(bytes.begin(), bytes.end());
    // The JPEG data appear as DCT data wrapped in ASCII85 and read from the file itself.
    EXPECT_NE(ps.find("/DataSource currentfile /ASCII85Decode filter /DCTDecode filter >>"), std::string::npos);
    EXPECT_NE(ps.find("/Decode [1 0 1 0 1 0 1 0]"), std::string::npos);  // Adobe CMYK is stored inverted
    EXPECT_NE(ps.find("/K -1"), std::string::npos);                       // the fax page coded G4
    std::string rendered;
    // Ghostscript's bbox device prints one HiResBoundingBox line per rendered page. grep -c counts
    // them and exits 0 only when it found at least one.
    EXPECT_EQ(test::RunCommand("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=bbox " + ShellQuote((dir_ / "out.ps").string()) +
                                   " 2>&1 | grep -c HiResBoundingBox",
                               &rendered),
              0);
    // A count of three means all three pages rendered.
    EXPECT_EQ(rendered, "3\n");
}

// A CMYK JPEG without an Adobe marker follows the decoders' rule (the data is inverted, as Adobe
// applications store it) whether it is decoded or passed through, in PDF and in PostScript: its
// red rectangle is red and its paper light both ways.
TEST_F(Passthrough, CmykJpegWithoutAdobeMarkerLooksTheSameDecodedAndPassedThrough) {
    std::string out;
    // With -c auto the marker-less CMYK JPEG is carried as JPEG data.
    ASSERT_EQ(Convert("cmyk-noadobe.jpg -c auto -o auto.pdf", &out), 0) << out;
    EXPECT_EQ(Encoding("auto.pdf"), "jpeg");
    // -c rle forces the same page to be decoded, giving the second look to compare.
    ASSERT_EQ(Convert("cmyk-noadobe.jpg -c rle -o rle.pdf", &out), 0) << out;
    EXPECT_EQ(Encoding("rle.pdf"), "image");
    // Without -c, PostScript output is the passthrough case, as in the previous test.
    ASSERT_EQ(Convert("cmyk-noadobe.jpg -o auto.ps", &out), 0) << out;
    ASSERT_EQ(Convert("cmyk-noadobe.jpg -c rle -o rle.ps", &out), 0) << out;
    std::vector<std::pair<std::string, test::RgbImage>> pages;
    for (const char* pdf : {"auto.pdf", "rle.pdf"}) {
        const auto rendered = test::RenderWithPoppler(dir_ / pdf, 72);
        ASSERT_EQ(rendered.size(), 1u) << pdf;
        pages.emplace_back(pdf, rendered[0]);
    }
    for (const char* ps : {"auto.ps", "rle.ps"}) {
        // Ghostscript renders a 595 × 842 point page at 72 dpi, one pixel per point as with
        // poppler, so the same coordinates apply to all four pages.
        const auto rendered = test::RenderWithGhostscript(dir_ / ps, 595, 842, 72);
        ASSERT_EQ(rendered.size(), 1u) << ps;
        pages.emplace_back(ps, rendered[0]);
    }
    // The 90 x 60 picture fills the page's width: 595 / 90 points a pixel, from the top left.
    const double scale = 595.0 / 90;
    for (const auto& [name, page] : pages) {
        SCOPED_TRACE(name);
        // Picture pixel (20, 12) lies inside the red rectangle, which spans (10, 8) to (50, 40).
        // At 595 / 90 ≈ 6.61 it lands on page pixel (132, 79).
        const uint8_t* red = page.At(static_cast<int32_t>(20 * scale), static_cast<int32_t>(12 * scale));
        // High red and low green hold only if the CMYK data were read with the right inversion.
        EXPECT_GT(red[0], 150);
        EXPECT_LT(red[1], 110);
        // Picture pixel (5, 4) is clear of the rectangle, the ellipse and the line, at page pixel
        // (33, 26). The paper colour sums to 730, so a sum above 600 means a light page.
        const uint8_t* paper = page.At(static_cast<int32_t>(5 * scale), static_cast<int32_t>(4 * scale));
        EXPECT_GT(paper[0] + paper[1] + paper[2], 600);
    }
}

// A JPEG with stray bytes after its start-of-image marker is read past them as libjpeg reads it:
// the page is made, the warning is printed with the file's name, and the run has not failed.
TEST_F(Passthrough, AJpegReadWithAWarningBecomesAPageAndTheWarningIsPrinted) {
    std::string out;
    // stray.jpg comes first, so it becomes page 1.
    ASSERT_EQ(Convert("stray.jpg baseline.jpg -o out.pdf", &out), 0) << out;
    // The 3 in the message matches the three bytes the script inserted after the start-of-image
    // marker.
    EXPECT_NE(out.find("quirelle-convert: stray.jpg: warning: Corrupt JPEG data: 3 extraneous bytes before marker 0xe0"),
              std::string::npos)
        << out;
    // Both inputs became pages, with one image each.
    EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf").size(), 2u);
    // Page 1 is stray.jpg decoded; it is compared with the clean baseline.jpg it was made from.
    EXPECT_LE(LargestDifference("out.pdf", 1, "baseline.jpg"), 2) << "decoded, as Pillow decodes the clean file";
    // Writing a PPM with --decode reads the same file and must print the same warning.
    ASSERT_EQ(Convert("--decode stray.jpg -o stray.ppm", &out), 0) << out;
    EXPECT_NE(out.find("stray.jpg: warning: Corrupt JPEG data"), std::string::npos) << out;
}

TEST_F(Passthrough, FlateIsLosslessAndWorkersDoNotChangeTheDocument) {
    std::string out;
    // Flate coding of a PNG must give back the exact pixels, a difference of 0.
    ASSERT_EQ(Convert("-c flate rgb.png -o flate.pdf", &out), 0) << out;
    EXPECT_EQ(LargestDifference("flate.pdf", 1, "rgb.png"), 0);
    // Mixes inputs that pass through with ones that are refused and decoded, so the workers handle
    // both kinds.
    const std::string inputs = "baseline.jpg rgb.png fax.tif turned.jpg gray.jpg palette.png alpha.png interlaced.png fax-strips.tif";
    for (const char* kind : {"pdf", "ps"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(Convert("-j 1 " + inputs + " -o one." + std::string(kind), &out), 0) << out;
        ASSERT_EQ(Convert("-j 4 " + inputs + " -o four." + std::string(kind), &out), 0) << out;
        // Identical bytes from one and four workers mean the page order and content do not depend
        // on how work is scheduled.
        EXPECT_EQ(test::ReadFileBytes(dir_ / ("one." + std::string(kind))), test::ReadFileBytes(dir_ / ("four." + std::string(kind))));
    }
    EXPECT_EQ(test::RunCommand("qpdf --check " + ShellQuote((dir_ / "four.pdf").string()) + " >/dev/null"), 0);
    // Zero workers is bad usage, so the exit status is 2.
    ASSERT_EQ(Convert("-j 0 rgb.png -o x.pdf", &out), 2);
}

}  // namespace
}  // namespace quirelle
