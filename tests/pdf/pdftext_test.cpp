// The invisible text layer, from words made by hand: poppler (and MuPDF) find every word, in any script,
// where its box is on the page, also on a line that runs down the page; the font is one valid
// TrueType program embedded once; the layer changes no pixel of the page; PDF/A documents with
// it pass Preflight (in pdfa_preflight_test); documents without words are unchanged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "image/ieutils.h"
#include "output/pdf/iepdfpages.h"
#include "output/pdf/iepdftext.h"
#include "params/iecodings.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "tests/support/pages.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"
#include "tests/support/textpages.h"

namespace quirelle {
namespace {

using test::ShellQuote;

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b.at(at)} << 24) | (uint32_t{b.at(at + 1)} << 16) | (uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

// The font program as a parser reads it: its table directory, checksums and the numbers that
// the PDF font dictionaries must agree with.
TEST(GlyphLessFont, IsAWellFormedTrueTypeProgram) {
    const std::vector<uint8_t> font = GlyphLessFontProgram();
    EXPECT_EQ(font, GlyphLessFontProgram());
    ASSERT_GE(font.size(), 12u);
    EXPECT_EQ(Be32(font, 0), 0x00010000u);
    const uint16_t count = Be16(font, 4);
    EXPECT_EQ(count, 10);
    std::map<std::string, std::pair<uint32_t, uint32_t>> tables;  // offset, length
    std::string previous;
    uint32_t sum = 0;
    for (size_t i = 0; i < font.size(); i += 4) sum += Be32(font, i);
    EXPECT_EQ(font.size() % 4, 0u);
    EXPECT_EQ(sum, 0xB1B0AFBAu);  // what head's checkSumAdjustment is for
    for (uint16_t t = 0; t < count; ++t) {
        const size_t entry = 12 + 16u * t;
        const std::string tag(font.begin() + entry, font.begin() + entry + 4);
        EXPECT_LT(previous, tag);  // sorted
        previous = tag;
        const uint32_t checksum = Be32(font, entry + 4), offset = Be32(font, entry + 8),
                       length = Be32(font, entry + 12);
        EXPECT_EQ(offset % 4, 0u) << tag;
        ASSERT_LE(offset + length, font.size()) << tag;
        uint32_t tableSum = 0;
        for (uint32_t k = 0; k < length; k += 4) {
            uint32_t word = 0;
            for (uint32_t j = 0; j < 4; ++j) word = (word << 8) | (k + j < length ? font[offset + k + j] : 0);
            if (tag == "head" && k == 8) word = 0;  // checkSumAdjustment counts as 0
            tableSum += word;
        }
        EXPECT_EQ(checksum, tableSum) << tag;
        tables[tag] = {offset, length};
    }
    for (const char* tag : {"OS/2", "cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "post"})
        EXPECT_TRUE(tables.count(tag)) << tag;
    const uint32_t head = tables["head"].first, maxp = tables["maxp"].first, hmtx = tables["hmtx"].first,
                   loca = tables["loca"].first, hhea = tables["hhea"].first;
    EXPECT_EQ(Be32(font, head + 12), 0x5F0F3CF5u);
    EXPECT_EQ(Be16(font, head + 18), 1000);  // units per em: widths are the PDF's thousandths
    EXPECT_EQ(Be16(font, maxp + 4), 2);      // .notdef and the one empty glyph
    EXPECT_EQ(Be16(font, hhea + 34), 2);     // both with their own advance
    EXPECT_EQ(Be16(font, hmtx), kGlyphLessAdvance);
    EXPECT_EQ(Be16(font, hmtx + 4), kGlyphLessAdvance);  // glyph 1: the /DW of the CID font
    // .notdef is the box; glyph 1 a square of one unit at the origin, which shows nothing.
    const uint32_t glyf = tables["glyf"].first;
    const uint32_t glyph1 = glyf + 2u * Be16(font, loca + 2);
    EXPECT_GT(Be16(font, loca + 2), 0);
    EXPECT_EQ(Be16(font, glyph1), 1);                                                      // one contour
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Be16(font, glyph1 + 2 + 2 * i), i < 2 ? 0 : 1);  // its box: 0 0 1 1
}

TEST(PdfContentNumber, FixedNotationWithoutTrailingZeros) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    for (const Case& c :
         {Case{12.5, 1, "12.5"}, Case{3, 2, "3"}, Case{-0.04, 1, "0"}, Case{0.000012346, 8, "0.00001235"},
          Case{1234567.26, 1, "1234567.3"}, Case{-7.126, 2, "-7.13"}, Case{100, 1, "100"}})
        EXPECT_EQ(PdfContentNumber(c.value, c.decimals), c.text) << c.value;
    EXPECT_THROW(PdfContentNumber(std::nan(""), 1), EIEException);
}

// A 1240 x 1754 page (A4 at 150 dpi) with words placed by hand: upright lines in several
// scripts, and a line that runs down the page.
constexpr int32_t kWidth = 1240, kHeight = 1754;

OcrWord Word(const char* text, float left, float top, float right, float bottom) {
    return OcrWord{text, left, top, right, bottom, 95};
}

PageText HandMadeText() {
    PageText text;
    text.ImageWidth = kWidth;
    text.ImageHeight = kHeight;
    OcrLine latin;
    latin.BaselineX1 = 100, latin.BaselineY1 = 200, latin.BaselineX2 = 900, latin.BaselineY2 = 200;
    latin.FontSize = 40, latin.Descent = 8;
    latin.Words = {Word("Searchable", 100, 170, 330, 208), Word("Grüße,", 350, 170, 480, 200),
                   Word("(x)&<y>", 500, 170, 640, 208)};
    OcrLine scripts;
    scripts.BaselineX1 = 100, scripts.BaselineY1 = 400, scripts.BaselineX2 = 900, scripts.BaselineY2 = 400;
    scripts.FontSize = 40, scripts.Descent = 8;
    scripts.Words = {Word("Привет", 100, 370, 300, 400), Word("日本語", 330, 365, 470, 405),
                     Word("ǅemal", 500, 368, 700, 400)};
    // Written downwards: a column of text turned a quarter turn clockwise.
    OcrLine down;
    down.BaselineX1 = 1000, down.BaselineY1 = 600, down.BaselineX2 = 1000, down.BaselineY2 = 1400;
    down.FontSize = 40, down.Descent = 8;
    down.Words = {Word("sideways", 1000, 600, 1032, 800), Word("words", 1000, 830, 1032, 960)};
    text.Lines = {latin, scripts, down};
    return text;
}

std::unique_ptr<TIEBitmap> GrayPage() {
    auto page = std::make_unique<TIEBitmap>(kWidth, ie1g, kHeight);
    for (int32_t y = 0; y < kHeight; ++y)
        std::memset(page->RowAddress(y), (y / 50) % 2 ? 0xFF : 0xF0, (kWidth + 7) / 8);
    return page;
}

// Writes a document of three pages: the hand-made words, a page without words, the words again.
std::filesystem::path WriteDocument(const std::filesystem::path& path, const PageText& words,
                                    PdfConformance conformance) {
    auto state = PdfOpenDocument(conformance);
    TIOParamsVals params;
    params.PdfImageCoding = CodingCode(PdfCoding::CcittG4);
    ProgressRecord progress;
    for (int page = 0; page < 3; ++page) {
        auto image = GrayPage();
        PdfAppendPageImage(*state, PdfEncodePageImage(*image, params, progress), 595, 842,
                           page == 1 ? PageText{} : words);
    }
    TIEWideFileStream out(path, OpenCreate);
    PdfDocumentInfo info;
    info.Created = info.Modified = test::FixedDocumentDate();
    PdfCloseDocument(state, out, info);
    return path;
}

std::string FileText(const std::filesystem::path& path) {
    const auto bytes = test::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class TextLayer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveProgram("pdftotext") || !test::HaveProgram("qpdf"))
            GTEST_SKIP() << "poppler-utils or qpdf missing";
    }
    test::ScratchDir dir;
};

