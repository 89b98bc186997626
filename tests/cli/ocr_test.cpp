// quirelle-convert --ocr, end to end: pages of text the test renders (DejaVu at 300 dpi) as PNG,
// G4 TIFF and JPEG, one fed upside down and one sideways in two columns, become one searchable
// PDF/A document. pdftotext finds the words in order and where they were drawn; the data that
// passes through is unchanged; qpdf and Preflight find the file valid; Ghostscript draws the
// pages as it draws the same document without --ocr. Recognition takes seconds a page, so the
// document is made once and every check shares it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recognise/ocrengine.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"
#include "tests/support/textpages.h"

namespace quirelle {
namespace {

using test::ShellQuote;

const std::string kProgram = QUIRELLE_CONVERT_PATH;
const std::string kValidator = QUIRELLE_SOURCE_DIR "/tools/pdfa-validate.sh";

// The pages, in document order: name, the page as text_pages.py renders it, the file, whether
// its data passes through, and whether it is turned upright.
struct Input {
    const char* name;
    const char* recipe;
    const char* file;
    bool passedThrough;
    bool turned;
};
const Input kInputs[] = {
    {"plain", "plain:plain:png:0", "plain.png", true, false},
    {"fax", "fax:plain:g4:0", "fax.tif", true, false},
    {"photo", "photo:columns:jpg:0", "photo.jpg", true, false},
    {"upside", "upside:plain:jpg:180", "upside.jpg", false, true},
    {"sideways", "sideways:columns:png:90", "sideways.png", false, true},
};
constexpr size_t kPages = std::size(kInputs);

// 1.5 mm in points.
constexpr double kBoxTolerance = 1.5 / 25.4 * 72;

int Convert(const std::filesystem::path& dir, const std::string& arguments, std::string& output) {
    return test::RunCommand(
        "cd " + ShellQuote(dir.string()) + " && timeout 600 " + kProgram + " --no-progress " + arguments + " 2>&1",
        &output);
}

// The document made once: the inputs, the searchable PDF/A one and the same without --ocr and
// --pdfa.
class SearchableDocument {
public:
    static SearchableDocument& Get() {
        static SearchableDocument document;
        return document;
    }
    std::string skip;  // why the tests skip, when they do
    test::ScratchDir dir;
    std::vector<test::TextPageTruth> truth;
    std::string inputs;
    int status = -1, plainStatus = -1;
    std::string output, plainOutput;

private:
    SearchableDocument() {
        for (const char* tool : {"/usr/bin/python3", "qpdf", "gs", "pdftotext"})
            if (!test::HaveProgram(tool)) {
                skip = std::string(tool) + " is missing";
                return;
            }
        if (!OcrMissingLanguages("eng").empty()) {
            skip = "no English recognition data (tesseract-ocr-eng)";
            return;
        }
        std::vector<std::string> recipes;
        for (const Input& input : kInputs) recipes.push_back(input.recipe);
        if (!test::RenderTextPages(dir.Path(), recipes)) {
            skip = "Pillow or the DejaVu fonts are missing";
            return;
        }
        for (const Input& input : kInputs) {
            truth.push_back(test::ReadTextPageTruth(dir / (std::string(input.name) + ".words")));
            inputs += std::string(" ") + input.file;
        }
        setenv("SOURCE_DATE_EPOCH", "1796823902", 1);
        status = Convert(dir.Path(), inputs + " --ocr eng --pdfa -j 2 -o searchable.pdf", output);
        plainStatus = Convert(dir.Path(), inputs + " -j 2 -o plain.pdf", plainOutput);
        unsetenv("SOURCE_DATE_EPOCH");
    }
};

// One test, so that ctest makes the document once: each TEST runs in a process of its own.
TEST(Ocr, SearchableArchivalDocument) {
    SearchableDocument& doc = SearchableDocument::Get();
    if (!doc.skip.empty()) GTEST_SKIP() << doc.skip;
    ASSERT_EQ(doc.status, 0) << doc.output;
    ASSERT_EQ(doc.plainStatus, 0) << doc.plainOutput;
    const auto searchable = doc.dir / "searchable.pdf", plain = doc.dir / "plain.pdf";

    // pdftotext finds the words in order and where they were drawn, on every page.
    const auto pages = test::PdfWords(searchable);
    ASSERT_EQ(pages.size(), kPages);
    for (size_t i = 0; i < kPages; ++i) {
        SCOPED_TRACE(kInputs[i].name);
        // Every page is as wide as the paper (595 points); its height is fitted likewise.
        const test::TextPageTruth& t = doc.truth[i];
        const double scaleX = 595.0 / t.width, scaleY = std::floor(t.height * 595.0 / t.width) / t.height;
        EXPECT_GE(test::WordAccuracy(t.words, pages[i]), 0.97);
        EXPECT_LE(test::LargestBoxError(t.words, pages[i], scaleX, scaleY), kBoxTolerance);
    }

    // Data that passes through is unchanged: the same as without --ocr, the JPEG file's own.
    for (size_t i = 0; i < kPages; ++i) {
        if (!kInputs[i].passedThrough) continue;
        SCOPED_TRACE(kInputs[i].name);
        const std::string object = std::to_string(3 * (i + 1));
        std::string withText, without;
        ASSERT_EQ(
            test::RunCommand("qpdf --show-object=" + object + " --raw-stream-data " + ShellQuote(searchable.string()),
                             &withText),
            0);
        ASSERT_EQ(test::RunCommand("qpdf --show-object=" + object + " --raw-stream-data " + ShellQuote(plain.string()),
                                   &without),
                  0);
        EXPECT_TRUE(withText == without) << "the image data changed";
        if (std::string(kInputs[i].file).ends_with(".jpg")) {
            const auto file = test::ReadFileBytes(doc.dir / kInputs[i].file);
            EXPECT_TRUE(withText == std::string(file.begin(), file.end())) << "the JPEG file's data changed";
        }
    }
    // The pages fed upside down and sideways were turned upright: every page is a landscape
    // image again.
    const auto images = test::PdfImageSizes(searchable);
    ASSERT_EQ(images.size(), kPages);
    for (const std::string& size : images) EXPECT_EQ(size, "2480x1754");

    // qpdf and Preflight find the document valid.
    std::string output;
    EXPECT_EQ(test::RunCommand("qpdf --check " + ShellQuote(searchable.string()), &output), 0) << output;
    std::string why;
    if (test::RunCommand(kValidator + " 2>&1", &why) != 77) {
        EXPECT_EQ(test::RunCommand(kValidator + " " + ShellQuote(searchable.string()), &output), 0) << output;
    } else {
        std::printf("PDF/A validation skipped: %s\n", why.c_str());
    }

    // The pages that were not turned look exactly as they do without --ocr and --pdfa.
    const auto drawn = test::RenderWithGhostscript(searchable, 0, 0, 36);
    const auto drawnPlain = test::RenderWithGhostscript(plain, 0, 0, 36);
    ASSERT_EQ(drawn.size(), kPages);
    ASSERT_EQ(drawnPlain.size(), kPages);
    for (size_t i = 0; i < kPages; ++i) {
        if (!kInputs[i].turned) {
            EXPECT_TRUE(drawn[i].rgb == drawnPlain[i].rgb) << kInputs[i].name;
        }
    }
}

// What a user can get wrong: a language that is not installed, PostScript output, --ocr
// without a language; and language data that cannot be read gives pages without text and a
// warning each, and the document is still written.
TEST(OcrUsage, MistakesAndFailures) {
    test::ScratchDir dir;
    test::WriteFileBytes(dir / "page.pbm", {'P', '4', '\n', '8', ' ', '2', '\n', 0x00, 0xFF});
    struct Case {
        const char* arguments;
        int status;
        const char* says;
    };
    for (const Case& c : {
             Case{"page.pbm --ocr xqz -o out.pdf", 2, "text recognition language 'xqz' is not installed (installed: "},
             Case{"page.pbm --ocr eng+xqz -o out.pdf", 2, "'xqz' is not installed"},
             Case{"page.pbm --ocr eng -o out.ps", 2, "PostScript cannot carry"},
             Case{"page.pbm -o out.pdf --ocr", 2, "option '--ocr' needs a language"},
         }) {
        std::string output;
        EXPECT_EQ(Convert(dir.Path(), c.arguments, output), c.status) << c.arguments << "\n" << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << c.arguments << "\n" << output;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));
    }
    if (!OcrMissingLanguages("eng").empty()) return;
    std::string output;
    ASSERT_EQ(Convert(dir.Path(), "page.pbm --ocr xqz -o out.pdf", output), 2);
    EXPECT_NE(output.find("eng"), std::string::npos) << "the installed languages are listed: " << output;

    // Language data that cannot be read.
    std::filesystem::create_directory(dir / "tessdata");
    test::WriteFileBytes(dir / "tessdata/eng.traineddata", std::vector<uint8_t>(64, 'x'));
    EXPECT_EQ(test::RunCommand("cd " + ShellQuote(dir.Path().string()) + " && TESSDATA_PREFIX=tessdata " + kProgram +
                                   " --no-progress page.pbm page.pbm --ocr eng -o out.pdf 2>&1",
                               &output),
              0)
        << output;
    EXPECT_NE(output.find("page.pbm: warning: text recognition failed: "), std::string::npos) << output;
    EXPECT_NE(output.find("the page has no text layer"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(dir / "out.pdf"));
}

}  // namespace
}  // namespace quirelle
