/*
 * Tests the PDF document routines that number indirect objects, build the catalog, pages and pages
 * tree, and write the header, object bodies, cross-reference table and trailer. HandMadeDocument
 * builds a document in the order the numbering needs: the catalog and shared resources first, then
 * an image, a content stream and a page for each page, and on Close the pages tree and Info.
 * Writing takes three steps in a fixed order, header, WriteObjects and then WriteXrefAndTrailer,
 * because the last step reads the FileOffset each object got while it was written. Results are
 * checked byte for byte, by reading offsets back from large sparse files, and with qpdf and
 * pdfinfo when they are installed.
 */
#include "output/pdf/iepdfdocument.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "output/pdf/iepdfobjects.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/iesystem.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ScratchDir;

// Copies every byte of the stream into a string, embedded zero bytes included, so output can be
// compared with string literals.
std::string Text(const TMemoryStream& stream) { return std::string(stream.Bytes().begin(), stream.Bytes().end()); }

// Views the string's characters as bytes without copying, so the span is valid only while the
// string lives.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Builds the array [0 0 width height]; numbers print in the general format, so 595 is written as
// "595".
std::unique_ptr<TIEPDFArrayObject> MediaBox(double width, double height) {
    auto box = std::make_unique<TIEPDFArrayObject>();
    for (double v : {0.0, 0.0, width, height}) box->Add(std::make_unique<TIEPDFNumericObject>(v));
    return box;
}

// A document built by hand from the model, laid out as the image-page writer lays it out:
// catalog, shared resources, then image, content and page per page, then pages tree and Info.
struct HandMadeDocument {
    // Objects in numbering order: AddIndirect appends here, WriteObjects writes in this order and
    // the cross-reference table lists them. The list holds raw pointers, so every object in it
    // must stay owned by a member here until the document is written.
    PdfObjectList list;
    // Filled by CreatePage and handed to CreatePagesTree, which sets each page's Parent.
    PdfPageList pages;
    // Keep the image and content streams alive after AddPage returns, because list only points at
    // them.
    std::vector<std::unique_ptr<TIEPDFStreamObject>> images;
    std::vector<std::unique_ptr<TIEPDFStreamObject>> contents;
    std::unique_ptr<TIEPDFDictionaryObject> catalog;
    std::unique_ptr<TIEPDFDictionaryObject> resources;
    std::unique_ptr<TIEPDFDictionaryObject> tree;
    std::unique_ptr<TIEPDFDictionaryObject> info;
    // Non-owning pointer to the XObject dictionary inside resources; AddPage adds one named
    // reference to it for each image.
    TIEPDFDictionaryObject* xobjects = nullptr;

    // The catalog is created first so it gets number 1, and the resources get 2.
    HandMadeDocument() {
        catalog = CreateCatalog(list);
        resources = std::make_unique<TIEPDFDictionaryObject>();
        // Marks the resources as shared, because every page refers to this one dictionary instead
        // of holding its own copy.
        resources->Shared = true;
        auto procSet = std::make_unique<TIEPDFArrayObject>();
        procSet->Add(std::make_unique<TIEPDFNameObject>("PDF"));
        procSet->Add(std::make_unique<TIEPDFNameObject>("ImageB"));
        resources->Add("ProcSet", std::move(procSet));
        auto xobjectDict = std::make_unique<TIEPDFDictionaryObject>();
        xobjects = xobjectDict.get();
        resources->Add("XObject", std::move(xobjectDict));
        // Numbered while its XObject dictionary is still empty; the entries AddPage adds later are
        // still written, since nothing is written before Close.
        AddIndirect(list, *resources);
    }

