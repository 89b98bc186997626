// End-to-end tests of quirelle-convert: the program is run as a user runs it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codecs/jpegfilt.h"
#include "image/ieutils.h"
#include "io/ieengine.h"
#include "io/ieformattable.h"
#include "io/imageio.h"
#include "platform/iestreams.h"
#include "platform/ieversion.h"
#include "tests/support/pages.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::RgbImage;
using test::ScratchDir;

// Path of the program under test, taken from the QUIRELLE_CONVERT_PATH macro. Every run below
// starts this file, so the tests exercise the installed command line and never call the library
// directly.
const std::string kProgram = QUIRELLE_CONVERT_PATH;

using test::RunResult;

// Runs the program with the given argument string in dir and returns its exit status and printed
// output. The arguments go through the shell, so the callers quote names with spaces or odd bytes
// themselves.
RunResult Convert(const std::string& arguments, const std::filesystem::path& dir) {
    return test::RunIn(dir, kProgram, arguments);
}

// The pixel at (x, y) of a test picture: blocks of 4 x 3 pixels, so integer scaling keeps them.
struct Picture {
    // The default size is 119 x 77. Neither side is a multiple of the 4 x 3 block, so the last
    // column and row of blocks are partial and the edges get tested too.
    int width = 119, height = 77;
    // Fills rgb with the colour at (x, y) in source-image coordinates. ExpectPage calls it with
    // coordinates divided by the scale factor, so the same function describes both the file
    // written and the page expected.
    std::function<void(int x, int y, uint8_t rgb[3])> pixel;
};

// Colour blocks whose three channels change by different rules. A swap or loss of channels
// therefore shows up. For example, the block at bx = 1, by = 1 gives red 255 - 13 - 17 = 225,
// green 91 ^ 29 = 70 and blue 37 + 11 = 48.
Picture ColourPicture() {
    return {119, 77, [](int x, int y, uint8_t rgb[3]) {
                const int bx = x / 4, by = y / 3;
                rgb[0] = uint8_t(255 - bx * 13 - by * 17), rgb[1] = uint8_t(bx * 91 ^ by * 29), rgb[2] = uint8_t(bx * 37 + by * 11);
            }};
}
// Gray ramp over blocks, with equal channels. For example, x = 8, y = 6 lies in block (2, 2) and
// gives 2 * 8 + 2 * 3 = 22 in all three channels.
Picture GrayPicture() {
    return {119, 77, [](int x, int y, uint8_t rgb[3]) { rgb[0] = rgb[1] = rgb[2] = uint8_t((x / 4) * 8 + (y / 3) * 3); }};
}
Picture BilevelPicture() {
    return {119, 77, [](int x, int y, uint8_t rgb[3]) {
                // A block is white when (bx * 7 + by * 3) % 5 is 0 or 1, which gives an irregular
                // black and white mosaic. Block (0, 0) gives 0 and is white; block (1, 0) gives 7
                // % 5 = 2 and is black.
                const bool white = (((x / 4) * 7 + (y / 3) * 3) % 5) < 2;
                rgb[0] = rgb[1] = rgb[2] = white ? 255 : 0;
            }};
}

// Writes the picture as a PNM file of a form: P1..P6, with 16-bit samples when maxValue > 255.
void WritePnm(const std::filesystem::path& path, const Picture& pic, int form, int maxValue = 255) {
    // The header carries a comment line, so the reader under test has to skip PNM comments.
    std::string data = "P" + std::to_string(form) + "\n# made by the test\n" + std::to_string(pic.width) + " " +
                       std::to_string(pic.height) + "\n";
    // PBM forms (P1 and P4) have no maximum-value line; every other form does.
    if (form != 1 && form != 4) data += std::to_string(maxValue) + "\n";
    auto sample = [&](uint8_t v) {
        // Scales an 8-bit value to maxValue with rounding. At 255 this is the identity: (v * 255 +
        // 127) / 255 = v. At 65535, 128 becomes (128 * 65535 + 127) / 255 = 32896, which is 128 *
        // 257.
        const unsigned s = (v * maxValue + 127) / 255;
        if (form == 2 || form == 3) {
            data += std::to_string(s) + " ";
        } else if (maxValue > 255) {
            // For 16-bit binary samples the high byte is written first, the big-endian order the
            // PNM formats use.
            data += char(s >> 8), data += char(s & 255);
        } else {
            data += char(s);
        }
    };
    for (int y = 0; y < pic.height; ++y) {
        // Bits of the current P4 byte. They are reset to zero after each byte is flushed, so no
        // bits carry over from one row to the next.
        uint8_t packed = 0;
        for (int x = 0; x < pic.width; ++x) {
            uint8_t rgb[3];
            pic.pixel(x, y, rgb);
            switch (form) {
                // In PBM, 1 means black, so a white pixel (nonzero red) is written as "0".
                case 1: data += rgb[0] ? "0 " : "1 "; break;
                case 4:
                    // P4 packs the leftmost pixel of a byte in its most significant bit, with a
                    // set bit meaning black.
                    if (!rgb[0]) packed |= uint8_t(0x80 >> (x % 8));
                    // A byte is flushed after every 8 pixels and at the row's end. A 119-pixel row
                    // therefore takes 15 bytes, the last one holding 7 pixels plus a zero pad bit.
                    if (x % 8 == 7 || x == pic.width - 1) data += char(packed), packed = 0;
                    break;
                case 2:
                case 5: sample(rgb[0]); break;
                // Reached for forms 3 and 6, which store red, green and blue for each pixel.
                default: sample(rgb[0]), sample(rgb[1]), sample(rgb[2]); break;
            }
        }
        // Only the text forms (P1 to P3) end each row with a newline; the binary forms are raw
        // bytes.
        if (form <= 3) data += "\n";
    }
    test::WriteFileBytes(path, std::vector<uint8_t>(data.begin(), data.end()));
}

