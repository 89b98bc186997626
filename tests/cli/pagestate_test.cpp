// Pages made one after another: each page is coded from its own image, whatever the inputs
// before it were, whichever worker made it. A gray JPEG file must not turn the colour pages after
// it gray, a progressive one must not make the next pages progressive, and the number of
// workers must not change the document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ShellQuote;

const std::string kProgram = QUIRELLE_CONVERT_PATH;

// Plain pictures of one colour each, so that a page's colour can be read at any of its pixels.
const char* kMakeInputs = R"(
import sys
from PIL import Image
d = sys.argv[1]
size = (200, 150)
Image.new('L', size, 90).save(d + '/gray.jpg', quality=90)
Image.new('RGB', size, (20, 200, 30)).save(d + '/green.png')
Image.new('RGB', size, (20, 30, 200)).save(d + '/blue.bmp')
Image.new('RGB', size, (200, 30, 30)).save(d + '/red.jpg', quality=90)
Image.new('RGB', size, (230, 140, 20)).save(d + '/orange.tif', compression='tiff_lzw')
Image.new('RGB', size, (140, 40, 160)).quantize(4).save(d + '/purple.gif')
Image.new('CMYK', size, (0, 180, 200, 20)).save(d + '/cmyk.jpg', quality=95)
Image.new('1', size, 0).save(d + '/black.png')
Image.new('RGB', size, (60, 120, 220)).save(d + '/progressive.jpg', quality=90, progressive=True)
)";

class PageState : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/python3", "gs", "pdfimages", "qpdf"})
            if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is missing";
        setenv("TMPDIR", dir_.Path().c_str(), 1);
        setenv("SOURCE_DATE_EPOCH", "1796823902", 1);
        test::WriteFileBytes(dir_ / "make.py",
                             std::vector<uint8_t>(kMakeInputs, kMakeInputs + std::strlen(kMakeInputs)));
        ASSERT_EQ(test::RunCommand("/usr/bin/python3 " + ShellQuote((dir_ / "make.py").string()) + " " +
                                   ShellQuote(dir_.Path().string())),
                  0);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("SOURCE_DATE_EPOCH");
    }
    int Convert(const std::string& arguments, std::string* output = nullptr) {
        return test::RunCommand(
            "cd " + ShellQuote(dir_.Path().string()) + " && " + kProgram + " --no-progress " + arguments + " 2>&1",
            output);
    }
    // The colour of an input as the engine loads it (all its pixels have it).
    std::vector<int> InputColour(const std::string& input) {
        std::string out;
        EXPECT_EQ(Convert("--decode " + input + " -o decoded.ppm", &out), 0) << out;
        const test::RgbImage image = test::ReadPnmImage(dir_ / "decoded.ppm");
        if (image.width == 0) return {};
        const uint8_t* p = image.At(image.width / 2, image.height / 2);
        return {p[0], p[1], p[2]};
    }
    // Each page's colour space as the document declares it: "gray", "rgb" or "bilevel".
    std::vector<std::string> PageColours(const std::string& document) {
        if (document.ends_with(".pdf")) return test::PdfImageColors(dir_ / document);
        const std::vector<uint8_t> bytes = test::ReadFileBytes(dir_ / document);
        const std::string ps(bytes.begin(), bytes.end());
        std::vector<std::string> colours;
        for (size_t at = ps.find("%%Page: "); at != std::string::npos;) {
            const size_t next = ps.find("%%Page: ", at + 1);
            const std::string page = ps.substr(at, next == std::string::npos ? std::string::npos : next - at);
            colours.push_back(page.find("\nfalse 1\r") != std::string::npos      ? "gray"
                              : page.find("\nfalse 3\r") != std::string::npos    ? "rgb"
                              : page.find("CCITTFaxDecode") != std::string::npos ? "bilevel"
                                                                                 : "?");
            at = next;
        }
        return colours;
    }
    // Every page drawn by Ghostscript: the colour in the middle of the picture, which fills the
    // width of the A4 page at its top.
    std::vector<std::vector<int>> PagePixels(const std::string& document) {
        std::vector<std::vector<int>> pixels;
        for (const test::RgbImage& page : test::RenderWithGhostscript(dir_ / document, 595, 842, 18)) {
            const uint8_t* p = page.At(page.width / 2, 55);
            pixels.push_back({p[0], p[1], p[2]});
        }
        return pixels;
    }
    // The JPEG data of page n of a PDF: baseline (SOF0) or progressive (SOF2).
    std::string JpegProcess(const std::string& pdf, int page) {
        const auto raw = dir_ / "raw.bin";
        test::RunCommand("qpdf --show-object=" + std::to_string(3 * page) + " --raw-stream-data " +
                         ShellQuote((dir_ / pdf).string()) + " > " + ShellQuote(raw.string()));
        const std::vector<uint8_t> data = test::ReadFileBytes(raw);
        for (size_t i = 2; i + 1 < data.size(); ++i) {
            if (data[i] != 0xFF) continue;
            if (data[i + 1] == 0xC0) return "baseline";
            if (data[i + 1] == 0xC2) return "progressive";
        }
        return "none";
    }
    test::ScratchDir dir_;
};

