// The readers that decode through libwebp, libheif, OpenJPEG and LibRaw: files made by the
// libraries' own tools (tests/readers/library_inputs.py) and DNG files made here, decoded by us
// and by the libraries' own decoders (dwebp, heif-convert, opj_decompress, dcraw_emu); frames of
// animations and collections; damaged, cut and oversized files; content detection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/ieengine.h"
#include "io/ieformats.h"
#include "io/ieformattable.h"
#include "io/iepages.h"
#include "io/ieloadexplain.h"
#include "io/imageio.h"
#include "params/ieformatid.h"
#include "readers/iejp2.h"
#include "readers/ieraw.h"
#include "readers/iewebp.h"
#include "tests/readers/suitewalk.h"
#include "tests/support/readerrun.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"
#include "tests/support/tiffbuilder.h"

namespace quirelle {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ShellQuote;

// A Bayer-pattern DNG of 64 x 48 16-bit samples (12 bits used) with the given orientation: red
// rises to the right, green downwards, blue along the diagonal.
Bytes MakeDng(uint32_t orientation, uint32_t width = 64, uint32_t height = 48, size_t dataBytes = 0) {
    Bytes data;
    for (uint32_t y = 0; y < height && (dataBytes == 0 || data.size() < dataBytes); ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t colour = (y % 2) * 2 + (x % 2);  // R G / G B
            const uint32_t v = std::min<uint32_t>(4095, 200 + (colour == 0 ? x * 60 : colour == 3 ? (x + y) * 30 : y * 80));
            data.push_back(static_cast<uint8_t>(v));
            data.push_back(static_cast<uint8_t>(v >> 8));
        }
    if (dataBytes) data.resize(dataBytes);
    auto ascii = [](const char* text) {
        std::vector<uint32_t> v(text, text + std::strlen(text) + 1);
        return v;
    };
    test::TiffBuilder b(true);
    b.SetLeadingData(data);
    b.AddIfd({{254, 4, {0}},
              {256, 4, {width}},
              {257, 4, {height}},
              {258, 3, {16}},
              {259, 3, {1}},
              {262, 3, {32803}},  // CFA
              {271, 2, ascii("Quirelle")},
              {272, 2, ascii("Test DNG")},
              {273, 4, {8}},
              {274, 3, {orientation}},
              {277, 3, {1}},
              {278, 4, {height}},
              {279, 4, {static_cast<uint32_t>(width * height * 2)}},
              {284, 3, {1}},
              {33421, 3, {2, 2}},
              {33422, 1, {0, 1, 1, 2}},
              {50706, 1, {1, 4, 0, 0}},
              {50708, 2, ascii("Quirelle Test DNG")},
              {50714, 4, {200}},
              {50717, 4, {4095}},
              {50721, 10, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1}, 9},
              {50728, 5, {1, 2, 1, 1, 2, 3}},
              {50778, 3, {21}}});
    return b.Build();
}

class LibraryFormats : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeEngine();
        if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is absent";
        const auto script = test::SourceDir() / "tests/readers/library_inputs.py";
        const int status = test::RunCommand("/usr/bin/python3 " + ShellQuote(script.string()) + " " + ShellQuote(dir_.Path().string()));
        if (status == 77) GTEST_SKIP() << "Pillow or a library's tool is missing";
        ASSERT_EQ(status, 0) << "library_inputs.py failed";
    }

    // Loads the file as the front ends do; the reason when it failed.
    std::string Load(TImageIO& io, const std::string& name, int32_t frame = 0) {
        io.Params().SelectFrame(frame);
        return LoadAndExplain(io, dir_ / name, LoadBy::Content);
    }

    // The file as Pillow reads it (a frame of an animation as Pillow composes it).
    test::RgbaImage Reference(const std::string& name, int32_t frame = 0) {
        const auto out = dir_ / ("pillow-" + name);
        std::filesystem::create_directories(out);
        const std::string command = "/usr/bin/python3 " + ShellQuote((test::SourceDir() / "tests/support/pillow_reference.py").string()) +
                                    (frame ? " --frame " + std::to_string(frame) : std::string()) + " " +
                                    ShellQuote(out.string()) + " " + ShellQuote((dir_ / name).string());
        test::RunCommand(command);
        test::RgbaImage image;
        EXPECT_TRUE(test::ReadReference(out / "0.ref", image)) << name;
        return image;
    }

    // Our image against a reference; the number of pixels whose colour or alpha differ by more
    // than the tolerance.
    int64_t Differing(TIEBitmap& ours, const test::RgbaImage& ref, int tolerance, std::string& first) {
        if (ours.Width() != ref.width || ours.Height() != ref.height) {
            first = "sizes differ: " + std::to_string(ours.Width()) + " x " + std::to_string(ours.Height()) + " against " +
                    std::to_string(ref.width) + " x " + std::to_string(ref.height);
            return -1;
        }
        int64_t differing = 0;
        for (int32_t y = 0; y < ref.height; ++y)
            for (int32_t x = 0; x < ref.width; ++x) {
                const uint8_t* r = ref.At(x, y);
                const BgrColor c = ours.PixelAsBgr(x, y);
                const int a = ours.GetAlpha(x, y);
                const int d = std::max({std::abs(c.r - r[0]), std::abs(c.g - r[1]), std::abs(c.b - r[2]), std::abs(a - r[3])});
                if (d > tolerance && differing++ == 0)
                    first = "(" + std::to_string(x) + "," + std::to_string(y) + ") ours " + std::to_string(c.r) + "," +
                            std::to_string(c.g) + "," + std::to_string(c.b) + " a" + std::to_string(a) + " ref " +
                            std::to_string(r[0]) + "," + std::to_string(r[1]) + "," + std::to_string(r[2]) + " a" +
                            std::to_string(r[3]);
            }
        return differing;
    }

    test::ScratchDir dir_;
};