// Writes the bilevel picture as a WBMP file.
void WriteWbmp(const std::filesystem::path& path, const Picture& pic) {
    // A WBMP type 0 header: type, fixed header, then width and height. Each dimension is one byte,
    // which the format's multi-byte integers allow only for values below 128, as 119 and 77 are.
    std::vector<uint8_t> data = {0, 0, uint8_t(pic.width), uint8_t(pic.height)};
    for (int y = 0; y < pic.height; ++y) {
        // Each row is padded to a whole byte.
        std::vector<uint8_t> row((pic.width + 7) / 8, 0);
        for (int x = 0; x < pic.width; ++x) {
            uint8_t rgb[3];
            pic.pixel(x, y, rgb);
            // Unlike PBM, a set bit in WBMP means white.
            if (rgb[0]) row[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
        data.insert(data.end(), row.begin(), row.end());
    }
    test::WriteFileBytes(path, data);
}

// Checks a rendered page: the picture scaled by factor at the top-left corner, white elsewhere.
void ExpectPage(const RgbImage& page, const Picture& pic, int factor, const std::string& what) {
    // Stops after three mismatching pixels, so a wholly wrong page gives a short report. The break
    // below counts at most one mismatch per pixel.
    int mismatches = 0;
    for (int y = 0; y < page.height && mismatches < 3; ++y)
        for (int x = 0; x < page.width && mismatches < 3; ++x) {
            uint8_t expected[3] = {255, 255, 255};
            // Inside the scaled picture's area the expected colour is the source pixel at (x /
            // factor, y / factor). With factor 5, page pixel (12, 7) compares with picture pixel
            // (2, 1).
            if (x < pic.width * factor && y < pic.height * factor) pic.pixel(x / factor, y / factor, expected);
            const uint8_t* got = page.At(x, y);
            for (int c = 0; c < 3; ++c) {
                if (got[c] != expected[c]) {
                    ++mismatches;
                    ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << c << " is " << int(got[c])
                                  << ", expected " << int(expected[c]);
                    break;
                }
            }
        }
}

class ConvertProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test of this fixture needs Ghostscript, either to render the results or for the
        // program itself, so without it the test is skipped rather than failed.
        if (!test::HaveProgram("gs")) GTEST_SKIP() << "Ghostscript is not installed";
        // Sends the program's temporary files into the scratch folder, where Leftovers can find
        // any that stay behind. TearDown removes the variable again so it does not leak into later
        // tests.
        setenv("TMPDIR", dir_.Path().c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }
    // Files left in the folder besides the ones the test made (temporary files of any kind).
    std::vector<std::string> Leftovers(const std::vector<std::string>& expected) const {
        // Collects every name in the scratch folder, of any kind, that is not in expected. Tests
        // compare the result with an empty vector.
        std::vector<std::string> extra;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
            const std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
        }
        return extra;
    }
    ScratchDir dir_;
};

// One run per target converts all nine inputs into a nine-page document. Each page is then
// rendered and compared pixel by pixel, so every input form must decode exactly under every
// lossless coding.
TEST_F(ConvertProgram, EveryInputFormIntoPdfAndPostScriptWithEveryCompression) {
    struct Input {
        std::string name;
        Picture picture;
    };
    // The order here is the order of the pages: page i of each output is compared with inputs[i].
    std::vector<Input> inputs = {{"p1.pbm", BilevelPicture()}, {"p4.pbm", BilevelPicture()}, {"p2.pgm", GrayPicture()},
                                 {"p5.pgm", GrayPicture()},    {"p5-16.pgm", GrayPicture()}, {"p3.ppm", ColourPicture()},
                                 {"p6.ppm", ColourPicture()},  {"p6-16.ppm", ColourPicture()}, {"w.wbmp", BilevelPicture()}};
    WritePnm(dir_ / "p1.pbm", BilevelPicture(), 1);
    WritePnm(dir_ / "p4.pbm", BilevelPicture(), 4);
    WritePnm(dir_ / "p2.pgm", GrayPicture(), 2);
    WritePnm(dir_ / "p5.pgm", GrayPicture(), 5);
    WritePnm(dir_ / "p5-16.pgm", GrayPicture(), 5, 65535);
    WritePnm(dir_ / "p3.ppm", ColourPicture(), 3);
    WritePnm(dir_ / "p6.ppm", ColourPicture(), 6);
    WritePnm(dir_ / "p6-16.ppm", ColourPicture(), 6, 65535);
    WriteWbmp(dir_ / "w.wbmp", BilevelPicture());
    std::string list;
    for (const Input& i : inputs) list += " " + i.name;

    struct Target {
        std::string file;
        std::string compression;
    };
    // PostScript targets leave out none and lzw; BadUsageExitsWithTwoAndAHint shows that lzw with
    // a PostScript output is refused.
    const std::vector<Target> targets = {{"out.pdf", "none"}, {"out.pdf", "rle"}, {"out.pdf", "g3"}, {"out.pdf", "g4"},
                                         {"out.pdf", "lzw"},  {"out.ps", "rle"},  {"out.ps", "g3"},  {"out.ps", "g4"}};
    for (const Target& t : targets) {
        const std::string what = t.file + " -c " + t.compression;
        // With --no-progress, a successful run must print nothing; the next two checks assert
        // this.
        const RunResult run = Convert(list + " -c " + t.compression + " --no-progress -o " + t.file, dir_.Path());
        ASSERT_EQ(run.status, 0) << what << ": " << run.output;
        EXPECT_EQ(run.output, "") << what;
        const auto path = dir_ / t.file;
        // The structural check with qpdf runs only where qpdf is installed; the rendering below
        // runs in any case.
        if (t.file.ends_with(".pdf") && test::HaveProgram("qpdf")) {
            std::string check;
            EXPECT_EQ(test::RunCommand("qpdf --check " + test::ShellQuote(path.string()), &check), 0) << what << check;
        }
        std::string log;
        // PostScript files are rendered with 595 passed for the width and PDF files with 0. Both
        // pass 842 and 72, and log collects Ghostscript's messages for the failure report.
        const auto pages = test::RenderWithGhostscript(path, t.file.ends_with(".ps") ? 595 : 0, 842, 72, &log);
        ASSERT_EQ(pages.size(), inputs.size()) << what << ": " << log;
        // Each image pixel is expected to cover 5 x 5 rendered pixels, so the 119-pixel width
        // spans 595 pixels.
        for (size_t i = 0; i < inputs.size(); ++i) ExpectPage(pages[i], inputs[i].picture, 5, what + " page " + inputs[i].name);
    }
}