    // One page showing one image; the image data is spooled like the writer spools it.
    void AddPage(std::vector<uint8_t> pixels, int width, int height, const std::string& colorSpace, int bits,
                 const std::string& imageName, const std::string& content, double mediaWidth, double mediaHeight) {
        auto image = std::make_unique<TIEPDFStreamObject>(std::move(pixels));
        image->Dictionary().Add("ColorSpace", std::make_unique<TIEPDFNameObject>(colorSpace));
        image->Dictionary().Add("BitsPerComponent", std::make_unique<TIEPDFNumericObject>(bits));
        // The stream dictionary already holds Length, so inserting at 0 and 1 puts Type and
        // Subtype ahead of it; the expected output reads Type, Subtype, Length, ColorSpace,
        // BitsPerComponent, Width, Height.
        image->Dictionary().Insert(0, "Type", std::make_unique<TIEPDFNameObject>("XObject"));
        image->Dictionary().Insert(1, "Subtype", std::make_unique<TIEPDFNameObject>("Image"));
        image->Dictionary().Add("Width", std::make_unique<TIEPDFNumericObject>(width));
        image->Dictionary().Add("Height", std::make_unique<TIEPDFNumericObject>(height));
        // Numbered before it is spooled; on the first page the image gets 3 and the content stream
        // gets 4.
        AddIndirect(list, *image);
        // Moves the pixel data into a temporary file under TempDirectoryOverride, which is deleted
        // when the image object is destroyed.
        image->SpoolToTempFile();

        auto text = std::make_unique<TIEPDFStreamObject>(Bytes(content));
        AddIndirect(list, *text);
        xobjects->Add(imageName, std::make_unique<TIEPDFRefObject>(image->ObjectNumber, 0));
        // Appends the page to list and pages after its content stream, so the first page is object
        // 5; it refers to the shared resources and to the content by number.
        CreatePage(list, pages, resources.get(), text->ObjectNumber, MediaBox(mediaWidth, mediaHeight));
        images.push_back(std::move(image));
        contents.push_back(std::move(text));
    }

    // The tree is created only after every page exists, so it gets the next number and can set
    // each page's Parent. Info comes after the tree, and the trailer is written last because it
    // needs the offsets WriteObjects records.
    void Close(TStream& stream, const std::vector<std::pair<std::string, std::string>>& infoStrings) {
        tree = CreatePagesTree(list, pages);
        info = std::make_unique<TIEPDFDictionaryObject>();
        for (const auto& [key, value] : infoStrings) info->Add(key, std::make_unique<TIEPDFStringObject>(value));
        AddIndirect(list, *info);
        WritePdfHeader(stream);
        WriteObjects(stream, list);
        WriteXrefAndTrailer(stream, list, info.get());
    }
};

// The one-page document of a 16 x 2 1-bit image (a white row over a black row) on A4.
void BuildSmallExample(HandMadeDocument& doc, TStream& out) {
    // At 1 bit per pixel a 16-pixel row is 2 bytes, so the four bytes are two rows. The content
    // scales the image to 595 by 74 points, since 595 x 2 / 16 = 74.375, and places it at y 768 =
    // 842 - 74, at the top of the page.
    doc.AddPage({0xFF, 0xFF, 0x00, 0x00}, 16, 2, "DeviceGray", 1, "lm1", "q\n595 0 0 74 0 768 cm\n/lm1 Do\nQ", 595,
                842);
    doc.Close(out, {{"CreationDate", "D:20261209134502"}});
}

// Worked offsets: object 1 starts at 15, after the 9-byte version line and the 6-byte comment
// line, and its 49 bytes put object 2 at 64. /Length 31 counts the content bytes without the
// newline before endstream. startxref 582 points at "xref", and the whole file is 817 bytes.
const std::string kSmallExample = std::string(
                                      "%PDF-1.4\n"
                                      "%\xC8\xD2\xF0\xFE\n"
                                      "1 0 obj\n<< /Type /Catalog\n/Pages 6 0 R\n>>\nendobj\n"
                                      "2 0 obj\n<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n>>\n>>\nendobj\n"
                                      "3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length 4\n/ColorSpace /DeviceGray\n"
                                      "/BitsPerComponent 1\n/Width 16\n/Height 2\n>>\nstream\n") +
                                  std::string("\xFF\xFF\x00\x00", 4) +
                                  "\nendstream\nendobj\n"
                                  "4 0 obj\n<< /Length 31\n>>\nstream\nq\n595 0 0 74 0 768 cm\n/lm1 Do\nQ\nendstream\n"
                                  "endobj\n"
                                  "5 0 obj\n<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n"
                                  "/Parent 6 0 R\n>>\nendobj\n"
                                  "6 0 obj\n<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>\nendobj\n"
                                  "7 0 obj\n<< /CreationDate (D:20261209134502)\n>>\nendobj\n"
                                  "xref\n0 8\n"
                                  "0000000000 65535 f \n"
                                  "0000000015 00000 n \n"
                                  "0000000064 00000 n \n"
                                  "0000000136 00000 n \n"
                                  "0000000284 00000 n \n"
                                  "0000000365 00000 n \n"
                                  "0000000470 00000 n \n"
                                  "0000000528 00000 n \n"
                                  "trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n582\n%%EOF\n";