// Every input decodes to exactly its library's own decoding: the same decoder, handed over
// without a change of a sample.
TEST_F(LibraryFormats, DecodeAsTheLibrariesOwnDecoders) {
    const struct {
        const char* input;
        const char* reference;
        int32_t format;
        int32_t frame;
        int32_t frames;  // the image count the reader reports
    } cases[] = {
        {"pic.webp", "ref-pic.webp.png", iofmtWEBP, 0, 1},
        {"alpha.webp", "ref-alpha.webp.png", iofmtWEBP, 0, 1},
        {"alpha-lossy.webp", "ref-alpha-lossy.webp.png", iofmtWEBP, 0, 1},
        {"pic.heic", "ref-pic.heic.png", iofmtHEIF, 0, 1},
        {"alpha.heic", "ref-alpha.heic.png", iofmtHEIF, 0, 1},
        {"turned.heic", "ref-turned.heic.png", iofmtHEIF, 0, 1},
        {"coll.heic", "ref-coll.heic-1.png", iofmtHEIF, 0, 2},
        {"coll.heic", "ref-coll.heic-2.png", iofmtHEIF, 1, 2},
        {"pic.avif", "ref-pic.avif.png", iofmtAVIF, 0, 1},
        {"alpha.avif", "ref-alpha.avif.png", iofmtAVIF, 0, 1},
        {"pic.jp2", "ref-pic.jp2.png", iofmtJP2, 0, 1},
        {"gray.j2k", "ref-gray.j2k.png", iofmtJ2K, 0, 1},
        {"alpha.jp2", "ref-alpha.jp2.png", iofmtJP2, 0, 1},
        {"sycc.j2k", "ref-sycc.j2k.png", iofmtJ2K, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " frame " + std::to_string(c.frame));
        TImageIO io;
        ASSERT_EQ(Load(io, c.input, c.frame), "");
        EXPECT_EQ(io.Params().FormatId, c.format);
        EXPECT_EQ(io.Params().MediaFrameCount, c.frames);
        std::string first;
        EXPECT_EQ(Differing(*io.Bitmap(), Reference(c.reference), 0, first), 0) << first;
    }
    // Images kept in a temporary file (beyond the memory threshold) get the same pixels.
    MemoryThresholdOverride = 1024;
    for (const char* name : {"pic.webp", "alpha.webp", "pic.heic", "pic.jp2"}) {
        SCOPED_TRACE(std::string(name) + " in a temporary file");
        TImageIO io;
        ASSERT_EQ(Load(io, name), "");
        EXPECT_EQ(io.Bitmap()->Location(), ieTempFile);
        std::string first;
        EXPECT_EQ(Differing(*io.Bitmap(), Reference("ref-" + std::string(name) + ".png"), 0, first), 0) << first;
    }
    MemoryThresholdOverride = -1;
    // The turned picture is 60 x 90 as shown; its parameters say so too.
    TImageIO io;
    ASSERT_EQ(Load(io, "turned.heic"), "");
    EXPECT_EQ(io.Params().PixelWidth, 60);
    EXPECT_EQ(io.Params().PixelHeight, 90);
    EXPECT_EQ(LoadedImageOrientation(io.Params()), 1) << "libheif turned it already";
    // A phone's Exif block reaches the parameter set; its orientation does not turn the page again.
    TImageIO phone;
    ASSERT_EQ(Load(phone, "exif.heic"), "");
    EXPECT_TRUE(phone.Params().Exif.HasExif);
    EXPECT_EQ(phone.Params().Exif.Make, "Quirelle Phones");
    EXPECT_EQ(phone.Params().Exif.Model, "QP-1");
    EXPECT_EQ(phone.Params().Exif.Orientation, 1);
}