// JPEG input is compared with the engine's own decoding of the same file, not with the drawn
// blocks. The JPEG step itself loses detail, so only the conversion is under test.
TEST_F(ConvertProgram, JpegInputsIntoBothKinds) {
    // A JPEG made by the engine from the block picture; lossless page codings must show exactly
    // what the engine decodes from it, JPEG pages that within a few levels.
    TIEBitmap picture(119, ie24RGB, 77);
    test::DrawBlocks(picture);
    {
        TIOParamsVals params;
        params.JpegQualityLevel = 95;
        ProgressRecord progress;
        TIEWideFileStream file(dir_ / "photo.jpg", OpenCreate);
        // The enclosing block ends the stream's lifetime before the file is loaded back below.
        SaveJpegToStream(file, picture, params, progress);
    }
    TImageIO reference;
    reference.LoadFile(dir_ / "photo.jpg");
    // A nonzero CancelRequested means the load failed, and LastError gives the reason.
    ASSERT_EQ(reference.CancelRequested, 0) << reference.LastError;
    TIEBitmap& decoded = *reference.Bitmap();
    for (const std::string arguments : {"-c rle -o j.pdf", "-c lzw -o j.pdf", "-c rle -o j.ps", "-c jpeg --jpeg-quality 95 -o j.pdf",
                                        "-c jpeg --jpeg-quality 95 -o j.ps"}) {
        const RunResult run = Convert("photo.jpg --no-progress " + arguments, dir_.Path());
        ASSERT_EQ(run.status, 0) << arguments << ": " << run.output;
        const auto file = dir_ / (arguments.ends_with(".ps") ? "j.ps" : "j.pdf");
        const auto pages = test::RenderWithGhostscript(file, arguments.ends_with(".ps") ? 595 : 0, 842);
        ASSERT_EQ(pages.size(), 1u) << arguments;
        // Lossless codings must reproduce the decoded pixels exactly at 5 x scale. JPEG codings
        // are judged by their mean error instead.
        if (arguments.find("jpeg") == std::string::npos) {
            test::ExpectPagePlacedTopLeft(pages[0], decoded, 5, arguments);
        } else {
            int64_t difference = 0;
            for (int y = 0; y < 77 * 5; ++y)
                for (int x = 0; x < 119 * 5; ++x) {
                    const BgrColor c = decoded.PixelAsBgr(x / 5, y / 5);
                    const uint8_t* got = pages[0].At(x, y);
                    // Sums the absolute difference over all three channels of every pixel in the
                    // 595 x 385 area of the scaled picture.
                    difference += std::abs(got[0] - c.r) + std::abs(got[1] - c.g) + std::abs(got[2] - c.b);
                }
            // The blocks change colour every 4 pixels, which 2 x 2 chroma sampling cannot keep.
            EXPECT_LT(static_cast<double>(difference) / (77 * 5 * 119 * 5 * 3), 8.0) << arguments;
        }
    }
}

TEST_F(ConvertProgram, PaperSizesAndInfoReachTheDocument) {
    WritePnm(dir_ / "a.ppm", ColourPicture(), 6);
    // The paper name is given in capitals and the title contains parentheses, to check
    // case-insensitive paper names and escaping in PDF strings.
    const RunResult pdf = Convert("a.ppm -p LETTER --title 'Hello (world)' --author Ann --keywords 'k1 k2' -o a.pdf", dir_.Path());
    ASSERT_EQ(pdf.status, 0) << pdf.output;
    const auto bytes = test::ReadFileBytes(dir_ / "a.pdf");
    const std::string text(bytes.begin(), bytes.end());
    // Letter paper is 8.5 x 11 inches, which is 612 x 792 points.
    EXPECT_NE(text.find("/MediaBox [0 0 612 792 ]"), std::string::npos);
    // The parentheses of the title appear backslash-escaped inside the PDF literal string, and the
    // three entries follow each other in this order.
    EXPECT_NE(text.find("/Title (Hello \\(world\\))\n/Author (Ann)\n/Keywords (k1 k2)"), std::string::npos);
    const RunResult ps = Convert("a.ppm -p 11x17 --title 'Hello' -o a.eps", dir_.Path());
    ASSERT_EQ(ps.status, 0) << ps.output;
    const auto psBytes = test::ReadFileBytes(dir_ / "a.eps");
    const std::string psText(psBytes.begin(), psBytes.end());
    // The PostScript comments end lines with CR LF, so the search includes "\r\n" to match whole
    // lines.
    EXPECT_NE(psText.find("%%Title: Hello\r\n"), std::string::npos);
    EXPECT_NE(psText.find("%%BoundingBox: 0 0 791 1223\r\n"), std::string::npos);
    const RunResult kind = Convert("a.ppm --kind ps -o a.out", dir_.Path());
    ASSERT_EQ(kind.status, 0) << kind.output;
    // --kind ps overrides the unknown .out extension; the file starts with '%' as PostScript does.
    EXPECT_EQ(test::ReadFileBytes(dir_ / "a.out").at(0), '%');
}