TEST_F(TextLayer, PopplerFindsEveryWordWhereItsBoxIs) {
    const PageText text = HandMadeText();
    const auto pdf = WriteDocument(dir / "words.pdf", text, PdfConformance::Plain);
    std::string output;
    EXPECT_EQ(test::RunCommand("qpdf --check " + ShellQuote(pdf.string()), &output), 0) << output;
    const auto pages = test::PdfWords(pdf);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(pages[1].empty());
    const double scale = 595.0 / kWidth;  // the page is 595 x 842, the image fills its width
    for (size_t p : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(p);
        std::map<std::string, test::PlacedWord> found;
        for (const auto& w : pages[p]) found[w.text] = w;
        for (const OcrLine& line : text.Lines)
            for (const OcrWord& word : line.Words) {
                SCOPED_TRACE(word.Text);
                ASSERT_TRUE(found.count(word.Text));
                const test::PlacedWord& w = found[word.Text];
                const bool down = line.BaselineY2 != line.BaselineY1;
                // Along the line the word fills its box; across it, the font's ascent and descent
                // around the baseline (0.8 and 0.2 of the size).
                if (down) {
                    EXPECT_NEAR(w.top, word.Top * scale, 0.5);
                    EXPECT_NEAR(w.bottom, word.Bottom * scale, 0.5);
                    EXPECT_NEAR(w.left, (line.BaselineX1 - 0.2 * line.FontSize) * scale, 0.5);
                    EXPECT_NEAR(w.right, (line.BaselineX1 + 0.8 * line.FontSize) * scale, 0.5);
                } else {
                    EXPECT_NEAR(w.left, word.Left * scale, 0.5);
                    EXPECT_NEAR(w.right, word.Right * scale, 0.5);
                    EXPECT_NEAR(w.top, (line.BaselineY1 - 0.8 * line.FontSize) * scale, 0.5);
                    EXPECT_NEAR(w.bottom, (line.BaselineY1 + 0.2 * line.FontSize) * scale, 0.5);
                }
            }
    }
    // The plain text reads as written, spaces between the words of a line.
    EXPECT_EQ(test::RunCommand("pdftotext -f 1 -l 1 -raw " + ShellQuote(pdf.string()) + " -", &output), 0);
    EXPECT_NE(output.find("Searchable Grüße, (x)&<y>"), std::string::npos) << output;
    EXPECT_NE(output.find("Привет 日本語 ǅemal"), std::string::npos) << output;
    EXPECT_NE(output.find("sideways"), std::string::npos) << output;  // poppler puts turned words
    EXPECT_NE(output.find("words"), std::string::npos) << output;     // on lines of their own

    // MuPDF's extraction, which viewers built on it use, finds them too.
    if (!test::HaveProgram("mutool")) return;
    ASSERT_EQ(test::RunCommand("mutool draw -q -F txt -o " + ShellQuote((dir / "mupdf.txt").string()) + " " +
                               ShellQuote(pdf.string()) + " 1 2>/dev/null"),
              0);
    const auto extracted = test::ReadFileBytes(dir / "mupdf.txt");
    output.assign(extracted.begin(), extracted.end());
    for (const char* words : {"Searchable Grüße, (x)&<y>", "Привет 日本語 ǅemal", "sideways"})
        EXPECT_NE(output.find(words), std::string::npos) << words << " in:\n" << output;
}