// status stays -1 when the tool could not be started or did not exit normally.
struct ToolResult {
    int status = -1;
    std::string output;
};

ToolResult RunTool(const std::string& command) {
    ToolResult result;
    // Appending 2>&1 captures the tool's error output too, so failure messages show the tool's
    // complaints.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // pclose returns the raw wait status; only a normal exit yields its exit code.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Asks the shell whether the command can be found; only a zero exit status counts as present.
bool HaveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// qpdf exits 0 only when it found neither errors nor warnings (3: warnings, 2: errors).
void ExpectCleanPdf(const std::filesystem::path& path) {
    const ToolResult check = RunTool("qpdf --check '" + path.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    // Besides the exit status, the success message must appear and no warning may be printed.
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
}

class PdfDocumentTest : public ::testing::Test {
protected:
    // Points temporary files at the scratch folder so a test can count leftover spool files;
    // TearDown clears the override so later tests use the default folder again.
    void SetUp() override { TempDirectoryOverride = scratch_.Path().string(); }
    void TearDown() override { TempDirectoryOverride.clear(); }
    ScratchDir scratch_;
};

TEST(PdfSerializer, HeaderHasTheVersionAndABinaryComment) {
    TMemoryStream out;
    WritePdfHeader(out);
    // The header is the version line followed by a comment line of four bytes above 127.
    EXPECT_EQ(Text(out), "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
}

// WriteLineLf ends a line with LF alone and WriteRaw adds no terminator. LeftPadded pads on the
// left up to the width and leaves longer text whole.
TEST(PdfSerializer, LineHelpers) {
    TMemoryStream out;
    WriteLineLf(out, "trailer");
    WriteRaw(out, "<< ");
    WriteLineLf(out, "");
    EXPECT_EQ(Text(out), "trailer\n<< \n");
    EXPECT_EQ(LeftPadded("15", 10, '0'), "0000000015");
    EXPECT_EQ(LeftPadded("", 3, ' '), "   ");
    EXPECT_EQ(LeftPadded("12345678901", 10, '0'), "12345678901");  // never cut
}

TEST(PdfDocumentRoutines, NumberingCatalogPagesAndTree) {
    PdfObjectList list;
    PdfPageList pages;
    // Numbers follow the order of the calls: catalog 1, resources 2, pages 3 and 4, tree 5.
    auto catalog = CreateCatalog(list);
    EXPECT_EQ(catalog->ObjectNumber, 1);
    auto resources = std::make_unique<TIEPDFDictionaryObject>();
    AddIndirect(list, *resources);
    EXPECT_EQ(resources->ObjectNumber, 2);

    TIEPDFDictionaryObject& first = CreatePage(list, pages, resources.get(), 9, MediaBox(595, 842));
    // With no resources the page gets no /Resources entry. The content numbers 9 and 10 are only
    // referred to and are never added to list.
    TIEPDFDictionaryObject& second = CreatePage(list, pages, nullptr, 10, MediaBox(612, 792));
    EXPECT_EQ(first.ObjectNumber, 3);
    EXPECT_EQ(second.ObjectNumber, 4);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].get(), &first);

    auto tree = CreatePagesTree(list, pages);
    EXPECT_EQ(tree->ObjectNumber, 5);
    // Five entries, because the content streams were never added.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4], tree.get());

    TMemoryStream out;
    // WriteTo writes only an object's body, without the "n 0 obj" framing. The page bodies show
    // the Parent that CreatePagesTree set.
    tree->WriteTo(out);
    first.WriteTo(out);
    second.WriteTo(out);
    catalog->WriteTo(out);
    EXPECT_EQ(Text(out),
              "<< /Type /Pages\n/Kids [3 0 R 4 0 R ]\n/Count 2\n>>"
              "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 9 0 R\n/Parent 5 0 R\n>>"
              "<< /Type /Page\n/MediaBox [0 0 612 792 ]\n/Contents 10 0 R\n/Parent 5 0 R\n>>"
              "<< /Type /Catalog\n/Pages 5 0 R\n>>");
}

// With a bound on kids per node, pages go in groups under inner nodes: 7 pages, at most 3 kids,
// give a root of three nodes holding 3, 3 and 1 pages; within the bound the tree stays flat; past
// the bound squared, the document is refused.
TEST(PdfDocumentRoutines, PagesTreeWithBoundedKids) {
    PdfObjectList list;
    PdfPageList pages;
    auto catalog = CreateCatalog(list);
    // The catalog is 1 and the seven pages are 2 to 8.
    for (int i = 0; i < 7; ++i) CreatePage(list, pages, nullptr, 99, std::make_unique<TIEPDFArrayObject>());
    std::vector<std::unique_ptr<TIEPDFDictionaryObject>> nodes;
    // The root is numbered 9 before its inner nodes, which get 10, 11 and 12 and are handed over
    // through nodes.
    auto tree = CreatePagesTree(list, pages, 3, nodes);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(tree->ObjectNumber, 9);
    TMemoryStream out;
    tree->WriteTo(out);
    for (const auto& node : nodes) node->WriteTo(out);
    // pages[3] is object 5, the first page of the second group, so its Parent is 11.
    pages[3]->WriteTo(out);
    catalog->WriteTo(out);
    EXPECT_EQ(Text(out),
              "<< /Type /Pages\n/Kids [10 0 R 11 0 R 12 0 R ]\n/Count 7\n>>"
              "<< /Type /Pages\n/Parent 9 0 R\n/Kids [2 0 R 3 0 R 4 0 R ]\n/Count 3\n>>"
              "<< /Type /Pages\n/Parent 9 0 R\n/Kids [5 0 R 6 0 R 7 0 R ]\n/Count 3\n>>"
              "<< /Type /Pages\n/Parent 9 0 R\n/Kids [8 0 R ]\n/Count 1\n>>"
              "<< /Type /Page\n/MediaBox []\n/Contents 99 0 R\n/Parent 11 0 R\n>>"
              "<< /Type /Catalog\n/Pages 9 0 R\n>>");

    PdfObjectList flatList;
    PdfPageList flatPages;
    auto flatCatalog = CreateCatalog(flatList);
    for (int i = 0; i < 3; ++i) CreatePage(flatList, flatPages, nullptr, 99, std::make_unique<TIEPDFArrayObject>());
    std::vector<std::unique_ptr<TIEPDFDictionaryObject>> none;
    // Three pages fit a bound of 3, so no inner nodes are made and the root's Kids are the pages
    // themselves.
    auto flat = CreatePagesTree(flatList, flatPages, 3, none);
    EXPECT_TRUE(none.empty());
    TMemoryStream flatOut;
    flat->WriteTo(flatOut);
    EXPECT_EQ(Text(flatOut), "<< /Type /Pages\n/Kids [2 0 R 3 0 R 4 0 R ]\n/Count 3\n>>");

    PdfObjectList bigList;
    auto bigCatalog = CreateCatalog(bigList);
    // Reuses the seven pages, which already have a Parent; 7 is more than 2 x 2, so the call
    // throws.
    EXPECT_THROW(CreatePagesTree(bigList, pages, 2, nodes), EIEException);  // 7 pages > 2 x 2
}

TEST(PdfDocumentRoutines, EmptyPagesTree) {
    PdfObjectList list;
    auto catalog = CreateCatalog(list);
    // An empty page list still yields a root with empty Kids and Count 0, numbered 2 after the
    // catalog.
    auto tree = CreatePagesTree(list, PdfPageList());
    TMemoryStream out;
    tree->WriteTo(out);
    catalog->WriteTo(out);
    EXPECT_EQ(Text(out), "<< /Type /Pages\n/Kids []\n/Count 0\n>><< /Type /Catalog\n/Pages 2 0 R\n>>");
}

TEST_F(PdfDocumentTest, OnePageDocumentByteForByte) {
    HandMadeDocument doc;
    TMemoryStream out;
    BuildSmallExample(doc, out);
    // 817 is the 582 bytes before the xref plus 235 bytes of table and trailer.
    EXPECT_EQ(out.Size(), 817);
    EXPECT_EQ(Text(out), kSmallExample);
    // Each object's offset is where its "n 0 obj" line starts.
    for (const TIEPDFObject* object : doc.list)
        EXPECT_EQ(Text(out).substr(static_cast<size_t>(object->FileOffset), 8),
                  std::to_string(object->ObjectNumber) + " 0 obj\n")
            << object->ObjectNumber;
}

TEST_F(PdfDocumentTest, CompleteFilesPassQpdfAndPdfinfo) {
    // Skipped, not failed, when either tool is missing.
    if (!HaveTool("qpdf") || !HaveTool("pdfinfo")) GTEST_SKIP() << "qpdf or pdfinfo is not installed";
    const auto small = scratch_ / "small.pdf";
    {
        HandMadeDocument doc;
        // The braces end the stream's life, so the file is complete before the tools read it.
        TIEWideFileStream out(small, OpenCreate);
        BuildSmallExample(doc, out);
    }
    ExpectCleanPdf(small);
    const ToolResult smallInfo = RunTool("pdfinfo '" + small.string() + "'");
    EXPECT_EQ(smallInfo.status, 0) << smallInfo.output;
    // pdfinfo pads labels to a fixed column; the trailing newline keeps "1" from matching the
    // start of a longer count.
    EXPECT_NE(smallInfo.output.find("Pages:           1\n"), std::string::npos) << smallInfo.output;
    EXPECT_NE(smallInfo.output.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << smallInfo.output;
    EXPECT_NE(smallInfo.output.find("PDF version:     1.4"), std::string::npos) << smallInfo.output;

    // Two pages, an RGB image, escaped names and Info strings that need escaping.
    const auto two = scratch_ / "two.pdf";
    {
        HandMadeDocument doc;
        std::vector<uint8_t> rgb;
        // 4 x 3 pixels with 3 components each gives 36 bytes, with the first component stepping by
        // 20 from 0 to 220.
        for (int i = 0; i < 4 * 3; ++i) rgb.insert(rgb.end(), {static_cast<uint8_t>(i * 20), 0x80, 0xFF});
        // The key "lm 1" is written escaped as /lm#201, so the content stream must use that form.
        // The height is 612 x 3 / 4 = 459, placed at y 333 = 792 - 459.
        doc.AddPage(rgb, 4, 3, "DeviceRGB", 8, "lm 1", "q\n612 0 0 459 0 333 cm\n/lm#201 Do\nQ", 612, 792);
        // 8 pixels at 1 bit is one byte per row; 595 x 2 / 8 = 148.75 gives 148, placed at y 694 =
        // 842 - 148.
        doc.AddPage({0xF0, 0x0F}, 8, 2, "DeviceGray", 1, "lm2", "q\n595 0 0 148 0 694 cm\n/lm2 Do\nQ", 595, 842);
        TIEWideFileStream out(two, OpenCreate);
        // The Title holds parentheses, a backslash and CR LF, which must all be escaped in the
        // literal string; the Author holds a byte above 127, which is written raw.
        doc.Close(out, {{"Title", "Scan (page 1) \\ done\r\n"}, {"Author", "Z\xFCrich"}, {"CreationDate", "D:20261209134502"}});
    }
    ExpectCleanPdf(two);
    // The page range makes pdfinfo print each page's size.
    const ToolResult twoInfo = RunTool("pdfinfo -f 1 -l 2 '" + two.string() + "'");
    EXPECT_EQ(twoInfo.status, 0) << twoInfo.output;
    // Only the text before the trailing CR LF is searched for.
    EXPECT_NE(twoInfo.output.find("Title:           Scan (page 1) \\ done"), std::string::npos) << twoInfo.output;
    EXPECT_NE(twoInfo.output.find("Author:          Z\xC3\xBCrich"), std::string::npos) << twoInfo.output;
    EXPECT_NE(twoInfo.output.find("Pages:           2\n"), std::string::npos) << twoInfo.output;
    EXPECT_NE(twoInfo.output.find("Page    1 size:  612 x 792 pts (letter)"), std::string::npos) << twoInfo.output;
    EXPECT_NE(twoInfo.output.find("Page    2 size:  595 x 842 pts (A4)"), std::string::npos) << twoInfo.output;
    if (HaveTool("pdfimages")) {
        const ToolResult images = RunTool("pdfimages -list '" + two.string() + "'");
        // The columns are width, height, color, components, bits per component and type.
        EXPECT_NE(images.output.find("image       4     3  rgb     3   8  image"), std::string::npos) << images.output;
        EXPECT_NE(images.output.find("image       8     2  gray    1   1  image"), std::string::npos) << images.output;
    }
    // Every spool file has been deleted once both documents were destroyed at the end of their
    // blocks.
    EXPECT_TRUE(test::FilesMatching(scratch_.Path(), "ietemp-", ".tmp").empty());
}

TEST(PdfSerializer, TrailerWithoutInfo) {
    PdfObjectList list;
    auto catalog = CreateCatalog(list);
    TMemoryStream out;
    WriteObjects(out, list);
    // With no header the catalog starts at offset 0, which its entry shows. Its 36 bytes put
    // startxref at 36, no tree means no /Pages, and a null Info leaves /Info out of the trailer.
    WriteXrefAndTrailer(out, list, nullptr);
    EXPECT_EQ(Text(out),
              "1 0 obj\n<< /Type /Catalog\n>>\nendobj\n"
              "xref\n0 2\n0000000000 65535 f \n0000000000 00000 n \n"
              "trailer\n<< /Size 2\n/Root 1 0 R\n>>\nstartxref\n36\n%%EOF\n");
}

// Each entry is a 10-digit zero-padded offset, so 49 = 9 bytes of "xref\n0 2\n" plus two 20-byte
// entries.
TEST(PdfSerializer, CrossReferenceEntriesHoldOffsetsUpToTenDigits) {
    const struct {
        int64_t offset;
        const char* entry;
    } cases[] = {
        {0, "0000000000 00000 n \n"},
        {15, "0000000015 00000 n \n"},
        {2147483647, "2147483647 00000 n \n"},
        {2147483648, "2147483648 00000 n \n"},  // past 2 GiB
        {4294967296, "4294967296 00000 n \n"},  // past 4 GiB
        {9999999999, "9999999999 00000 n \n"},  // the largest that fits
    };
    for (const auto& c : cases) {
        PdfObjectList list;
        TIEPDFBooleanObject object(true);
        AddIndirect(list, object);
        // The offset is set by hand; nothing is written before the table.
        object.FileOffset = c.offset;
        TMemoryStream out;
        WriteXrefAndTrailer(out, list, nullptr);
        EXPECT_EQ(Text(out).substr(0, 49), std::string("xref\n0 2\n0000000000 65535 f \n") + c.entry);
    }
    PdfObjectList list;
    TIEPDFBooleanObject object(true);
    AddIndirect(list, object);
    // 10000000000 needs 11 digits, so writing the table throws instead of cutting the number
    // short.
    object.FileOffset = 10000000000;
    TMemoryStream out;
    EXPECT_THROW(WriteXrefAndTrailer(out, list, nullptr), EIEException);
}

// Reads count bytes at a position of a file.
std::string ReadAt(TStream& file, int64_t position, int64_t count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    file.SetPosition(position);
    // Shortened to the byte count Read returns, so a read near the end of the file gives fewer
    // bytes.
    bytes.resize(static_cast<size_t>(file.Read(bytes.data(), count)));
    return bytes;
}

TEST_F(PdfDocumentTest, DocumentPastFourGiBGetsACorrectCrossReferenceTable) {
    // The body starts 5 GiB into a sparse file, so every offset needs more than 32 bits.
    constexpr int64_t kBodyStart = int64_t{5} << 30;
    const auto path = scratch_ / "big.pdf";
    HandMadeDocument doc;
    {
        TIEWideFileStream out(path, OpenCreate);
        WritePdfHeader(out);
        // Moving past the end leaves a gap after the header, so the first object starts at
        // kBodyStart.
        out.SetPosition(kBodyStart);
        doc.AddPage({0xFF, 0x00}, 8, 2, "DeviceGray", 1, "lm1", "q\n595 0 0 148 0 694 cm\n/lm1 Do\nQ", 595, 842);
        // Mirrors Close, except that the header is already written and Info stays empty.
        doc.tree = CreatePagesTree(doc.list, doc.pages);
        doc.info = std::make_unique<TIEPDFDictionaryObject>();
        AddIndirect(doc.list, *doc.info);
        WriteObjects(out, doc.list);
        WriteXrefAndTrailer(out, doc.list, doc.info.get());
    }

    TIEWideFileStream in(path, OpenRead);
    const int64_t size = in.Size();
    // The last 40 bytes hold "startxref\n", the offset digits and "%%EOF\n".
    const std::string tail = ReadAt(in, size - 40, 40);
    const size_t mark = tail.find("startxref\n");
    ASSERT_NE(mark, std::string::npos);
    // stoll stops at the newline after the digits.
    const int64_t xref = std::stoll(tail.substr(mark + 10));
    EXPECT_GT(xref, kBodyStart);
    // 8 entries are the seven objects plus free entry 0; 29 bytes are "xref\n0 8\n" plus the
    // 20-byte free entry.
    EXPECT_EQ(ReadAt(in, xref, 29), "xref\n0 8\n0000000000 65535 f \n");
    for (int number = 1; number <= 7; ++number) {
        // Entry n starts at xref + 29 + 20 x (n - 1).
        const std::string entry = ReadAt(in, xref + 29 + 20 * (number - 1), 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \n");
        const int64_t offset = std::stoll(entry.substr(0, 10));
        EXPECT_GE(offset, kBodyStart);
        // list is in numbering order, so list[n - 1] is object n.
        EXPECT_EQ(offset, doc.list[static_cast<size_t>(number - 1)]->FileOffset);
        const std::string line = std::to_string(number) + " 0 obj\n";
        EXPECT_EQ(ReadAt(in, offset, static_cast<int64_t>(line.size())), line) << number;
    }
    // The first image is object 3.
    EXPECT_EQ(ReadAt(in, doc.images[0]->FileOffset, 16), "3 0 obj\n<< /Type");
}

TEST_F(PdfDocumentTest, OffsetsBeyondTenDigitsAreRefusedNotTruncated) {
    const auto path = scratch_ / "huge.pdf";
    PdfObjectList list;
    auto catalog = CreateCatalog(list);
    TIEPDFBooleanObject second(false);
    AddIndirect(list, second);
    TIEWideFileStream out(path, OpenCreate);
    // Without a pages tree the catalog is 36 bytes, so the second object starts at 9999999990 + 36
    // = 10000000026, one digit too many.
    out.SetPosition(9999999990);  // the catalog still fits, the second object does not
    WriteObjects(out, list);
    EXPECT_EQ(catalog->FileOffset, 9999999990);
    EXPECT_GT(second.FileOffset, 9999999999);
    try {
        WriteXrefAndTrailer(out, list, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const EIEException& e) {
        // The message names both the offset and the object number.
        EXPECT_EQ(std::string(e.what()),
                  "The offset 10000000026 of PDF object 2 does not fit the cross-reference table");
    }
}

}  // namespace
}  // namespace quirelle