// Text in any language reaches both kinds of document from the command line: PDF readers show
// it as given, and the PostScript file stays 7-bit.
TEST_F(ConvertProgram, DocumentTextInAnyLanguage) {
    WritePnm(dir_ / "a.pbm", BilevelPicture(), 4);
    const struct {
        const char* option;
        const char* field;  // as pdfinfo names it
        std::string text;
    } texts[] = {
        {"--title", "Title", "Test \xC3\xBC \xE2\x82\xAC"},
        {"--author", "Author", "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0 \xD0\x9F\xD0\xB0\xD0\xB2\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xB0"},
        {"--subject", "Subject", "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE5\x86\x99\xE7\x9C\x9F"},
        {"--keywords", "Keywords", "\xF0\x9F\x93\xB7 \xF0\x9F\x97\xBB"},
        {"--creator", "Creator", "Scanner (\xC3\x85)"},
        {"--producer", "Producer", "Quirelle"},
    };
    std::string arguments = "a.pbm --no-progress";
    // Each text is shell-quoted, so its bytes reach the program unchanged as one argument.
    for (const auto& t : texts) arguments += std::string(" ") + t.option + " " + test::ShellQuote(t.text);
    const RunResult pdf = Convert(arguments + " -o a.pdf", dir_.Path());
    ASSERT_EQ(pdf.status, 0) << pdf.output;
    const RunResult ps = Convert(arguments + " -o a.ps", dir_.Path());
    ASSERT_EQ(ps.status, 0) << ps.output;

    const auto psBytes = test::ReadFileBytes(dir_ / "a.ps");
    // Every byte of the PostScript output must be below 128.
    EXPECT_TRUE(std::all_of(psBytes.begin(), psBytes.end(), [](uint8_t b) { return b < 128; }));
    const std::string psText(psBytes.begin(), psBytes.end());
    // In the PostScript title, each byte of 128 or above is written as a backslash and three octal
    // digits.
    EXPECT_NE(psText.find("\r\n%%Title: (Test \\303\\274 \\342\\202\\254)\r\n"), std::string::npos);

    // The PostScript checks above run even without pdfinfo; only the PDF part is skipped.
    if (!test::HaveProgram("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
    std::string info;
    ASSERT_EQ(test::RunCommand("pdfinfo " + test::ShellQuote((dir_ / "a.pdf").string()), &info), 0) << info;
    // The leading newline lets the first field match the same "\nField:" pattern as the others.
    info.insert(0, "\n");
    for (const auto& t : texts) {
        const std::string label = std::string("\n") + t.field + ":";
        const size_t at = info.find(label);
        ASSERT_NE(at, std::string::npos) << t.field << info;
        // pdfinfo pads labels with spaces to line the values up, so the spaces are skipped before
        // reading the value up to the end of the line.
        const size_t start = info.find_first_not_of(' ', at + label.size());
        EXPECT_EQ(info.substr(start, info.find('\n', start) - start), t.text) << t.field;
    }
}

// Text options that are not UTF-8 are bad usage: refused before anything is written, with the
// option named.
TEST_F(ConvertProgram, TextThatIsNotUtf8IsRefused) {
    WritePnm(dir_ / "a.pbm", BilevelPicture(), 4);
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"--title " + test::ShellQuote("caf\xE9"), "option '--title' needs UTF-8 text: byte 4 (0xE9) is not valid UTF-8"},
        {"--author " + test::ShellQuote("\xFF"), "option '--author' needs UTF-8 text: byte 1 (0xFF)"},
        {"--subject " + test::ShellQuote("ok \xC0\xAF"), "option '--subject' needs UTF-8 text: byte 4 (0xC0)"},    // overlong
        {"--keywords " + test::ShellQuote("\xED\xA0\x80"), "option '--keywords' needs UTF-8 text: byte 1 (0xED)"},  // surrogate
        {"--creator " + test::ShellQuote("cut \xE2\x82"), "option '--creator' needs UTF-8 text: byte 5 (0xE2)"},
        {"--producer=" + test::ShellQuote("\x80"), "option '--producer' needs UTF-8 text: byte 1 (0x80)"},
    };
    for (const auto& c : cases) {
        for (const char* output : {"out.pdf", "out.ps"}) {
            // Every bad text is tried with both kinds of output, since the check must come before
            // either writer runs.
            const RunResult run = Convert("a.pbm " + c.arguments + " -o " + output, dir_.Path());
            // Exit status 2 marks bad usage, as opposed to 1 for a failed conversion.
            EXPECT_EQ(run.status, 2) << c.arguments << ": " << run.output;
            EXPECT_NE(run.output.find("quirelle-convert: " + c.message), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("Try 'quirelle-convert --help'"), std::string::npos) << run.output;
        }
    }
    // Only the input is left in the folder: neither output nor any temporary file was created.
    EXPECT_EQ(Leftovers({"a.pbm"}), std::vector<std::string>());
}