// A page turned a quarter clockwise (as the wizard's page strip turns it) draws its text layer
// through the same turned matrix: every word lies where the turned image shows it.
TEST_F(TextLayer, ATurnedPageKeepsItsWordsOverTheImage) {
    const PageText text = HandMadeText();
    auto state = PdfOpenDocument();
    TIOParamsVals params;
    params.PdfImageCoding = CodingCode(PdfCoding::CcittG4);
    ProgressRecord progress;
    auto image = GrayPage();
    PdfAppendPageImage(*state, PdfEncodePageImage(*image, params, progress), 595, 842, text, 1);
    const auto pdf = dir / "turned.pdf";
    {
        TIEWideFileStream out(pdf, OpenCreate);
        PdfDocumentInfo info;
        info.Created = info.Modified = test::FixedDocumentDate();
        PdfCloseDocument(state, out, info);
    }
    const auto pages = test::PdfWords(pdf);
    ASSERT_EQ(pages.size(), 1u);
    std::map<std::string, test::PlacedWord> found;
    for (const auto& w : pages[0]) found[w.text] = w;
    // The turned image (kHeight wide, kWidth tall) fills the paper's width.
    const double scale = 595.0 / kHeight, sw = 595;
    for (const OcrLine& line : text.Lines)
        for (const OcrWord& word : line.Words) {
            SCOPED_TRACE(word.Text);
            ASSERT_TRUE(found.count(word.Text));
            const test::PlacedWord& w = found[word.Text];
            // A quarter turn clockwise: the image's left edge is the page's top, its bottom edge
            // the page's left.
            const double left = sw - word.Bottom * scale, right = sw - word.Top * scale;
            const double top = word.Left * scale, bottom = word.Right * scale;
            const double cx = (w.left + w.right) / 2, cy = (w.top + w.bottom) / 2;
            EXPECT_GT(cx, left - 4);
            EXPECT_LT(cx, right + 4);
            EXPECT_GT(cy, top - 4);
            EXPECT_LT(cy, bottom + 4);
        }
}

