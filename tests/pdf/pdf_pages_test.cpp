/*
 * Tests the PDF writer at two levels. Directly, PdfOpenDocument makes a state, and
 * PdfAppendImagePage grows it by an image, a content stream and a page object for each page.
 * PdfCloseDocument writes the catalog, page tree, Info dictionary and cross-reference table and
 * sets the state to null. These tests compare exact bytes and object numbers and check that
 * refused pages add nothing. Through TImageIO, whole files are checked with qpdf and read back or
 * rendered with pdfinfo, Ghostscript and poppler where these programs are installed. The temporary
 * files holding each page's image must all be gone afterwards.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/jpegfilt.h"
#include "image/ieutils.h"
#include "io/imageio.h"
#include "output/pdf/iepdfpages.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/iesystem.h"
#include "tests/support/pages.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::DrawBlocks;
using test::ExpectJpegPagePlacedTopLeft;
using test::ExpectPagePlacedTopLeft;
using test::RgbImage;
using test::ScratchDir;

std::string Text(const TMemoryStream& m) { return std::string(m.Bytes().begin(), m.Bytes().end()); }

// A one-page document, as PdfWriteSinglePage makes it, with the fixed creation date.
std::string SinglePage(TIEBitmap& page, TIOParamsVals& params) {
    // The document date is fixed, so the output bytes repeat from run to run.
    TMemoryStream out;
    ProgressRecord progress;
    auto state = PdfOpenDocument();
    PdfAppendImagePage(*state, page, params, progress);
    PdfCloseDocument(state, out, params, test::FixedDocumentDate());
    return Text(out);
}

// A 16 x 2 one-bit page with row 0 all 0xFF and row 1 all 0x00, written uncompressed, so the image
// stream is exactly those 4 bytes.
TEST(PdfPages, SixteenByTwoExampleByteForByte) {
    TIOParamsVals params;
    params.PdfImageCoding = 0;
    TIEBitmap page(16, ie1g, 2);
    std::memset(page.RowAddress(0), 0xFF, 2);
    std::memset(page.RowAddress(1), 0x00, 2);
    // The first object starts at 15: "%PDF-1.4\n" is 9 bytes and the binary comment line is 6. The
    // page fits as 595 × 2 / 16 = 74.375, so the image is drawn 595 x 74 at y = 842 - 74 = 768,
    // which is the top of the page. /Length 31 counts "q\n" (2), the cm line (20), "/lm1 Do\n" (8)
    // and "Q" (1); the line end before endstream is not counted.
    const std::string expected = std::string("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n") +
        "1 0 obj\n<< /Type /Catalog\n/Pages 6 0 R\n>>\nendobj\n"
        "2 0 obj\n<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n>>\n>>\nendobj\n"
        "3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length 4\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n"
        "/Width 16\n/Height 2\n>>\nstream\n\xFF\xFF" + std::string(2, '\0') + "\nendstream\nendobj\n"
        "4 0 obj\n<< /Length 31\n>>\nstream\nq\n595 0 0 74 0 768 cm\n/lm1 Do\nQ\nendstream\nendobj\n"
        "5 0 obj\n<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n/Parent 6 0 R\n>>\nendobj\n"
        "6 0 obj\n<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>\nendobj\n"
        "7 0 obj\n<< /CreationDate (D:20261209134502)\n>>\nendobj\n"
        "xref\n0 8\n0000000000 65535 f \n0000000015 00000 n \n0000000064 00000 n \n0000000136 00000 n \n"
        "0000000284 00000 n \n0000000365 00000 n \n0000000470 00000 n \n0000000528 00000 n \n"
        "trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n582\n%%EOF\n";
    const std::string got = SinglePage(page, params);
    EXPECT_EQ(got.size(), 817u);
    EXPECT_EQ(got, expected);
    // Writing a page also records its bit depth and channel count in the parameters.
    EXPECT_EQ(params.ChannelBits, 1);
    EXPECT_EQ(params.ChannelCount, 1);
}

TEST(PdfPages, ImageDictionaryByCodingAndDepth) {
    struct Case {
        PixelFormatCode format;
        uint8_t coding;
        const char* filterEntries;  // the text between /Length ... and /ColorSpace
        const char* colorSpace;
    };
    // A template for the CCITT entries of a 20 x 3 page; %K is replaced by the K value of each
    // coding.
    const std::string ccitt =
        "/Filter /CCITTFaxDecode\n/DecodeParms << /K %K\n/BlackIs1 true\n/Columns 20\n/Rows 3\n/EndOfLine false\n"
        "/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>\n";
    auto withK = [&](const char* k) {
        std::string s = ccitt;
        s.replace(s.find("%K"), 2, k);
        return s;
    };
    // Coding 2 needs K -1 and codings 3 and 4 need K 1 on one-bit pages.
    const std::string g4 = withK("-1"), g3 = withK("1");
    // Run-length and CCITT filters apply only to one-bit pages; on 24-bit pages codings 1 to 3 are
    // stored without a filter. LZW (5) applies to both, and unknown codings such as 9 and 200 give
    // no filter.
    const std::vector<Case> cases = {
        {ie1g, 0, "", "DeviceGray"},
        {ie1g, 1, "/Filter [/RunLengthDecode ]\n", "DeviceGray"},
        {ie1g, 2, g4.c_str(), "DeviceGray"},
        {ie1g, 3, g3.c_str(), "DeviceGray"},
        {ie1g, 4, g3.c_str(), "DeviceGray"},
        {ie1g, 5, "/Filter /LZWDecode\n", "DeviceGray"},
        {ie1g, 9, "", "DeviceGray"},  // no such coding: written without compression
        {ie24RGB, 0, "", "DeviceRGB"},
        {ie24RGB, 1, "", "DeviceRGB"},
        {ie24RGB, 2, "", "DeviceRGB"},
        {ie24RGB, 3, "", "DeviceRGB"},
        {ie24RGB, 5, "/Filter /LZWDecode\n", "DeviceRGB"},
        {ie24RGB, 200, "", "DeviceRGB"},
    };
    for (const Case& c : cases) {
        TIOParamsVals params;
        params.PdfImageCoding = c.coding;
        TIEBitmap page(20, c.format, 3);
        page.Fill(0);
        const std::string pdf = SinglePage(page, params);
        const std::string head = "3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length ";
        const size_t start = pdf.find(head);
        ASSERT_NE(start, std::string::npos) << int(c.coding);
        // The /Length value changes with the coding, so the comparison starts on the line after
        // it.
        const size_t afterLength = pdf.find('\n', start + head.size()) + 1;
        const std::string expected = std::string(c.filterEntries) + "/ColorSpace /" + c.colorSpace + "\n/BitsPerComponent " +
                                     (c.format == ie1g ? "1" : "8") + "\n/Width 20\n/Height 3\n>>\nstream\n";
        EXPECT_EQ(pdf.substr(afterLength, expected.size()), expected)
            << PixelFormatName(c.format) << " coding " << int(c.coding);
        if (c.format == ie1g && c.coding == 4) {
            // A one-bit page cannot take coding 4, so the writer changes the caller's setting to
            // 3.
            EXPECT_EQ(params.PdfImageCoding, 3);  // the change stays
        }
    }
}

// Page a is 100 x 50 on A4: 595 × 50 / 100 = 297.5 gives 297, placed at 842 - 297 = 545. The media
// size is changed before page b, so b's 8 x 8 image fills 612 x 612 at 792 - 612 = 180, while page
// a keeps its 595 x 842 box.
TEST(PdfPages, ContentPlacesTheImageTopLeftAndObjectsAreNumberedPerPage) {
    TIOParamsVals params;
    params.PdfImageCoding = 2;
    TIEBitmap a(100, ie1g, 50), b(8, ie24RGB, 8);
    a.Fill(255), b.Fill(0);
    TMemoryStream out;
    ProgressRecord progress;
    auto state = PdfOpenDocument();
    PdfAppendImagePage(*state, a, params, progress);
    params.PdfMediaWidth = 612;
    params.PdfMediaHeight = 792;
    PdfAppendImagePage(*state, b, params, progress);
    PdfCloseDocument(state, out, params, test::FixedDocumentDate());
    // Closing takes the state, leaving the caller's pointer null.
    EXPECT_EQ(state, nullptr);
    const std::string pdf = Text(out);
    // Objects go three to a page: image, content and page. They are 3 to 5 and 6 to 8 here, then
    // the page tree is 9 and Info is 10. Both pages share resources object 2.
    EXPECT_NE(pdf.find("4 0 obj\n<< /Length 32\n>>\nstream\nq\n595 0 0 297 0 545 cm\n/lm1 Do\nQ\nendstream"), std::string::npos);
    EXPECT_NE(pdf.find("7 0 obj\n<< /Length"), std::string::npos);
    EXPECT_NE(pdf.find("q\n612 0 0 612 0 180 cm\n/lm2 Do\nQ"), std::string::npos);
    EXPECT_NE(pdf.find("/XObject << /lm1 3 0 R\n/lm2 6 0 R\n>>"), std::string::npos);
    EXPECT_NE(pdf.find("5 0 obj\n<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n/Parent 9 0 R"),
              std::string::npos);
    EXPECT_NE(pdf.find("8 0 obj\n<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 612 792 ]\n/Contents 7 0 R\n/Parent 9 0 R"),
              std::string::npos);
    EXPECT_NE(pdf.find("9 0 obj\n<< /Type /Pages\n/Kids [5 0 R 8 0 R ]\n/Count 2\n>>"), std::string::npos);
    EXPECT_NE(pdf.find("trailer\n<< /Size 11\n/Root 1 0 R\n/Info 10 0 R\n>>"), std::string::npos);
}

TEST(PdfPages, InfoDictionaryHoldsTheFieldsThatAreSet) {
    TIOParamsVals params;
    params.PdfInfoTitle = "A (title)";
    params.PdfInfoProducer = "Quirelle";
    TMemoryStream out;
    auto state = PdfOpenDocument();
    PdfCloseDocument(state, out, params, test::FixedDocumentDate());
    const std::string pdf = Text(out);
    // Only the fields that were set appear, each before the date. Parentheses in the text are
    // escaped with a backslash.
    EXPECT_NE(pdf.find("<< /Title (A \\(title\\))\n/Producer (Quirelle)\n/CreationDate (D:20261209134502)\n>>"),
              std::string::npos);
    // An empty document: catalog, resources, pages tree, Info.
    EXPECT_NE(pdf.find("/XObject << >>"), std::string::npos);
    // With no pages the tree has no kids, so Info is object 4 and /Size is 5.
    EXPECT_NE(pdf.find("3 0 obj\n<< /Type /Pages\n/Kids []\n/Count 0\n>>"), std::string::npos);
    EXPECT_NE(pdf.find("<< /Size 5\n/Root 1 0 R\n/Info 4 0 R"), std::string::npos);
}

TEST(PdfPages, InfoTextOutsideAsciiIsUtf16WithAByteOrderMark) {
    TIOParamsVals params;
    params.PdfInfoTitle = "Test \xC3\xBC \xE2\x82\xAC";
    params.PdfInfoAuthor = "Plain";
    params.PdfInfoKeywords = "bad \xFF";  // ill-formed UTF-8 from a library caller
    TMemoryStream out;
    auto state = PdfOpenDocument();
    PdfCloseDocument(state, out, params, test::FixedDocumentDate());
    // Text that isn't plain ASCII becomes a hex string: FEFF, then UTF-16BE (ü is 00FC and € is
    // 20AC). An invalid 0xFF byte becomes FFFD. ASCII text stays a literal string.
    EXPECT_NE(Text(out).find("<< /Title <FEFF0054006500730074002000FC002020AC>\n/Author (Plain)\n"
                             "/Keywords <FEFF0062006100640020FFFD>\n/CreationDate (D:20261209134502)\n>>"),
              std::string::npos)
        << Text(out);
}

TEST(PdfPages, AnEmptyImageIsRefusedAndAddsNothing) {
    TIOParamsVals params;
    ProgressRecord progress;
    auto state = PdfOpenDocument();
    TIEBitmap empty;
    EXPECT_THROW(PdfAppendImagePage(*state, empty, params, progress), EIEException);
    // The 2 objects of an open document stay as they were; no image number is used up.
    EXPECT_EQ(state->Objects.size(), 2u);
    EXPECT_TRUE(state->Images.empty());
}

// A page whose image data cannot be spooled (no temporary file can be made) adds nothing: the
// document ends exactly as if that page had never been tried.
TEST(PdfPages, APageThatCannotBeSpooledLeavesTheDocumentAsItWas) {
    TIOParamsVals params;
    params.PdfImageCoding = 1;
    ProgressRecord progress;
    // The reference document holds only the first and last pages; the second run tries the failing
    // page between them.
    TIEBitmap first(16, ie1g, 2), failing(40, ie24RGB, 30), last(8, ie1g, 8);
    DrawBlocks(first), DrawBlocks(failing), DrawBlocks(last);
    TMemoryStream expected, out;
    {
        auto state = PdfOpenDocument();
        PdfAppendImagePage(*state, first, params, progress);
        PdfAppendImagePage(*state, last, params, progress);
        PdfCloseDocument(state, expected, params, test::FixedDocumentDate());
    }
    auto state = PdfOpenDocument();
    PdfAppendImagePage(*state, first, params, progress);
    // The switch must be reset before the last page, or that append would fail too.
    TemporaryFilesFailForTesting = true;
    EXPECT_THROW(PdfAppendImagePage(*state, failing, params, progress), EIEInOutError);
    TemporaryFilesFailForTesting = false;
    // Only the first page's three objects sit after the open document's two.
    EXPECT_EQ(state->Objects.size(), 5u);
    EXPECT_EQ(state->Images.size(), 1u);
    PdfAppendImagePage(*state, last, params, progress);
    PdfCloseDocument(state, out, params, test::FixedDocumentDate());
    // Byte equality shows that the failed page used no object number, image name or spool file.
    EXPECT_EQ(Text(out), Text(expected));
}

// ---------------------------------------------------------------------------------------------
// Documents through the I/O object, checked with qpdf and rendered

class PdfFiles : public ::testing::Test {
protected:
    // Temporary files go to a folder of their own, so SpoolFiles counts only those the writer
    // makes; TearDown clears the setting after every test.
    void SetUp() override {
        std::filesystem::create_directory(dir_ / "tmp");
        TempDirectoryOverride = (dir_ / "tmp").string();
    }
    void TearDown() override { TempDirectoryOverride.clear(); }
    // Spool files are named ietemp-*.tmp.
    size_t SpoolFiles() const { return test::FilesMatching(dir_ / "tmp", "ietemp-", ".tmp").size(); }
    ScratchDir dir_;
};

void QpdfCheck(const std::filesystem::path& file) {
    // Without qpdf the check passes silently; callers that need qpdf's answer test for it
    // themselves.
    if (!test::HaveProgram("qpdf")) return;
    std::string output;
    const int status = test::RunCommand("qpdf --check " + test::ShellQuote(file.string()), &output);
    EXPECT_EQ(status, 0) << file << ": " << output;
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
}

// The value pdfinfo prints for a field ("Title:           value"), without the line end.
std::string PdfinfoField(const std::string& report, const std::string& field) {
    // A newline is added before the report, so the first line matches as well. at + label.size() -
    // 1 is then the position just after the colon. For "Title:   A\n" this is 6, and skipping
    // spaces reaches 'A' at 9.
    const std::string label = "\n" + field + ":";
    const size_t at = ("\n" + report).find(label);
    if (at == std::string::npos) return "(no " + field + ")";
    const size_t start = report.find_first_not_of(' ', at + label.size() - 1);
    return report.substr(start, report.find('\n', start) - start);
}

// Info text in several scripts reads back exactly with poppler and with qpdf (whose JSON gives
// text strings as "u:" and their UTF-8), in every one of the six entries.
TEST_F(PdfFiles, InfoTextInAnyScriptReadsBackWithPdfinfoAndQpdf) {
    // Skips rather than passes when a tool is missing, since both are needed for every check.
    if (!test::HaveProgram("pdfinfo") || !test::HaveProgram("qpdf")) GTEST_SKIP() << "pdfinfo or qpdf is not installed";
    const struct {
        const char* script;
        std::string text;
    } cases[] = {
        {"ASCII", "Plain (ASCII) title"},
        {"Latin", "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e \xE2\x80\x94 \xC5\x92uvre \xC3\xBC \xE2\x82\xAC"},
        {"Cyrillic", "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91"},
        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE6\x9B\xB8 "
                "\xE4\xB8\xAD\xE6\x96\x87 \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
        {"emoji", "Holiday \xF0\x9F\x8F\x96\xEF\xB8\x8F \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
    };
    const char* const fields[] = {"Title", "Author", "Subject", "Keywords", "Creator", "Producer"};
    for (const auto& c : cases) {
        TImageIO io;
        TIOParamsVals& params = io.Params();
        // All six entries get the same text, so each case checks every field's encoding at once.
        for (std::string* field : {&params.PdfInfoTitle, &params.PdfInfoAuthor, &params.PdfInfoSubject,
                                   &params.PdfInfoKeywords, &params.PdfInfoCreator, &params.PdfInfoProducer})
            *field = c.text;
        const auto path = dir_ / (std::string(c.script) + ".pdf");
        io.BeginPdfDocument(path.string());
        io.Bitmap()->Allocate(8, 8, ie1g);
        io.Bitmap()->Fill(255);
        io.AddPdfPage();
        io.EndPdfDocument();
        QpdfCheck(path);

        std::string info, json;
        EXPECT_EQ(test::RunCommand("pdfinfo " + test::ShellQuote(path.string()), &info), 0) << info;
        EXPECT_EQ(test::RunCommand("qpdf --json=2 --json-key=qpdf " + test::ShellQuote(path.string()), &json), 0);
        for (const char* field : fields) {
            EXPECT_EQ(PdfinfoField(info, field), c.text) << c.script << " " << field;
            // qpdf's JSON gives a text string as "u:" and then its UTF-8, so the raw case text
            // must appear there.
            EXPECT_NE(json.find("\"/" + std::string(field) + "\": \"u:" + c.text + "\""), std::string::npos)
                << c.script << " " << field << "\n" << json;
        }
    }
}

// Every coding passes qpdf and renders the page. JPEG pages (colour, coding 4) in every colour
// model show the JPEG data as a JPEG decoder sees it, close to the picture at quality 95, with
// the rest of the page white; gray JPEG pages declare /DeviceGray.
TEST_F(PdfFiles, EveryCodingPassesQpdfAndRendersThePage) {
    if (!test::HaveProgram("gs")) GTEST_SKIP() << "Ghostscript is not installed";
    struct Case {
        PixelFormatCode format;
        uint8_t coding;
        uint8_t jpegModel = 2;
    };
    // 12 cases for both formats with codings 0 to 5, then colour models 1, 0, 3 and 4 added for
    // colour JPEG; the model defaults to 2.
    std::vector<Case> cases;
    for (PixelFormatCode format : {ie1g, ie24RGB})
        for (uint8_t coding = 0; coding <= 5; ++coding) cases.push_back(Case{format, coding});
    for (uint8_t model : {uint8_t{1}, uint8_t{0}, uint8_t{3}, uint8_t{4}}) cases.push_back(Case{ie24RGB, 4, model});
    for (const Case& c : cases) {
        // Coding 4 on a one-bit page becomes CCITT, so only colour pages with coding 4 produce
        // JPEG.
        const bool jpeg = c.format != ie1g && c.coding == 4;
        const std::string what = std::string(PixelFormatName(c.format)) + " coding " + std::to_string(c.coding) +
                                 (jpeg ? " colour model " + std::to_string(c.jpegModel) : "");
        const auto path = dir_ / ("page" + std::to_string(c.coding) + ".pdf");
        TImageIO io;
        io.Bitmap()->Allocate(119, 77, c.format);
        DrawBlocks(*io.Bitmap());
        io.Params().PdfImageCoding = c.coding;
        io.Params().JpegColorModel = c.jpegModel;
        io.Params().JpegQualityLevel = 95;
        io.Params().JpegChromaSampling = 2;  // 1 x 1: the block picture's colours change every few pixels
        io.SavePdfToFile(path);
        // Saving also records the format id and the target path in the parameters.
        EXPECT_EQ(io.Params().FormatId, 18);
        EXPECT_EQ(io.Params().SourcePath, path);
        QpdfCheck(path);
        std::string log;
        // At 72 dpi one point is one pixel, so the page renders at 595 x 842.
        const auto pages = test::RenderWithGhostscript(path, 0, 0, 72, &log);
        ASSERT_EQ(pages.size(), 1u) << what << ": " << log;
        ASSERT_EQ(pages[0].width, 595) << what;
        ASSERT_EQ(pages[0].height, 842) << what;
        if (!jpeg) {
            ExpectPagePlacedTopLeft(pages[0], *io.Bitmap(), 5, what);
            continue;
        }
        const auto bytes = test::ReadFileBytes(path);
        const std::string pdf(bytes.begin(), bytes.end());
        // Colour model 1 is declared /DeviceGray and every other model /DeviceRGB.
        EXPECT_NE(pdf.find("/Filter /DCTDecode\n/ColorSpace /" + std::string(c.jpegModel == 1 ? "DeviceGray" : "DeviceRGB")),
                  std::string::npos)
            << what;
        // The same JPEG bytes, decoded by our decoder (which matches djpeg exactly).
        TMemoryStream data;
        ProgressRecord progress;
        // Encoding the same bitmap with the same parameters again must give bytes that appear
        // unchanged inside the PDF, so the file holds the JPEG stream as made.
        SaveJpegPage(data, *io.Bitmap(), io.Params(), progress);
        EXPECT_NE(pdf.find(std::string(data.Bytes().begin(), data.Bytes().end())), std::string::npos) << what;
        TIEBitmap decoded;
        TIOParamsVals decodedParams;
        // The stream was left at its end by the encoder.
        data.SetPosition(0);
        ASSERT_EQ(LoadJpegFromStream(data, nullptr, decoded, false, -1, false, false, false, false, false, false,
                                     progress, decodedParams),
                  77);
        ExpectJpegPagePlacedTopLeft(pages[0], *io.Bitmap(), decoded, 5, c.jpegModel == 1, what);
        if (test::HaveProgram("pdftoppm")) {
            const auto poppler = test::RenderWithPoppler(path, 72);
            ASSERT_EQ(poppler.size(), 1u) << what;
            ExpectJpegPagePlacedTopLeft(poppler[0], *io.Bitmap(), decoded, 5, c.jpegModel == 1, what + " (poppler)", 1);
        }
    }
    // Each save must remove its own spool files, so none remain after all 16.
    EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(PdfFiles, MixedPageSizesAndAnEmptyDocument) {
    const auto path = dir_ / "mixed.pdf";
    TImageIO io;
    io.BeginPdfDocument(path);
    EXPECT_TRUE(io.PdfDocumentOpen());
    TIEBitmap& b = *io.Bitmap();
    b.Allocate(119, 100, ie1g);
    DrawBlocks(b);
    io.Params().PdfImageCoding = 2;
    io.AddPdfPage();
    // The page converts the shared buffer itself, so b is later the expected picture for page 2.
    b.Allocate(85, 60, ie8g);  // gray: the page turns the buffer into 24-bit colour
    for (int32_t y = 0; y < 60; ++y)
        for (int32_t x = 0; x < 85; ++x) b.SetPixel8(x, y, uint8_t((x / 4) * 12 + (y / 3) * 5));
    io.Params().PdfImageCoding = 5;
    io.AddPdfPage();
    EXPECT_EQ(b.Format(), ie24RGB);
    // One spool file per page waits until the document ends.
    EXPECT_EQ(SpoolFiles(), 2u);  // the image data waits in temporary files
    io.EndPdfDocument();
    EXPECT_FALSE(io.PdfDocumentOpen());
    EXPECT_EQ(SpoolFiles(), 0u);
    QpdfCheck(path);
    if (test::HaveProgram("gs")) {
        const auto pages = test::RenderWithGhostscript(path, 0, 0, 72);
        ASSERT_EQ(pages.size(), 2u);
        // b has since been reallocated, so the first page's picture is drawn again for comparison.
        TIEBitmap first(119, ie1g, 100);
        DrawBlocks(first);
        ExpectPagePlacedTopLeft(pages[0], first, 5, "page 1");
        ExpectPagePlacedTopLeft(pages[1], b, 7, "page 2");
    }
    const auto empty = dir_ / "empty.pdf";
    // Beginning and ending with no pages still writes a valid zero-page document.
    io.BeginPdfDocument(empty);
    io.EndPdfDocument();
    QpdfCheck(empty);
    if (test::HaveProgram("qpdf")) {
        std::string pages;
        EXPECT_EQ(test::RunCommand("qpdf --show-npages " + test::ShellQuote(empty.string()), &pages), 0);
        EXPECT_EQ(pages, "0\n");
    }
}

TEST_F(PdfFiles, NoTemporaryFileOutlivesTheDocument) {
    {
        TImageIO io;
        io.Bitmap()->Allocate(64, 64, ie24RGB);
        io.BeginPdfDocument(dir_ / "open.pdf");
        io.AddPdfPage();
        io.AddPdfPage();
        EXPECT_EQ(SpoolFiles(), 2u);
    }  // destruction completes the document
    EXPECT_EQ(SpoolFiles(), 0u);
    QpdfCheck(dir_ / "open.pdf");

    // A failed end releases everything too: here the stream refuses every byte, as a full disk does.
    class FullStream : public TMemoryStream {
    public:
        // Every write stores no bytes.
        int64_t Write(const void*, int64_t) override { return 0; }
    };
    TIOParamsVals params;
    ProgressRecord progress;
    auto state = PdfOpenDocument();
    TIEBitmap page(32, ie1g, 32);
    PdfAppendImagePage(*state, page, params, progress);
    EXPECT_EQ(SpoolFiles(), 1u);
    FullStream full;
    // Even when closing fails, the state is taken and set to null and the spool file is deleted.
    EXPECT_THROW(PdfCloseDocument(state, full, params, test::FixedDocumentDate()), EIEStreamError);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(PdfFiles, ManyPagesHoldNoFileHandles) {
    // Every page's image waits in a temporary file of its own; those files are kept closed, so a
    // document may have more pages than the process may open files.
    rlimit saved{};
    // The old limit is saved so it can be restored before qpdf runs as a child process.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    // 64 open files are far fewer than the 300 pages below.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto path = dir_ / "many.pdf";
    {
        TImageIO io;
        io.Bitmap()->Allocate(16, 16, ie1g);
        io.BeginPdfDocument(path);
        for (int i = 0; i < 300; ++i) io.AddPdfPage();
        EXPECT_EQ(SpoolFiles(), 300u);
        io.EndPdfDocument();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(SpoolFiles(), 0u);
    if (test::HaveProgram("qpdf")) {
        std::string pages;
        test::RunCommand("qpdf --show-npages " + test::ShellQuote(path.string()), &pages);
        EXPECT_EQ(pages, "300\n");
    }
}

// The second Begin must finish the first file with its one page before it starts.
TEST_F(PdfFiles, BeginningASecondDocumentCompletesTheFirst) {
    TImageIO io;
    io.Bitmap()->Allocate(8, 8, ie1g);
    io.BeginPdfDocument(dir_ / "first.pdf");
    io.AddPdfPage();
    io.BeginPdfDocument(dir_ / "second.pdf");
    io.EndPdfDocument();
    QpdfCheck(dir_ / "first.pdf");
    QpdfCheck(dir_ / "second.pdf");
    const auto bytes = test::ReadFileBytes(dir_ / "first.pdf");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("/Count 1"), std::string::npos);
}

}  // namespace
}  // namespace quirelle