// Frames of an animated WebP as Pillow composes them (over libwebp's animation decoder); the
// page count follows --all-frames, as for GIF.
TEST_F(LibraryFormats, AnimatedWebpFramesAreComposed) {
    for (int32_t frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        TImageIO io;
        ASSERT_EQ(Load(io, "anim.webp", frame), "");
        EXPECT_EQ(io.Params().MediaFrameCount, 3);
        EXPECT_EQ(InputPageCount(io.Params(), FramePolicy::Pages), 1);
        EXPECT_EQ(InputPageCount(io.Params(), FramePolicy::AllFrames), 3);
        std::string first;
        EXPECT_EQ(Differing(*io.Bitmap(), Reference("anim.webp", frame), 0, first), 0) << first;
    }
    TImageIO io;
    EXPECT_NE(Load(io, "anim.webp", 3).find("frame 4 does not exist"), std::string::npos);
}

// 16 bits of gray: 8-bit colour by default, all 16 bits with NativePixelFormat, as opj_decompress
// writes them.
TEST_F(LibraryFormats, DeepJpeg2000Samples) {
    const Bytes pgm = test::ReadFileBytes(dir_ / "ref-deep.jp2.pgm");
    const std::string header = "P5\n64 40\n65535\n";
    ASSERT_GE(pgm.size(), header.size() + 64 * 40 * 2);
    const uint8_t* samples = pgm.data() + pgm.size() - 64 * 40 * 2;
    TImageIO io;
    io.Params().NativePixelFormat = true;
    ASSERT_EQ(Load(io, "deep.jp2"), "");
    EXPECT_EQ(io.Params().ChannelBits, 16);
    ASSERT_EQ(io.Bitmap()->Format(), ie16gray);
    TImageIO colour;
    ASSERT_EQ(Load(colour, "deep.jp2"), "");
    int64_t differing = 0;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            const uint16_t ref = static_cast<uint16_t>(samples[2 * (y * 64 + x)] << 8 | samples[2 * (y * 64 + x) + 1]);
            uint16_t ours;
            std::memcpy(&ours, io.Bitmap()->RowAddress(y) + 2 * x, 2);
            differing += ours != ref;
            differing += std::abs(colour.Bitmap()->PixelAsBgr(x, y).g - (ref * 255 + 32767) / 65535) > 0;
        }
    EXPECT_EQ(differing, 0);
}