TEST_F(TextLayer, FontIsEmbeddedOnceAndTheLayerIsDrawnInvisibly) {
    const auto pdf = WriteDocument(dir / "words.pdf", HandMadeText(), PdfConformance::Plain);
    const std::string file = FileText(pdf);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = file.find(what); at != std::string::npos; at = file.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("/FontFile2 "), 1u);
    EXPECT_EQ(count("/Subtype /Type0"), 1u);
    EXPECT_EQ(count("/Encoding /Identity-H"), 1u);
    EXPECT_EQ(count("/CIDToGIDMap "), 1u);
    EXPECT_EQ(count("/ToUnicode "), 1u);
    EXPECT_EQ(count("/DW 500"), 1u);
    EXPECT_EQ(count("/Font << /Ft "), 1u);  // in the resources every page shares

    // The pages' content, decoded: every line in its own BT ... ET in render mode 3.
    std::string qdf;
    ASSERT_EQ(test::RunCommand("qpdf --qdf --object-streams=disable " + ShellQuote(pdf.string()) + " -", &qdf), 0);
    size_t bt = 0, tr = 0;
    for (size_t at = qdf.find("BT\n"); at != std::string::npos; at = qdf.find("BT\n", at + 1)) {
        ++bt;
        if (qdf.compare(at + 3, 5, "3 Tr\n") == 0) ++tr;
    }
    EXPECT_EQ(bt, 6u);  // three lines on each of two pages
    EXPECT_EQ(tr, bt);
    EXPECT_NE(qdf.find("/lm2 Do\nQ\n"), std::string::npos);  // the page without words as before
}

TEST_F(TextLayer, ThePageLooksExactlyAsWithoutIt) {
    const auto with = WriteDocument(dir / "with.pdf", HandMadeText(), PdfConformance::Plain);
    const auto without = WriteDocument(dir / "without.pdf", PageText{}, PdfConformance::Plain);
    const std::string plain = FileText(without);
    EXPECT_EQ(plain.find("/Font"), std::string::npos);
    EXPECT_EQ(plain.find("FlateDecode"), std::string::npos);
    const auto a = test::RenderWithGhostscript(with, 0, 0, 50);
    const auto b = test::RenderWithGhostscript(without, 0, 0, 50);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(a[i].rgb == b[i].rgb) << "page " << i + 1;
    const auto c = test::RenderWithPoppler(with, 50);
    const auto d = test::RenderWithPoppler(without, 50);
    ASSERT_EQ(c.size(), 3u);
    ASSERT_EQ(d.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(c[i].rgb == d[i].rgb) << "page " << i + 1;
}

// PDF/A-1b with the text layer: the font meets PDF/A's rules (embedded, widths as its program's,
// no .notdef, ToUnicode), as Preflight proves.
TEST_F(TextLayer, ArchivalDocumentPassesPreflight) {
    const std::string validator = (test::SourceDir() / "tools/pdfa-validate.sh").string();
    if (test::RunCommand(ShellQuote(validator) + " 2>/dev/null") == 77)
        GTEST_SKIP() << "Java or PDFBox Preflight is missing";
    const auto pdf = WriteDocument(dir / "archival.pdf", HandMadeText(), PdfConformance::PdfA1b);
    std::string output;
    EXPECT_EQ(test::RunCommand(ShellQuote(validator) + ' ' + ShellQuote(pdf.string()), &output), 0) << output;
    EXPECT_EQ(test::RunCommand("qpdf --check " + ShellQuote(pdf.string()), &output), 0) << output;
}

// The words follow the image when it is drawn elsewhere: scaled to a smaller image than the
// words were found in, and through any matrix.
TEST(TextLayerOperators, FollowTheImageMatrix) {
    PageText text;
    text.ImageWidth = 200, text.ImageHeight = 100;
    OcrLine line;
    line.BaselineX1 = 20, line.BaselineY1 = 60, line.BaselineX2 = 180, line.BaselineY2 = 60;
    line.FontSize = 20;
    line.Words = {Word("ab", 20, 45, 60, 60), Word("cd", 100, 45, 180, 60)};
    text.Lines = {line};
    const std::string ops = PdfTextLayerOperators(text, PdfMatrix{100, 0, 0, 50, 10, 700});
    EXPECT_EQ(ops,
              "q\n0.5 0 0 0.5 10 700 cm\n"
              "BT\n3 Tr\n/Ft 20 Tf\n1 0 0 1 20 40 Tm\n"
              "0 0 Td 200 Tz <006100620020> Tj\n"  // 40 pixels for two half-em glyphs of 20
              "80 0 Td 400 Tz <00630064> Tj\n"
              "ET\nQ");
    EXPECT_EQ(PdfTextLayerOperators(PageText{}, PdfMatrix{}), "");
}

}  // namespace
}  // namespace quirelle