TEST_F(PageState, EachPageIsCodedFromItsOwnImage) {
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> colours;  // each page's colour space, with -c jpeg
    };
    const Case cases[] = {
        {{"gray.jpg", "green.png"}, {"gray", "rgb"}},
        {{"gray.jpg", "blue.bmp"}, {"gray", "rgb"}},
        {{"gray.jpg", "orange.tif"}, {"gray", "rgb"}},
        {{"gray.jpg", "purple.gif"}, {"gray", "rgb"}},
        {{"cmyk.jpg", "gray.jpg", "red.jpg"}, {"rgb", "gray", "rgb"}},
        {{"black.png", "green.png"}, {"bilevel", "rgb"}},
        {{"gray.jpg", "green.png", "blue.bmp", "red.jpg", "gray.jpg", "green.png"},
         {"gray", "rgb", "rgb", "rgb", "gray", "rgb"}},
    };
    for (const Case& c : cases) {
        std::string inputs;
        std::vector<std::vector<int>> expected;
        for (const std::string& input : c.inputs) {
            inputs += input + " ";
            expected.push_back(InputColour(input));
        }
        for (const char* kind : {"pdf", "ps"}) {
            for (const char* jobs : {"1", "4"}) {
                SCOPED_TRACE(inputs + "into " + kind + " with -j " + jobs);
                const std::string document = std::string("out.") + kind;
                std::string out;
                ASSERT_EQ(Convert("-c jpeg -j " + std::string(jobs) + " " + inputs + "-o " + document, &out), 0) << out;
                EXPECT_EQ(PageColours(document), c.colours);
                const std::vector<std::vector<int>> pixels = PagePixels(document);
                ASSERT_EQ(pixels.size(), expected.size());
                for (size_t page = 0; page < pixels.size(); ++page) {
                    ASSERT_EQ(expected[page].size(), 3u);
                    for (int channel = 0; channel < 3; ++channel)
                        EXPECT_NEAR(pixels[page][channel], expected[page][channel], 8) << "page " << page + 1;
                }
            }
        }
    }
}

TEST_F(PageState, AProgressiveInputLeavesTheNextPagesBaseline) {
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::string out;
        ASSERT_EQ(Convert("-c jpeg -j " + std::string(jobs) + " progressive.jpg green.png red.jpg -o out.pdf", &out), 0)
            << out;
        // The progressive file's own page keeps its process; the pages after it do not take it.
        EXPECT_EQ(JpegProcess("out.pdf", 1), "progressive");
        EXPECT_EQ(JpegProcess("out.pdf", 2), "baseline");
        EXPECT_EQ(JpegProcess("out.pdf", 3), "baseline");
    }
}

TEST_F(PageState, TheNumberOfWorkersDoesNotChangeTheDocument) {
    const std::string inputs =
        "gray.jpg progressive.jpg green.png cmyk.jpg black.png purple.gif blue.bmp orange.tif red.jpg gray.jpg "
        "green.png";
    const std::pair<const char*, std::vector<const char*>> kinds[] = {
        {"pdf", {"auto", "rle", "g3", "g4", "jpeg", "none", "lzw", "flate"}},
        {"ps", {"auto", "rle", "g3", "g4", "jpeg"}},
    };
    for (const auto& [kind, codings] : kinds) {
        for (const char* coding : codings) {
            SCOPED_TRACE(std::string(kind) + " " + coding);
            std::string out;
            const std::string one = std::string("one.") + kind, four = std::string("four.") + kind;
            ASSERT_EQ(Convert("-c " + std::string(coding) + " -j 1 " + inputs + " -o " + one, &out), 0) << out;
            ASSERT_EQ(Convert("-c " + std::string(coding) + " -j 4 " + inputs + " -o " + four, &out), 0) << out;
            EXPECT_EQ(test::ReadFileBytes(dir_ / one), test::ReadFileBytes(dir_ / four));
        }
    }
}

}  // namespace
}  // namespace quirelle