TEST_F(ConvertProgram, FailuresNameTheFileKeepTheOldOutputAndLeaveNothingBehind) {
    WritePnm(dir_ / "good.ppm", ColourPicture(), 6);
    WritePnm(dir_ / "full.ppm", ColourPicture(), 6);
    auto truncated = test::ReadFileBytes(dir_ / "full.ppm");
    // Keeps the first half of a valid PPM, so the header is intact but the pixel data ends early.
    truncated.resize(truncated.size() / 2);
    test::WriteFileBytes(dir_ / "cut.ppm", truncated);
    test::WriteFileBytes(dir_ / "notes.txt", {'h', 'i', '\n'});
    test::WriteFileBytes(dir_ / "old.pdf", {'o', 'l', 'd'});
    struct Case {
        std::string arguments;
        std::string message;  // expected in the output
    };
    const std::vector<Case> cases = {
        {"good.ppm missing.ppm -o old.pdf", "quirelle-convert: missing.ppm: no such file"},
        {"good.ppm notes.txt -o old.pdf", "quirelle-convert: notes.txt: unsupported format"},
        {"good.ppm cut.ppm -o old.pdf", "quirelle-convert: cut.ppm: damaged or truncated image"},
        {"good.ppm . -o old.pdf", "quirelle-convert: .: is a directory"},
        {"good.ppm -o nowhere/new.pdf", "Cannot create file"},
    };
    // In each case a valid first input is followed by a failing one, or the output path is
    // impossible. The old.pdf check below shows that a failure after good work still leaves the
    // old output untouched.
    for (const Case& c : cases) {
        const RunResult run = Convert(c.arguments + " --no-progress", dir_.Path());
        // Failures of the conversion itself exit with 1.
        EXPECT_EQ(run.status, 1) << c.arguments << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << ": " << run.output;
        EXPECT_EQ(test::ReadFileBytes(dir_ / "old.pdf"), (std::vector<uint8_t>{'o', 'l', 'd'})) << c.arguments;
        EXPECT_EQ(Leftovers({"good.ppm", "full.ppm", "cut.ppm", "notes.txt", "old.pdf"}), std::vector<std::string>())
            << c.arguments;
    }
}

// ---------------------------------------------------------------------------------------------
// Where the document goes: files, links, devices, pipes and descriptors

class ConvertOutput : public ConvertProgram {
protected:
    void SetUp() override {
        ConvertProgram::SetUp();
        // With a fixed SOURCE_DATE_EPOCH, two runs with the same arguments give identical bytes,
        // so outputs can be compared with Reference byte for byte.
        setenv("SOURCE_DATE_EPOCH", "1700000000", 1);  // the same document from every run
        WritePnm(dir_ / "a.ppm", ColourPicture(), 6);
        WritePnm(dir_ / "b.pbm", BilevelPicture(), 4);
    }
    void TearDown() override {
        unsetenv("SOURCE_DATE_EPOCH");
        ConvertProgram::TearDown();
    }
    // Runs a shell command in the test's folder; the status and what it printed.
    RunResult Shell(const std::string& command) const {
        RunResult run;
        // Runs the command in a subshell inside the scratch folder. If the cd fails, the subshell
        // exits with 99 instead of running the command somewhere else.
        run.status = test::RunCommand("(cd " + test::ShellQuote(dir_.Path().string()) + " || exit 99; " + command + ")", &run.output);
        return run;
    }
    // The document the arguments give when written to a plain new file.
    std::vector<uint8_t> Reference(const std::string& arguments) const {
        // Writes to a plain new file in the folder, the case that every other way of writing is
        // compared against.
        const RunResult run = Shell(kProgram + " " + arguments + " --no-progress -o reference.out");
        EXPECT_EQ(run.status, 0) << run.output;
        auto bytes = test::ReadFileBytes(dir_ / "reference.out");
        // Removes the file so that Leftovers checks in the calling test do not see it.
        std::filesystem::remove(dir_ / "reference.out");
        return bytes;
    }
    static mode_t Mode(const std::filesystem::path& p) {
        struct stat info {};
        EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
        // Keeps the permission bits together with the set-user-ID, set-group-ID and sticky bits,
        // and drops the file-type bits.
        return info.st_mode & 07777;
    }
};

// A local stream socket in a folder that takes one connection and keeps what it receives.
class SocketReader {
public:
    // The socket exists from construction on; the program under test is started afterwards and
    // connects to it as its output.
    explicit SocketReader(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.string().size(), sizeof address.sun_path);
        // The address is zero-initialized and at most size - 1 bytes are copied, so sun_path stays
        // zero-terminated. The check above reports paths that would not fit.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // SOCK_CLOEXEC keeps the listening descriptor out of programs this process starts.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        thread_ = std::thread([this] {
            pollfd wait{fd_, POLLIN, 0};
            // Waits up to 60 seconds for a connection, so a program that never connects ends the
            // test instead of hanging it.
            if (::poll(&wait, 1, 60000) != 1) return;  // nobody came
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            uint8_t chunk[65536];
            // Reads until the writer closes its end (read returns 0) or an error occurs; this
            // end-of-file is the end of the document.
            for (ssize_t n; (n = ::read(connection, chunk, sizeof chunk)) > 0;) received_.insert(received_.end(), chunk, chunk + n);
            ::close(connection);
        });
    }
    // Joins the thread here when Received was never called, before the descriptor is closed.
    ~SocketReader() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    // Joins first, so the returned bytes are everything received up to the writer closing the
    // connection. It may be called only once, because the thread is joined here.
    std::vector<uint8_t> Received() {
        thread_.join();
        return received_;
    }

private:
    int fd_ = -1;
    std::thread thread_;
    std::vector<uint8_t> received_;
};