// Camera raw: DNG files developed as dcraw_emu -w develops them (LibRaw's defaults with the
// camera's white balance), turned as the camera recorded.
TEST_F(LibraryFormats, CameraRawDevelopsAsDcrawEmu) {
    if (!test::HaveProgram("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) is missing";
    for (const uint32_t orientation : {1u, 6u, 3u}) {
        SCOPED_TRACE(orientation);
        const std::string name = "camera" + std::to_string(orientation) + ".dng";
        test::WriteFileBytes(dir_ / name, MakeDng(orientation));
        ASSERT_EQ(test::RunCommand("cd " + ShellQuote(dir_.Path().string()) + " && dcraw_emu -w " + name), 0);
        TImageIO io;
        ASSERT_EQ(Load(io, name), "");
        EXPECT_EQ(io.Params().FormatId, iofmtRAW);
        EXPECT_EQ(io.Params().Exif.Make, "Quirelle");
        EXPECT_EQ(io.Bitmap()->Width(), orientation == 6 ? 48 : 64);
        std::string first;
        EXPECT_EQ(Differing(*io.Bitmap(), Reference(name + ".ppm"), 0, first), 0) << first;
    }
}

// Cut files fail with a reason (the rows decoded are kept), damaged ones load or fail with one;
// headers that announce far more pixels than the data
// could hold are refused before anything is allocated.
TEST_F(LibraryFormats, DamagedCutAndOversizedFilesFailWithAReason) {
    test::WriteFileBytes(dir_ / "camera.dng", MakeDng(1));
    for (const char* name : {"pic.webp", "alpha.webp", "pic.heic", "pic.avif", "pic.jp2", "gray.j2k", "camera.dng"}) {
        SCOPED_TRACE(name);
        const Bytes whole = test::ReadFileBytes(dir_ / name);
        const std::string ext = std::filesystem::path(name).extension().string();
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
        test::WriteFileBytes(dir_ / ("cut" + ext), cut);
        TImageIO io;
        const std::string reason = Load(io, "cut" + ext);
        EXPECT_NE(reason, "");
        EXPECT_EQ(reason.rfind("damaged or truncated image (", 0), 0u) << reason;
        Bytes damaged = whole;
        for (size_t i = whole.size() / 3; i < whole.size(); i += 7) damaged[i] ^= 0x5A;
        test::WriteFileBytes(dir_ / ("damaged" + ext), damaged);
        // Lossy data has no checksums: a damaged file may decode to something, as it does with
        // the library's own decoder; if it fails, it says why.
        const std::string why = Load(io, "damaged" + ext);
        if (!why.empty()) {
            EXPECT_EQ(why.rfind("damaged or truncated image (", 0), 0u) << why;
        }
    }
    // Sizes beyond what the data could hold, over a few bytes.
    struct Oversized {
        const char* name;
        Bytes data;
    };
    // WebP lossless: signature 0x2F, then 14-bit width - 1 and height - 1.
    Bytes webp = {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 18, 0, 0, 0, 0x2F,
                  0xFE, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // A J2K code stream whose SIZ says 60000 x 60000.
    Bytes j2k = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0, 0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 0, 0, 0, 0, 0, 0,
                 0,    0,    0,    0,    0xEA, 0x60, 0, 0, 0xEA, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 1, 1,
                 0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 0, 0xFF, 0x5C, 0, 19, 0x40};
    j2k.insert(j2k.end(), 16, 0x48);  // no quantisation: one exponent per sub-band
    j2k.insert(j2k.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1});
    const Oversized oversized[] = {{"huge.webp", webp}, {"huge.j2k", j2k}, {"huge.dng", MakeDng(1, 40000, 40000, 64)}};
    for (const Oversized& o : oversized) {
        SCOPED_TRACE(o.name);
        test::WriteFileBytes(dir_ / o.name, o.data);
        TImageIO io;
        const std::string reason = Load(io, o.name);
        EXPECT_NE(reason.find("more than the file holds"), std::string::npos) << reason;
        EXPECT_TRUE(io.Bitmap()->IsEmpty() || io.Bitmap()->Width() < 1000);
    }
}

// The content decides the format; the extension plays no part.
TEST_F(LibraryFormats, ContentDetection) {
    test::WriteFileBytes(dir_ / "camera.dng", MakeDng(1));
    const struct {
        const char* name;
        int32_t format;
    } cases[] = {{"pic.webp", iofmtWEBP}, {"anim.webp", iofmtWEBP}, {"pic.heic", iofmtHEIF}, {"coll.heic", iofmtHEIF},
                 {"pic.avif", iofmtAVIF}, {"pic.jp2", iofmtJP2},    {"gray.j2k", iofmtJ2K},  {"camera.dng", iofmtRAW}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(dir_ / c.name, dir_ / (std::string(c.name) + ".bin"));
        EXPECT_EQ(DetectFileFormat(dir_ / (std::string(c.name) + ".bin"), false), c.format);
    }
    // Raw files that are not TIFF structures, by their signatures.
    for (const auto& [head, what] : std::vector<std::pair<std::string, const char*>>{
             {"FUJIFILMCCD-RAW 0201FF383501", "RAF"},
             {std::string("IIRO\x08\0\0\0", 8) + std::string(8, '\0'), "ORF"},
             {std::string("IIU\0\x08\0\0\0", 8) + std::string(8, '\0'), "RW2"},
             {std::string("\0\0\0\x18" "ftypcrx \0\0\0\x01" "crx isom", 24), "CR3"}}) {
        SCOPED_TRACE(what);
        MemoryReadStream stream(head.data(), static_cast<int64_t>(head.size()));
        EXPECT_EQ(DetectStreamFormat(stream), iofmtRAW);
    }
}

// The command line: --detect names the formats, and every format becomes a page of a PDF and a
// PostScript document.
TEST_F(LibraryFormats, DetectAndADocumentEndToEnd) {
    for (const char* tool : {"pdfinfo", "pdftoppm", "gs"})
        if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is missing";
    test::WriteFileBytes(dir_ / "camera.dng", MakeDng(1));
    const std::string program = QUIRELLE_CONVERT_PATH;
    const std::string cd = "cd " + ShellQuote(dir_.Path().string()) + " && ";
    std::string out;
    ASSERT_EQ(test::RunCommand(cd + program + " --detect pic.webp pic.heic pic.avif pic.jp2 gray.j2k camera.dng 2>&1", &out), 0);
    EXPECT_EQ(out,
              "pic.webp\t30\tGoogle WebP\npic.heic\t31\tHigh Efficiency Image File\npic.avif\t32\tAV1 Image File\n"
              "pic.jp2\t13\tJPEG2000\ngray.j2k\t14\tJPEG2000 Code Stream\ncamera.dng\t20\tCamera RAW\n");
    const std::string inputs = " pic.webp anim.webp pic.heic pic.avif pic.jp2 sycc.j2k";
    ASSERT_EQ(test::RunCommand(cd + program + inputs + " camera.dng -o out.pdf 2>&1", &out), 0) << out;
    ASSERT_EQ(test::RunCommand(cd + program + inputs + " -o out.ps 2>&1", &out), 0) << out;
    test::RunCommand("pdfinfo " + ShellQuote((dir_ / "out.pdf").string()), &out);
    const size_t pages = out.find("Pages:");
    ASSERT_NE(pages, std::string::npos) << out;
    EXPECT_EQ(std::atoi(out.c_str() + pages + 6), 7) << out;
    // An animation's frames and a collection's images are pages with --all-frames.
    ASSERT_EQ(test::RunCommand(cd + program + " anim.webp coll.heic -o first.pdf 2>&1", &out), 0) << out;
    ASSERT_EQ(test::RunCommand(cd + program + " --all-frames anim.webp coll.heic -o all.pdf 2>&1", &out), 0) << out;
    EXPECT_EQ(test::PdfImageSizes(dir_ / "first.pdf").size(), 2u);
    EXPECT_EQ(test::PdfImageSizes(dir_ / "all.pdf").size(), 5u);
    const auto pdfPages = test::RenderWithPoppler(dir_ / "out.pdf", 36);
    const auto psPages = test::RenderWithGhostscript(dir_ / "out.ps", 595, 842, 36);
    ASSERT_EQ(pdfPages.size(), 7u);
    ASSERT_EQ(psPages.size(), 6u);
    // The pictures' red rectangle (10..50 x 8..40 of 90 x 60), with the page's width at 36 dpi.
    const double scale = 595.0 / 2 / 90;
    for (size_t i = 0; i < 6; ++i)
        for (const test::RgbImage* page : {&pdfPages[i], &psPages[i]}) {
            SCOPED_TRACE(i);
            const uint8_t* red = page->At(static_cast<int32_t>(25 * scale), static_cast<int32_t>(20 * scale));
            EXPECT_GT(red[0], 150);
            EXPECT_LT(red[1], 90);
        }
}

// Without a library its formats are unsupported, with the reason; the program still starts and
// reads every other format.
TEST_F(LibraryFormats, AMissingLibraryLeavesItsFormatsUnsupported) {
    const std::string program = QUIRELLE_CONVERT_PATH;
    const std::string cd = "cd " + ShellQuote(dir_.Path().string()) + " && QUIRELLE_LIBHEIF=/nowhere/libheif.so.1 ";
    std::string out;
    EXPECT_EQ(test::RunCommand(cd + program + " --decode pic.heic -o x.ppm 2>&1", &out), 1) << out;
    EXPECT_NE(out.find("pic.heic: unsupported format (HEIF and AVIF files cannot be read here: libheif.so.1 cannot be "
                       "loaded (/nowhere/libheif.so.1: cannot open shared object file"),
              std::string::npos)
        << out;
    EXPECT_EQ(test::RunCommand(cd + program + " --help 2>&1", &out), 0);
    EXPECT_EQ(out.find("High Efficiency Image File"), std::string::npos) << "the help lists only what reads";
    EXPECT_NE(out.find("Google WebP"), std::string::npos);
    EXPECT_EQ(test::RunCommand(cd + program + " --keep-going pic.avif pic.webp -o out.pdf 2>&1", &out), 3) << out;
    EXPECT_NE(out.find("pic.avif: unsupported format"), std::string::npos) << out;
    EXPECT_EQ(test::RunCommand(cd + program + " --detect pic.heic 2>&1", &out), 0);
    EXPECT_EQ(out, "pic.heic\t31\tHigh Efficiency Image File\n") << "detection needs no library";
}

}  // namespace
}  // namespace quirelle
