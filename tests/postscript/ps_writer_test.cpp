/*
 * Tests the PostScript writer by writing pages into memory or file streams and checking the text
 * it produces: exact DSC lines, title escaping, the page form chosen for each coding and depth,
 * progress, refusals, and how the output recovers from a failed write. A multi-page document is
 * made in a fixed order: PsOpenDocument returns a state, PsAppendPage adds each page using that
 * state, and PsCloseDocument writes the trailer and leaves the state null. PsWriteSinglePage makes
 * a whole one-page document in one call. Text and Lines turn the stream's bytes into
 * CRLF-separated lines. The PsRender tests also render the files with Ghostscript when it is
 * installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "image/ieutils.h"
#include "codecs/jpegfilt.h"
#include "params/ioparams.h"
#include "output/postscript/iepsdoc.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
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

// Builds the string from every byte the stream's Bytes() buffer holds, whatever the stream's
// current position is.
std::string Text(TMemoryStream& m) { return std::string(m.Bytes().begin(), m.Bytes().end()); }

// Splits only at CRLF pairs, so a lone LF stays inside its line. A final CRLF adds no empty line:
// "a\r\nb\r\n" and "a\r\nb" both give {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Each CRLF found closes the line that started at start, and the next search begins after the
    // two separator bytes.
    for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
        lines.push_back(text.substr(start, crlf - start));
    // Text after the last CRLF becomes a line only if there is some.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}


// A 16 x 2 one-bit page with coding 0 (RunLength in ASCII85) must give this exact document. In the
// expected text, 595 points across 16 pixels is about 37.19 points per pixel, so the 2 rows take
// 74 points in the scale line.
TEST(PsWriter, SixteenByTwoExampleByteForByte) {
    TIOParamsVals params;
    params.PsImageCoding = 0;
    TIEBitmap page(16, ie1g, 2);
    // Two bytes hold the 16 one-bit pixels of a row: row 0 has every bit set and row 1 has every
    // bit clear.
    std::memset(page.RowAddress(0), 0xFF, 2);
    std::memset(page.RowAddress(1), 0x00, 2);
    TMemoryStream out;
    ProgressRecord progress;
    // The fixed date makes the CreationDate line the same on every run.
    auto state = PsOpenDocument(out, params, test::FixedDocumentDate());
    PsAppendPage(*state, out, page, params, progress);
    PsCloseDocument(state, out);
    // PsCloseDocument takes the state by reference and leaves it null.
    EXPECT_EQ(state, nullptr);
    const std::string expected =
        "%!PS-Adobe-3.0\r\n%%Creator: Quirelle\r\n%%Title: No Title\r\n%%CreationDate: Wed Dec 09 13:45:02 2026\r\n"
        "%%DocumentData: Clean7Bit\r\n%%LanguageLevel: 2\r\n%%Pages: 1     \r\n%%BoundingBox: 0 0 594 841\r\n"
        "%%EndComments\r\n%%Page: 1 1\r\n0 842 translate\r\n595 -74 scale\r\n16 2 1\r\n[ 16 0 0 2 0 0 ]\r\n"
        "currentfile /ASCII85Decode filter /RunLengthDecode filter\r\n%%BeginData:      7 ASCII Bytes\r\nimage\r\n"
        "s8W*!J,~>\r\n%%EndData\r\nshowpage\r\n%%Trailer\r\n%%EOF\r\n";
    EXPECT_EQ(Text(out), expected);
    // Writing a page also records its depth in the params: 1 bit in 1 channel.
    EXPECT_EQ(params.ChannelBits, 1);
    EXPECT_EQ(params.ChannelCount, 1);
}

TEST(PsWriter, CreationDateUsesEnglishNames) {
    EXPECT_EQ(PsCreationDate(test::FixedDocumentDate()), "Wed Dec 09 13:45:02 2026");
    // The epoch through gmtime_r is Thursday 1 January 1970 UTC, a second known date for the
    // English day and month names.
    std::tm epoch{};
    const std::time_t zero = 0;
    gmtime_r(&zero, &epoch);
    EXPECT_EQ(PsCreationDate(epoch), "Thu Jan 01 00:00:00 1970");
}

TEST(PsWriter, PageCountFieldAndPageNumbers) {
    TIOParamsVals params;
    TIEBitmap page(8, ie1g, 8);
    page.Fill(255);
    TMemoryStream out;
    ProgressRecord progress;
    auto state = PsOpenDocument(out, params, test::FixedDocumentDate());
    // The Pages line is in the header as soon as the document is opened, with 0, and each appended
    // page rewrites it.
    EXPECT_NE(Text(out).find("%%Pages: 0     \r\n"), std::string::npos);
    PsAppendPage(*state, out, page, params, progress);
    EXPECT_NE(Text(out).find("%%Pages: 1     \r\n"), std::string::npos);
    for (int i = 2; i <= 12; ++i) PsAppendPage(*state, out, page, params, progress);
    PsCloseDocument(state, out);
    const std::string text = Text(out);
    // The count field is six characters wide, so "0" and "12" are padded with spaces and the
    // header keeps its length when the count changes.
    EXPECT_NE(text.find("%%Pages: 12    \r\n%%BoundingBox"), std::string::npos);
    EXPECT_NE(text.find("%%Page: 12 12\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("showpage\r\n%%Trailer\r\n%%EOF\r\n"));
}

TEST(PsWriter, EmptyDocumentIsHeaderAndTrailer) {
    TIOParamsVals params;
    params.PsDocTitle = "Nothing";
    params.PsMediaWidth = 612;
    params.PsMediaHeight = 792;
    TMemoryStream out;
    auto state = PsOpenDocument(out, params, test::FixedDocumentDate());
    PsCloseDocument(state, out);
    // An empty document has nine header lines, then Trailer and EOF, and no page at all.
    const auto lines = Lines(Text(out));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[2], "%%Title: Nothing");
    EXPECT_EQ(lines[6], "%%Pages: 0     ");
    // The bounding box is one point less than the media size in each direction: 612 x 792 gives
    // 611 791, and the A4 default gives 594 841.
    EXPECT_EQ(lines[7], "%%BoundingBox: 0 0 611 791");
    EXPECT_EQ(lines[8], "%%EndComments");
    EXPECT_EQ(lines[9], "%%Trailer");
    EXPECT_EQ(lines[10], "%%EOF");
    std::unique_ptr<PsDocState> none;
    PsCloseDocument(none, out);  // nothing for a null state
}

// The title line stays one 7-bit line of at most 255 characters whatever the title holds: printable
// ASCII as before, anything else as a PostScript string with octal escapes.
TEST(PsWriter, TitleLineIsOneSevenBitDscLine) {
    // cjk100 holds 100 three-byte characters. cjk20 is the octal-escaped form of 20 of them, 12
    // characters each, so 240 in all. With "%%Title: (" and ")" the line is 251 characters, and a
    // 21st character would make it 263, over 255.
    std::string cjk100, cjk20;
    for (int i = 0; i < 100; ++i) cjk100 += "\xE6\x96\x87";
    for (int i = 0; i < 20; ++i) cjk20 += "\\346\\226\\207";
    const struct {
        const char* what;
        std::string title;
        std::string line;
    } cases[] = {
        {"the default", "No Title", "%%Title: No Title"},
        {"empty", "", "%%Title: "},
        {"printable ASCII as before", "A (b) \\ %%EOF", "%%Title: A (b) \\ %%EOF"},
        {"Latin", "Test \xC3\xBC \xE2\x82\xAC", "%%Title: (Test \\303\\274 \\342\\202\\254)"},
        {"emoji", "\xF0\x9F\x98\x80", "%%Title: (\\360\\237\\230\\200)"},
        {"line breaks", "one\r\ntwo\n%%EOF", "%%Title: (one\\015\\012two\\012%%EOF)"},
        {"controls and delimiters", "\t(x)\\\x7F", "%%Title: (\\011\\(x\\)\\\\\\177)"},
        {"ill-formed UTF-8", "bad\xFF", "%%Title: (bad\\357\\277\\275)"},
        {"long ASCII, cut to the line limit", std::string(300, 'x'), "%%Title: " + std::string(246, 'x')},
        {"long CJK, cut after a whole character", cjk100, "%%Title: (" + cjk20 + ")"},
    };
    for (const auto& c : cases) {
        TIOParamsVals params;
        params.PsDocTitle = c.title;
        TMemoryStream out;
        auto state = PsOpenDocument(out, params, test::FixedDocumentDate());
        PsCloseDocument(state, out);
        const std::string text = Text(out);
        const auto lines = Lines(text);
        ASSERT_EQ(lines.size(), 11u) << c.what;
        EXPECT_EQ(lines[2], c.line) << c.what;
        EXPECT_LE(lines[2].size(), 255u) << c.what;
        // Every byte of the output must be 7-bit, not only the bytes of the title line.
        for (char ch : text) EXPECT_LT(static_cast<uint8_t>(ch), 128) << c.what;
    }
}

// The lines of a single-page document's page body.
std::vector<std::string> PageLines(TIEBitmap& page, TIOParamsVals& params) {
    // PsWriteSinglePage writes a complete document, header and trailer included.
    TMemoryStream out;
    ProgressRecord progress;
    PsWriteSinglePage(out, page, params, progress);
    auto lines = Lines(Text(out));
    // Drops the nine header lines, so index 0 is "%%Page: 1 1".
    return std::vector<std::string>(lines.begin() + 9, lines.end());
}

// For each coding and depth, the page's size line, matrix, data-source line and image operator are
// checked. Fax codings on colour pages and JPEG on one-bit pages fall back to other forms.
TEST(PsWriter, PageFormByCodingAndDepth) {
    struct Case {
        PixelFormatCode format;
        uint8_t coding;
        const char* source;  // the data-source line (first after the matrix)
        const char* op;
    };
    const std::string g4 =
        "currentfile /ASCII85Decode filter << /K -1 /BlackIs1 true /Columns 20 /Rows 3 /EndOfLine false "
        "/Uncompressed true /EncodedByteAlign false /EndOfBlock false >> /CCITTFaxDecode filter";
    // G3 is the G4 source line with "/K -1" changed to "/K 1" and everything after it kept, so the
    // two differ only in K.
    const std::string g3 = "currentfile /ASCII85Decode filter << /K 1" + g4.substr(std::string("currentfile /ASCII85Decode filter << /K -1").size());
    const std::vector<Case> cases = {
        {ie1g, 0, "currentfile /ASCII85Decode filter /RunLengthDecode filter", "image"},
        {ie1g, 1, g4.c_str(), "image"},
        {ie1g, 2, g3.c_str(), "image"},
        {ie1g, 3, g3.c_str(), "image"},  // no JPEG form for 1-bit pages: CCITT G3 2-D
        {ie24RGB, 0, "/rstr 20 string def", "colorimage"},
        {ie24RGB, 1, "/rstr 20 string def", "colorimage"},  // fax codings give colour RunLength
        {ie24RGB, 2, "/rstr 20 string def", "colorimage"},
        {ie24RGB, 3, "currentfile /ASCII85Decode filter << >> /DCTDecode filter", "colorimage"},
    };
    for (const Case& c : cases) {
        TIOParamsVals params;
        params.PsImageCoding = c.coding;
        TIEBitmap page(20, c.format, 3);
        page.Fill(0);
        const auto lines = PageLines(page, params);
        // Bits per component: 1 for one-bit pages, 8 for 24-bit colour.
        EXPECT_EQ(lines[3], c.format == ie1g ? "20 3 1" : "20 3 8");
        EXPECT_EQ(lines[4], "[ 20 0 0 3 0 0 ]");
        EXPECT_EQ(lines[5], c.source) << "coding " << int(c.coding);
        size_t begin = 0;
        while (begin < lines.size() && lines[begin].rfind("%%BeginData:      ", 0) != 0) ++begin;
        // The line after BeginData is the image operator, so a BeginData line must exist and must
        // not be the last line.
        ASSERT_LT(begin + 1, lines.size());
        EXPECT_EQ(lines[begin + 1], c.op);
        // JPEG colour pages have a single DCTDecode source followed directly by "false 3", which
        // puts BeginData at index 7.
        if (c.format == ie24RGB && c.coding == 3) {
            EXPECT_EQ(lines[6], "false 3");
            EXPECT_EQ(begin, 7u);
        } else if (c.format == ie24RGB) {
            // The other colour codings read each plane through its own procedure over a RunLength
            // source, and "true 3" marks them as separate sources.
            EXPECT_EQ(lines[8], "{currentfile /ASCII85Decode filter /RunLengthDecode filter rstr readstring pop}");
            EXPECT_EQ(lines[10], "{currentfile /ASCII85Decode filter /RunLengthDecode filter bstr readstring pop}");
            EXPECT_EQ(lines[11], "true 3");
        }
    }
}

// A JPEG page while the cancel flag is set: the encoder produces nothing, and the page is still
// complete, its BeginData count matching.
TEST(PsWriter, CancelledJpegPageIsStillComplete) {
    // Coding 3 on a 24-bit page selects the JPEG form.
    TIOParamsVals params;
    params.PsImageCoding = 3;
    TIEBitmap page(20, ie24RGB, 3);
    page.Fill(0);
    // The flag is already set before writing starts, so the JPEG encoder gives no data.
    uint8_t cancel = 1;
    ProgressRecord progress;
    progress.CancelFlag = &cancel;
    TMemoryStream out;
    PsWriteSinglePage(out, page, params, progress);
    const auto lines = Lines(Text(out));
    // The last seven lines must still close the page and the document, with a BeginData count of 0
    // for the empty data.
    const std::vector<std::string> tail(lines.end() - 7, lines.end());
    const std::vector<std::string> expected = {"false 3", "%%BeginData:      0 ASCII Bytes", "colorimage", "%%EndData",
                                               "showpage", "%%Trailer", "%%EOF"};
    EXPECT_EQ(tail, expected);
}

// A one-pixel page on the default A4 media: the origin moves to the top edge (842), and the
// negative y scale makes row 0 the top row. The single pixel is stretched over the 595-point
// width.
TEST(PsWriter, OnePixelWhitePageLines) {
    TIOParamsVals params;
    TIEBitmap page(1, ie1g, 1);
    page.Fill(255);
    const auto lines = PageLines(page, params);
    EXPECT_EQ(lines[0], "%%Page: 1 1");
    EXPECT_EQ(lines[1], "0 842 translate");
    EXPECT_EQ(lines[2], "595 -595 scale");
    EXPECT_EQ(lines[3], "1 1 1");
    EXPECT_EQ(lines[4], "[ 1 0 0 1 0 0 ]");
}

// The data must be counted exactly, and long data must be broken into lines.
TEST(PsWriter, BeginDataCountsDigitsAndLongDataBreaksLines) {
    TIOParamsVals params;
    params.PsImageCoding = 0;
    // A 300 x 2 colour page whose pixels vary along the row, so RunLength cannot shrink the data
    // to a few bytes.
    TIEBitmap page(300, ie24RGB, 2);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 300; ++x) page.SetPixel24(x, y, BgrColor{uint8_t(x), uint8_t(x * 7), uint8_t(x * 13)});
    TMemoryStream out;
    ProgressRecord progress;
    PsWriteSinglePage(out, page, params, progress);
    const std::string text = Text(out);
    const size_t begin = text.find("%%BeginData:      ");
    // Adding 12 skips the 12 characters of "colorimage\r\n", so data starts with the first data
    // byte.
    const size_t dataStart = text.find("colorimage\r\n", begin) + 12;
    const size_t dataEnd = text.find("%%EndData", dataStart);
    const std::string data = text.substr(dataStart, dataEnd - dataStart);
    int64_t digits = 0;
    // Counts the characters that should be in the BeginData figure: every character except CR, LF
    // and the two characters of each "~>" end marker.
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' || data[i] == '\n') continue;
        if (data[i] == '~' && data[i + 1] == '>') {
            ++i;
            continue;
        }
        ++digits;
    }
    EXPECT_EQ(text.substr(begin, text.find("\r\n", begin) - begin),
              "%%BeginData:      " + std::to_string(digits) + " ASCII Bytes");
    // Six blocks (two rows, three planes), each ended by "~>" CR LF; lines of 75 characters inside.
    size_t blocks = 0;
    // Each match is one ASCII85 block, and p moves past its four bytes.
    for (size_t p = 0; (p = data.find("~>\r\n", p)) != std::string::npos; p += 4) ++blocks;
    EXPECT_EQ(blocks, 6u);
    // The first line break comes after 75 characters.
    EXPECT_EQ(data.find("\r\n"), 75u);
}

// An empty image must be refused before anything is written, and so must a page beyond a six-digit
// page count.
TEST(PsWriter, EmptyImagesAndFullDocumentsAreRefusedWithoutWriting) {
    TIOParamsVals params;
    TMemoryStream out;
    ProgressRecord progress;
    auto state = PsOpenDocument(out, params, test::FixedDocumentDate());
    const std::string before = Text(out);
    TIEBitmap empty;
    // An empty bitmap makes PsAppendPage throw EIEException.
    EXPECT_THROW(PsAppendPage(*state, out, empty, params, progress), EIEException);
    EXPECT_EQ(Text(out), before);  // not even the page count moved

    // A document whose header already counts 999999 pages takes no more.
    out.SetPosition(state->PagesLinePos);
    // The new line has the same length as the old one, so the rest of the header stays where it
    // was.
    out.WriteString("%%Pages: 999999");
    const std::string full = Text(out);
    TIEBitmap page(4, ie1g, 4);
    try {
        PsAppendPage(*state, out, page, params, progress);
        ADD_FAILURE() << "no error";
    } catch (const EIEException& e) {
        EXPECT_NE(std::string(e.what()).find("999999"), std::string::npos);
    }
    EXPECT_EQ(Text(out), full);
    TMemoryStream single;
    EXPECT_THROW(PsWriteSinglePage(single, empty, params, progress), EIEException);
    // For the single-page call, a refused image leaves the stream completely empty, without even a
    // header.
    EXPECT_EQ(single.Size(), 0);
}

// A 10 x 4 page reports progress once per row. The values are the row index times 100 over the
// height, for rows 0 to 3, so 100 itself never appears.
TEST(PsWriter, ProgressReachesTheLastRowPercent) {
    TIOParamsVals params;
    params.PsImageCoding = 0;
    TIEBitmap page(10, ie24RGB, 4);
    page.Fill(0);
    std::vector<int32_t> seen;
    ProgressRecord progress;
    progress.ProgressNotify = [&](TImageIO*, int32_t p) { seen.push_back(p); };
    TMemoryStream out;
    PsWriteSinglePage(out, page, params, progress);
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 25, 50, 75}));
}

// A memory stream that stops taking bytes once it has taken a number of them, as a full disk does.
class FillingStream : public TMemoryStream {
public:
    // A negative value means no limit. Otherwise it counts down with each write that fits.
    int64_t room = -1;  // bytes it still takes; -1: no limit
    // A write that fits is passed on whole. A write that does not fit stores only the bytes that
    // still fit, sets room to 0 and throws, like a partial write on a full disk.
    int64_t Write(const void* buffer, int64_t count) override {
        if (room < 0 || count <= room) {
            if (room >= 0) room -= count;
            return TMemoryStream::Write(buffer, count);
        }
        // Writes the bytes that still fit before failing, so the stream is left holding part of
        // the page.
        TMemoryStream::Write(buffer, room);
        room = 0;
        throw EIEStreamError("Stream write error");
    }
};

// A page that fails part way (here: the disk fills while it is written) leaves no trace: the
// pages before and after it and the trailer give exactly the document that never met the failure.
TEST(PsWriter, APageThatFailsPartWayLeavesTheDocumentAsItWas) {
    // The failing page is a colour page between two one-bit pages. The expected document is built
    // without it.
    TIOParamsVals params;
    params.PsImageCoding = 0;
    // The failing page is large enough that 3000 bytes fall inside its data.
    TIEBitmap first(16, ie1g, 2), failing(40, ie24RGB, 30), last(8, ie1g, 8);
    DrawBlocks(first), DrawBlocks(failing), DrawBlocks(last);
    ProgressRecord progress;
    TMemoryStream expected;
    {
        auto state = PsOpenDocument(expected, params, test::FixedDocumentDate());
        PsAppendPage(*state, expected, first, params, progress);
        PsAppendPage(*state, expected, last, params, progress);
        PsCloseDocument(state, expected);
    }
    // The failure strikes in the page's first line, among its setup lines and inside its data.
    for (const int64_t room : {0, 5, 60, 400, 3000}) {
        // Each room value makes the failure happen at a different point in the page, from its
        // first byte to deep inside its data.
        FillingStream out;
        auto state = PsOpenDocument(out, params, test::FixedDocumentDate());
        PsAppendPage(*state, out, first, params, progress);
        // Limits only the writes of the failing page.
        out.room = room;
        EXPECT_THROW(PsAppendPage(*state, out, failing, params, progress), EIEStreamError) << room;
        // Lifts the limit again, so the next page and the trailer are written in full.
        out.room = -1;
        PsAppendPage(*state, out, last, params, progress);
        PsCloseDocument(state, out);
        // The texts match only if the failed page's bytes are gone and it was not counted in the
        // Pages line.
        EXPECT_EQ(Text(out), Text(expected)) << "failure after " << room << " bytes of the page";
    }
    // Ended right after the failure, the document holds the page before it and nothing else.
    FillingStream out;
    auto state = PsOpenDocument(out, params, test::FixedDocumentDate());
    PsAppendPage(*state, out, first, params, progress);
    const std::string onePage = Text(out);
    // 400 bytes: the failure happens partway through the page, as in the loop above.
    out.room = 400;
    EXPECT_THROW(PsAppendPage(*state, out, failing, params, progress), EIEStreamError);
    out.room = -1;
    PsCloseDocument(state, out);
    // Closing right after the failure adds only the trailer to the one-page document.
    EXPECT_EQ(Text(out), onePage + "%%Trailer\r\n%%EOF\r\n");
}

// ---------------------------------------------------------------------------------------------
// Rendering with Ghostscript




class PsRender : public ::testing::Test {
protected:
    // Without a "gs" program every PsRender test is skipped, not failed.
    void SetUp() override {
        if (!test::HaveProgram("gs")) GTEST_SKIP() << "Ghostscript is not installed";
    }
    // A scratch directory for the PostScript files each test writes.
    ScratchDir dir_;
};

// Every coding renders the page. JPEG pages (colour, coding 3) in every colour model show the
// JPEG data as a JPEG decoder sees it (Ghostscript's decoder may round differently by a level or
// two), close to the picture at quality 95; the rest of the page is white.
TEST_F(PsRender, EveryCodingRendersThePagePixelForPixel) {
    // jpegModel is used only by the JPEG cases and defaults to 2.
    struct Case {
        PixelFormatCode format;
        uint8_t coding;
        uint8_t jpegModel = 2;
    };
    for (const Case& c : {Case{ie1g, 0}, Case{ie1g, 1}, Case{ie1g, 2}, Case{ie1g, 3}, Case{ie24RGB, 0},
                          Case{ie24RGB, 1}, Case{ie24RGB, 2}, Case{ie24RGB, 3, 2}, Case{ie24RGB, 3, 1},
                          Case{ie24RGB, 3, 0}, Case{ie24RGB, 3, 3}, Case{ie24RGB, 3, 4}}) {
        // Only colour pages with coding 3 use JPEG. Coding 3 on a one-bit page is not JPEG and is
        // compared pixel for pixel.
        const bool jpeg = c.format != ie1g && c.coding == 3;
        const std::string what = std::string(PixelFormatName(c.format)) + " coding " + std::to_string(c.coding) +
                                 (jpeg ? " colour model " + std::to_string(c.jpegModel) : "");
        // 119 x 77 on A4: the scale is exactly 5 (595 / 119), so every pixel is a 5 x 5 block.
        TIEBitmap source(119, c.format, 77);
        DrawBlocks(source);
        TIOParamsVals params;
        params.PsImageCoding = c.coding;
        params.JpegColorModel = c.jpegModel;
        params.JpegQualityLevel = 95;
        params.JpegChromaSampling = 2;  // 1 x 1: the block picture's colours change every few pixels
        // Each case writes the same file name again. The file stream closes at the end of the
        // block, before Ghostscript reads the file.
        const auto path = dir_ / "page.ps";
        {
            TIEWideFileStream file(path, OpenCreate);
            ProgressRecord progress;
            PsWriteSinglePage(file, source, params, progress);
        }
        std::string log;
        // 595 x 842 at 72 dpi gives one device pixel per point, so each source pixel becomes a 5 x
        // 5 block of device pixels.
        const auto pages = test::RenderWithGhostscript(path, 595, 842, 72, &log);
        ASSERT_EQ(pages.size(), 1u) << what << ": " << log;
        // Ghostscript must render without printing anything.
        EXPECT_TRUE(log.empty()) << what << ": " << log;
        ASSERT_EQ(pages[0].width, 595);
        ASSERT_EQ(pages[0].height, 842);
        if (!jpeg) {
            ExpectPagePlacedTopLeft(pages[0], source, 5, what);
            continue;
        }
        // Writing the page must leave the colour model in the params unchanged.
        EXPECT_EQ(params.JpegColorModel, c.jpegModel);
        const auto bytes = test::ReadFileBytes(path);
        // Colour model 1 gives one component ("false 1"). The other models give three.
        EXPECT_NE(std::string(bytes.begin(), bytes.end())
                      .find("currentfile /ASCII85Decode filter << >> /DCTDecode filter\r\n" +
                            std::string(c.jpegModel == 1 ? "false 1" : "false 3") + "\r\n%%BeginData:"),
                  std::string::npos)
            << what;
        // The same JPEG bytes, decoded by our decoder (which matches djpeg exactly).
        TMemoryStream data;
        ProgressRecord progress;
        // Encodes the same page with the same params, to get the JPEG bytes the PostScript file
        // holds.
        SaveJpegPage(data, source, params, progress);
        TIEBitmap decoded;
        TIOParamsVals decodedParams;
        data.SetPosition(0);
        ASSERT_EQ(LoadJpegFromStream(data, nullptr, decoded, false, -1, false, false, false, false, false, false,
                                     progress, decodedParams),
                  77);
        // The rendering is compared with the decoded JPEG, not with the source. The flag marks the
        // one-component model 1.
        ExpectJpegPagePlacedTopLeft(pages[0], source, decoded, 5, c.jpegModel == 1, what);
    }
}

// Three pages, each with a different size and coding, in one document. The coding is changed
// between appends.
TEST_F(PsRender, SeveralPagesOfDifferentSizesAndAnEmptyDocument) {
    const auto path = dir_ / "doc.ps";
    TIOParamsVals params;
    params.PsImageCoding = 1;
    TIEBitmap a(119, ie1g, 100), b(85, ie24RGB, 60), c(7, ie1g, 9);
    DrawBlocks(a), DrawBlocks(b), DrawBlocks(c);
    {
        TIEWideFileStream file(path, OpenCreate);
        ProgressRecord progress;
        auto state = PsOpenDocument(file, params, test::FixedDocumentDate());
        // 595 / 119 is exactly 5, so each pixel covers 5 points.
        PsAppendPage(*state, file, a, params, progress);  // scale 5
        params.PsImageCoding = 0;
        PsAppendPage(*state, file, b, params, progress);  // scale 7
        params.PsImageCoding = 2;
        PsAppendPage(*state, file, c, params, progress);  // scale 85
        PsCloseDocument(state, file);
    }
    std::string log;
    const auto pages = test::RenderWithGhostscript(path, 595, 842, 72, &log);
    ASSERT_EQ(pages.size(), 3u) << log;
    ExpectPagePlacedTopLeft(pages[0], a, 5, "page 1");
    ExpectPagePlacedTopLeft(pages[1], b, 7, "page 2");
    ExpectPagePlacedTopLeft(pages[2], c, 85, "page 3");

    // A document with no pages must give no rendered page and no Ghostscript output.
    const auto empty = dir_ / "empty.ps";
    {
        TIEWideFileStream file(empty, OpenCreate);
        auto state = PsOpenDocument(file, params, test::FixedDocumentDate());
        PsCloseDocument(state, file);
    }
    std::string emptyLog;
    EXPECT_TRUE(test::RenderWithGhostscript(empty, 595, 842, 72, &emptyLog).empty());
    EXPECT_TRUE(emptyLog.empty()) << emptyLog;
}

}  // namespace
}  // namespace quirelle