// Outputs that are not regular files are written in order, without a temporary file beside them
// and without rename: pipes (which cannot seek), a named pipe with a reader, a local socket, and
// the process's own descriptors however they are named.
TEST_F(ConvertOutput, PipesAndDescriptorsGetTheDocumentInOrder) {
    // A named pipe that stays in the folder through every case; the check that it is still a FIFO
    // shows it was never replaced by a file.
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    const std::string program = kProgram + " --no-progress ";
    const struct {
        std::string command;  // writes the document to "got"
    } cases[] = {
        {"(" + program + "ARGS -o -; echo $? > status) | cat > got"},
        {"(" + program + "ARGS -o /dev/stdout; echo $? > status) | cat > got"},
        {program + "ARGS -o /dev/stderr --progress 2> got; echo $? > status"},  // no progress in the document
        {program + "ARGS -o /dev/fd/9 9> got; echo $? > status"},
        {program + "ARGS -o /proc/self/fd/9 9> got; echo $? > status"},
        {"timeout 60 cat pipe > got & " + program + "ARGS -o pipe; echo $? > status; wait"},
    };
    for (const std::string arguments : {"a.ppm b.pbm --kind pdf", "a.ppm b.pbm --kind ps -c g4"}) {
        const std::vector<uint8_t> expected = Reference(arguments);
        for (const auto& c : cases) {
            std::string command = c.command;
            // Puts the argument set in place of the single ARGS marker in the command.
            command.replace(command.find("ARGS"), 4, arguments);
            const RunResult run = Shell(command);
            EXPECT_EQ(run.output, "") << command;
            EXPECT_EQ(test::ReadFileBytes(dir_ / "status"), (std::vector<uint8_t>{'0', '\n'})) << command;
            EXPECT_EQ(test::ReadFileBytes(dir_ / "got"), expected) << command;
            EXPECT_TRUE(std::filesystem::is_fifo(dir_ / "pipe"));
            EXPECT_EQ(Leftovers({"a.ppm", "b.pbm", "pipe", "got", "status"}), std::vector<std::string>()) << command;
        }
    }
    // A local stream socket is connected to.
    for (const std::string arguments : {"a.ppm b.pbm --kind pdf", "a.ppm b.pbm --kind ps -c g4"}) {
        SocketReader reader(dir_ / "socket");
        const RunResult run = Convert(arguments + " --no-progress -o socket", dir_.Path());
        EXPECT_EQ(run.status, 0) << run.output;
        // The bytes that arrived through the socket are compared with a plain-file run of the same
        // arguments.
        EXPECT_EQ(reader.Received(), Reference(arguments)) << arguments;
        std::filesystem::remove(dir_ / "socket");
    }
    // An image decoded to PNM goes the same way.
    const std::vector<uint8_t> decoded = Reference("--decode a.ppm");
    ASSERT_EQ(Shell("(" + kProgram + " --decode a.ppm -o -; echo $? > status) | cat > got").output, "");
    EXPECT_EQ(test::ReadFileBytes(dir_ / "got"), decoded);
    // A descriptor that is not open for writing is refused before anything is read.
    const RunResult closed = Shell(program + "a.ppm --kind pdf -o /dev/fd/9 9< a.ppm");
    // Exit status 1 with the system's reason, not bad usage.
    EXPECT_EQ(closed.status, 1);
    EXPECT_NE(closed.output.find("Cannot open file \"/dev/fd/9\". Bad file descriptor"), std::string::npos) << closed.output;
}

// A device is written as it is, never replaced: a full one fails with the system's reason, and
// the message says that the output may be incomplete.
TEST_F(ConvertOutput, AFullDeviceFailsWithTheSystemsReason) {
    if (!std::filesystem::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const char* kind : {"pdf", "ps"}) {
        const RunResult run = Convert(std::string("a.ppm --no-progress --kind ") + kind + " -o /dev/full", dir_.Path());
        EXPECT_EQ(run.status, 1) << run.output;
        // The whole output must be exactly this one line, with the system's reason and the note
        // that the output may be incomplete.
        EXPECT_EQ(run.output,
                  "quirelle-convert: Cannot write to file \"/dev/full\". No space left on device (the output may be "
                  "incomplete)\n");
        // The device is still a character device afterwards, not replaced by a regular file.
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
        EXPECT_EQ(Leftovers({"a.ppm", "b.pbm"}), std::vector<std::string>());
    }
}

// A link is followed, through chains and relative targets: the document replaces the file at the
// end (or is created there when the link leads nowhere yet), and every link stays a link.
TEST_F(ConvertOutput, LinksAreFollowedAndStayLinks) {
    namespace fs = std::filesystem;
    fs::create_directory(dir_ / "docs");
    const std::vector<uint8_t> expected = Reference("a.ppm --kind pdf");
    const struct {
        std::string link;
        fs::path target;     // what the link holds
        std::string result;  // the file that gets the document
    } cases[] = {
        {"relative.pdf", "docs/real.pdf", "docs/real.pdf"},
        {"absolute.pdf", dir_ / "docs" / "real.pdf", "docs/real.pdf"},
        {"chain.pdf", "docs/hop.pdf", "docs/real.pdf"},  // docs/hop.pdf -> ../relative.pdf -> docs/real.pdf
        {"dangling.pdf", "docs/made.pdf", "docs/made.pdf"},
    };
    test::WriteFileBytes(dir_ / "docs" / "real.pdf", {'o', 'l', 'd'});
    fs::create_symlink("../relative.pdf", dir_ / "docs" / "hop.pdf");
    for (const auto& c : cases) fs::create_symlink(c.target, dir_ / c.link);
    for (const auto& c : cases) {
        const RunResult run = Convert("a.ppm --no-progress -o " + c.link, dir_.Path());
        ASSERT_EQ(run.status, 0) << c.link << ": " << run.output;
        // The link itself is unchanged: it still holds the same target text.
        EXPECT_EQ(fs::read_symlink(dir_ / c.link), c.target) << c.link;
        EXPECT_EQ(test::ReadFileBytes(dir_ / c.result), expected) << c.link;
        // symlink_status does not follow links, so this checks that a regular file, not a new
        // link, sits at the end of the chain.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / c.result))) << c.link;
        // Restores the old bytes so that the next case, which may lead to the same file, has to
        // replace them again.
        test::WriteFileBytes(dir_ / "docs" / "real.pdf", {'o', 'l', 'd'});
    }
    EXPECT_EQ(fs::read_symlink(dir_ / "docs" / "hop.pdf"), "../relative.pdf");
    EXPECT_EQ(Leftovers({"a.ppm", "b.pbm", "docs", "relative.pdf", "absolute.pdf", "chain.pdf", "dangling.pdf"}),
              std::vector<std::string>());
    // docs holds exactly real.pdf, made.pdf and hop.pdf, so no temporary file was left beside the
    // target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "docs"), fs::directory_iterator()), 3);  // real, made, hop
}

// A file that is replaced keeps its permission bits (not set-id bits), its group and, when root
// replaces it, its owner; a new file gets the usual mode from the umask.
TEST_F(ConvertOutput, ReplacedFilesKeepTheirModeNewFilesFollowTheUmask) {
    const bool root = ::geteuid() == 0;
    const struct {
        mode_t before;  // 0: no file yet
        const char* umask;
        mode_t after;
    } cases[] = {
        {0640, "022", 0640}, {0600, "022", 0600}, {0664, "077", 0664},
        {0755, "022", 0755}, {04750, "022", 0750}, {0, "022", 0644}, {0, "027", 0640}, {0, "077", 0600},
    };
    for (const auto& c : cases) {
        const auto out = dir_ / "out.ps";
        std::filesystem::remove(out);
        if (c.before) {
            test::WriteFileBytes(out, {'o', 'l', 'd'});
            ASSERT_EQ(::chmod(out.c_str(), c.before), 0);
            if (root) {
                // Giving away ownership needs root, so the owner and group checks are made only
                // when the test runs as root.
                ASSERT_EQ(::chown(out.c_str(), 4321, 4322), 0);
            }
        }
        // The umask is set in the same shell that starts the program, so it applies only to that
        // run.
        const RunResult run = Shell(std::string("umask ") + c.umask + " && " + kProgram + " a.ppm --no-progress -o out.ps");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(Mode(out), c.after) << std::oct << c.before << " umask " << c.umask;
        EXPECT_EQ(test::ReadFileBytes(out).at(0), '%');
        struct stat info {};
        ASSERT_EQ(::stat(out.c_str(), &info), 0);
        if (c.before && root) {
            EXPECT_EQ(info.st_uid, 4321u);
            EXPECT_EQ(info.st_gid, 4322u);
        } else {
            // Without the root case, the file belongs to the user running the test, whether it was
            // new or replaced.
            EXPECT_EQ(info.st_uid, ::geteuid());
        }
    }
    EXPECT_EQ(Leftovers({"a.ppm", "b.pbm", "out.ps"}), std::vector<std::string>());
}

// An output that is one of the inputs, by its name, through a link, a hard link or a descriptor,
// is bad usage: refused before anything is read or written, naming both.
TEST_F(ConvertOutput, AnInputIsNeverTheOutput) {
    std::filesystem::create_symlink("a.ppm", dir_ / "link.ppm");
    std::filesystem::create_hard_link(dir_ / "a.ppm", dir_ / "hard.ppm");
    // out.pdf is a link to a.ppm, so an output named by a fresh name can still be an input.
    std::filesystem::create_symlink("a.ppm", dir_ / "out.pdf");
    const auto before = test::ReadFileBytes(dir_ / "a.ppm");
    const struct {
        std::string arguments;
        std::string output, input;
    } cases[] = {
        {"a.ppm --kind pdf -o a.ppm", "a.ppm", "a.ppm"},
        {"b.pbm link.ppm --kind ps -o a.ppm", "a.ppm", "link.ppm"},
        {"hard.ppm --kind pdf -o a.ppm", "a.ppm", "hard.ppm"},
        {"b.pbm a.ppm -o out.pdf", "out.pdf", "a.ppm"},
        {"a.ppm --kind pdf -o /dev/fd/9 9>> a.ppm", "/dev/fd/9", "a.ppm"},
        {"--decode link.ppm -o a.ppm", "a.ppm", "link.ppm"},
        {"--decode a.ppm -o a.pnm --alpha hard.ppm", "hard.ppm", "a.ppm"},
    };
    for (const auto& c : cases) {
        const RunResult run = Shell(kProgram + " --no-progress " + c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments << ": " << run.output;
        EXPECT_NE(run.output.find("quirelle-convert: output '" + c.output + "' is the same file as input '" + c.input + "'"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(test::ReadFileBytes(dir_ / "a.ppm"), before) << c.arguments;
        EXPECT_EQ(Leftovers({"a.ppm", "b.pbm", "link.ppm", "hard.ppm", "out.pdf"}), std::vector<std::string>()) << c.arguments;
    }
}

// Runs that write the same OUTPUT at once each leave a whole document: the one renamed into
// place last wins, and no run's temporary file stays behind. The two runs do the same work (their
// documents differ in the title only), so either may finish last.
TEST_F(ConvertOutput, RunsWritingTheSameOutputAtOnceLeaveOneWholeDocument) {
    Picture big = ColourPicture();
    // A large picture makes each run take long enough for the two runs to overlap.
    big.width = 1200, big.height = 900;
    WritePnm(dir_ / "big.ppm", big, 6);
    const std::string inputs = "big.ppm a.ppm big.ppm --kind pdf --title ";
    const std::vector<uint8_t> first = Reference(inputs + "first"), second = Reference(inputs + "second");
    const std::string run = kProgram + " --no-progress -o out.pdf " + inputs;
    for (int round = 0; round < 6; ++round) {
        // Both runs go to the background. The exit value a * 16 + b is 0 only when both exit with
        // 0, and a nonzero value still shows which one failed.
        const RunResult both = Shell(run + "first & one=$!; " + run + "second & two=$!; " +
                                     "wait $one; a=$?; wait $two; b=$?; exit $((a * 16 + b))");
        ASSERT_EQ(both.status, 0) << both.output;
        const auto got = test::ReadFileBytes(dir_ / "out.pdf");
        // The file must equal one of the two reference documents exactly; anything else is a mix
        // of both.
        EXPECT_TRUE(got == first || got == second) << "round " << round << ": a mixture of " << got.size() << " bytes";
        EXPECT_EQ(Leftovers({"a.ppm", "b.pbm", "big.ppm", "out.pdf"}), std::vector<std::string>());
    }
}

TEST_F(ConvertProgram, BadUsageExitsWithTwoAndAHint) {
    WritePnm(dir_ / "a.ppm", ColourPicture(), 6);
    // Each argument set is missing something required, names an unknown paper, coding or option,
    // sets a quality out of range or gives a coding the output kind does not take, so each must be
    // refused as usage.
    for (const std::string& arguments :
         {std::string(""), std::string("a.ppm"), std::string("-o out.pdf"), std::string("a.ppm -o out.txt"),
          std::string("a.ppm -o out.pdf --paper A9"), std::string("a.ppm -o out.pdf -c zip"),
          std::string("a.ppm -o out.ps -c lzw"), std::string("a.ppm -o out.pdf --jpeg-quality 101"),
          std::string("a.ppm -o out.pdf --bogus"), std::string("a.ppm -o"), std::string("--decode a.ppm"),
          std::string("--detect")}) {
        const RunResult run = Convert(arguments, dir_.Path());
        EXPECT_EQ(run.status, 2) << "'" << arguments << "': " << run.output;
        EXPECT_NE(run.output.find("Try 'quirelle-convert --help' for more information."), std::string::npos) << arguments;
    }
    EXPECT_EQ(Leftovers({"a.ppm"}), std::vector<std::string>());
}

TEST_F(ConvertProgram, HelpVersionDetectAndDecode) {
    const RunResult help = Convert("--help", dir_.Path());
    EXPECT_EQ(help.status, 0);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"})
        EXPECT_NE(help.output.find(section), std::string::npos) << section;
    // The readable formats come from the format table: those with a reader, and no others.
    InitializeEngine();
    for (const FormatRow& row : FormatTable()) {
        // A format is listed when its description appears indented by eight spaces and followed by
        // " (".
        const bool listed = help.output.find("        " + std::string(row.Description) + " (") != std::string::npos;
        const auto readable = ReadableFormatRows();
        // The check runs both ways: every readable row is listed and no other row is, with rows
        // matched by address in the table.
        EXPECT_EQ(listed, std::find(readable.begin(), readable.end(), &row) != readable.end()) << row.Description;
    }
    const RunResult version = Convert("--version", dir_.Path());
    EXPECT_EQ(version.output, "quirelle-convert " QUIRELLE_VERSION "\n");

    WritePnm(dir_ / "c.ppm", ColourPicture(), 3);
    WritePnm(dir_ / "b.pbm", BilevelPicture(), 1);
    WriteWbmp(dir_ / "w.wbmp", BilevelPicture());
    test::WriteFileBytes(dir_ / "x.bin", {1, 2, 3});
    const RunResult detect = Convert("--detect c.ppm b.pbm w.wbmp x.bin", dir_.Path());
    EXPECT_EQ(detect.status, 0) << detect.output;
    // Each line gives the file name, a number and the format description, separated by tabs; a
    // file of unknown format gets 0 and "unknown".
    EXPECT_EQ(detect.output,
              "c.ppm\t12\tPortable Pixmap, GrayMap, BitMap\nb.pbm\t12\tPortable Pixmap, GrayMap, BitMap\n"
              "w.wbmp\t16\tWireless Bitmap\nx.bin\t0\tunknown\n");

    // Decoding gives the pixels back: P6 for colour, P4 for 1-bit images.
    ASSERT_EQ(Convert("--decode c.ppm -o c-out.pnm", dir_.Path()).status, 0);
    ASSERT_EQ(Convert("--decode w.wbmp -o w-out.pnm --alpha w-alpha.pgm", dir_.Path()).status, 0);
    const RgbImage colour = test::ReadPnmImage(dir_ / "c-out.pnm");
    const RgbImage bilevel = test::ReadPnmImage(dir_ / "w-out.pnm");
    // The second byte of a PNM header is the form digit, so '6' means P6 and '4' below means P4.
    EXPECT_EQ(test::ReadFileBytes(dir_ / "c-out.pnm").at(1), '6');
    EXPECT_EQ(test::ReadFileBytes(dir_ / "w-out.pnm").at(1), '4');
    // The WBMP has no alpha, so no alpha file is created at all.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "w-alpha.pgm"));  // no alpha plane: no file
    ExpectPage(colour, ColourPicture(), 1, "decoded colour");
    ExpectPage(bilevel, BilevelPicture(), 1, "decoded bilevel");
    // A failed decode exits with 1 and creates no output file.
    const RunResult missing = Convert("--decode none.ppm -o n.pnm", dir_.Path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "n.pnm"));
}

}  // namespace
}  // namespace quirelle
