// The PDF writer's PDF/A-1b mode: the document information said the same in Info and XMP, the
// catalog's metadata and output intent, the file identifier, CMYK images under the press profile,
// and the images PDF/A refuses. Preflight's verdict on whole documents is in pdfa_preflight_test.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "image/iecolorprofiles.h"
#include "image/ieutils.h"
#include "io/imageio.h"
#include "output/pdf/iepdfa.h"
#include "output/pdf/iepdfpages.h"
#include "params/iecodings.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "tests/support/pages.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ScratchDir;
using test::ShellQuote;

std::string Text(const TMemoryStream& m) { return std::string(m.Bytes().begin(), m.Bytes().end()); }

std::tm DateWithOffset(int year, int month, int day, int hour, int minute, int second, long offsetSeconds) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_gmtoff = offsetSeconds;
    return tm;
}

// A small 1-bit page of stripes; `variant` changes one pixel.
void DrawSmallPage(TIEBitmap& page, int variant = 0) {
    page.Allocate(16, 4, ie1g);
    for (int32_t y = 0; y < 4; ++y) std::memset(page.RowAddress(y), y % 2 ? 0x00 : 0xFF, 2);
    if (variant) page.RowAddress(0)[0] ^= 0x80;
}

// A document of the given pages (each a TIEBitmap with its coding, or a compressed image).
struct Doc {
    PdfConformance conformance = PdfConformance::PdfA1b;
    PdfDocumentInfo info;
    std::unique_ptr<PdfDocState> state;

    explicit Doc(PdfConformance c = PdfConformance::PdfA1b) : conformance(c), state(PdfOpenDocument(c)) {
        info.Created = test::FixedDocumentDate();
        info.Modified = info.Created;
    }
    void AddSmallPage(int variant = 0, uint8_t coding = CodingCode(PdfCoding::None)) {
        TIEBitmap page;
        DrawSmallPage(page, variant);
        TIOParamsVals params;
        params.PdfImageCoding = coding;
        ProgressRecord progress;
        PdfAppendImagePage(*state, page, params, progress);
    }
    // A 1 x 1 gray image kept in memory (no temporary file), for documents of many pages.
    void AddTinyPage() {
        const uint8_t pixel = 128;
        auto image = std::make_unique<TIEPDFStreamObject>(std::span<const uint8_t>(&pixel, 1));
        TIEPDFDictionaryObject& dict = image->Dictionary();
        dict.Insert(0, "Type", std::make_unique<TIEPDFNameObject>("XObject"));
        dict.Insert(1, "Subtype", std::make_unique<TIEPDFNameObject>("Image"));
        dict.Add("ColorSpace", std::make_unique<TIEPDFNameObject>("DeviceGray"));
        dict.Add("BitsPerComponent", std::make_unique<TIEPDFNumericObject>(8));
        dict.Add("Width", std::make_unique<TIEPDFNumericObject>(1));
        dict.Add("Height", std::make_unique<TIEPDFNumericObject>(1));
        PdfAppendPageImage(*state, PdfPageImage{1, 1, std::move(image)}, 595, 842);
    }
    void Add(CompressedImage image) { PdfAppendPageImage(*state, PdfPassthroughPageImage(std::move(image)), 595, 842); }
    std::string Close() {
        TMemoryStream out;
        PdfCloseDocument(state, out, info);
        return Text(out);
    }
};

// The text of object n ("n 0 obj" up to "endobj").
std::string ObjectText(const std::string& pdf, int n) {
    const std::string head = "\n" + std::to_string(n) + " 0 obj\n";
    const size_t at = pdf.find(head);
    if (at == std::string::npos) return {};
    return pdf.substr(at + head.size(), pdf.find("\nendobj", at) - at - head.size());
}

// The data of stream object n.
std::string StreamData(const std::string& pdf, int n) {
    const std::string object = ObjectText(pdf, n);
    const size_t start = object.find("\nstream\n");
    const size_t end = object.rfind("\nendstream");
    return start == std::string::npos || end == std::string::npos ? std::string() : object.substr(start + 8, end - start - 8);
}

std::string TrailerId(const std::string& pdf) {
    const size_t at = pdf.find("/ID [<");
    return at == std::string::npos ? std::string() : pdf.substr(at, pdf.find('\n', at) - at);
}

// The object number a catalog entry refers to ("/Metadata 8 0 R").
int CatalogRef(const std::string& pdf, const std::string& key) {
    const std::string catalog = ObjectText(pdf, 1);
    const size_t at = catalog.find("/" + key + " ");
    return at == std::string::npos ? 0 : std::atoi(catalog.c_str() + at + key.size() + 2);
}

// Reads a PDF/A file back with two outside readers: qpdf gives the Info strings as UTF-8 (from
// UTF-16 or PDFDocEncoding) and the metadata stream's bytes, and Python's XML parser the XMP
// properties. Each line: "info" or "xmp", a tab, the key, a tab and the UTF-8 value in hex.
const char* kReadBack = R"(
import base64, json, subprocess, sys
import xml.etree.ElementTree as ET
doc = json.loads(subprocess.run(['qpdf', '--json=2', '--json-key=qpdf', '--json-stream-data=inline', '--decode-level=none',
                                 sys.argv[1]], check=True, capture_output=True).stdout)['qpdf'][1]
obj = lambda ref: doc['obj:' + ref]
for key, value in obj(doc['trailer']['value']['/Info'])['value'].items():
    print('info\t' + key[1:] + '\t' + value[2:].encode('utf-8').hex())
xmp = base64.b64decode(obj(obj('1 0 R')['value']['/Metadata'])['stream']['data'])
names = {'http://purl.org/dc/elements/1.1/': 'dc', 'http://ns.adobe.com/pdf/1.3/': 'pdf',
         'http://ns.adobe.com/xap/1.0/': 'xmp', 'http://www.aiim.org/pdfa/ns/id/': 'pdfaid'}
RDF = '{http://www.w3.org/1999/02/22-rdf-syntax-ns#}'
for description in ET.fromstring(xmp).iter(RDF + 'Description'):
    for prop in description:
        ns, local = prop.tag[1:].split('}')
        items = list(prop.iter(RDF + 'li'))
        value = items[0].text if items else prop.text
        print('xmp\t' + names.get(ns, ns) + ':' + local + '\t' + (value or '').encode('utf-8').hex())
)";

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Non-ASCII texts in several scripts, XML's own characters, line ends and characters XML cannot
// carry; the creation and modification dates differ, with offsets from UTC of both signs. What an
// outside reader gets from Info and from XMP is the same for every row of the table, and the
// dates are the ones given, each in its own place.
TEST(PdfA, InfoAndXmpSayTheSameInEveryLanguage) {
    if (!test::HaveProgram("qpdf") || !test::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "qpdf or python3 is missing";
    ScratchDir dir;
    Doc doc;
    doc.info.Title = "Z\xC3\xBCrich \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC <&> \"x\" 'y'";
    doc.info.Author = "J\xC3\xB6rg M\xC3\xBCller; \xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0";
    doc.info.Subject = "line one\r\nline two\ttab \x01 bell\x07";
    doc.info.Keywords = "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87, \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A, \xF0\x9F\x98\x80";
    doc.info.Creator = "bad \xFF utf-8";
    doc.info.Producer = "Quirelle";
    doc.info.Created = DateWithOffset(2026, 12, 9, 13, 45, 2, 3600);
    doc.info.Modified = DateWithOffset(2027, 1, 2, 3, 4, 5, -(3 * 3600 + 1800));
    doc.AddSmallPage();
    const std::string pdf = doc.Close();
    test::WriteFileBytes(dir / "doc.pdf", std::vector<uint8_t>(pdf.begin(), pdf.end()));
    test::WriteFileBytes(dir / "read.py", std::vector<uint8_t>(kReadBack, kReadBack + std::strlen(kReadBack)));

    std::string out;
    ASSERT_EQ(test::RunCommand("/usr/bin/python3 " + ShellQuote((dir / "read.py").string()) + " " +
                                   ShellQuote((dir / "doc.pdf").string()),
                               &out),
              0)
        << out;
    std::map<std::string, std::string> info, xmp;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        (line.substr(0, a) == "info" ? info : xmp)[line.substr(a + 1, b - a - 1)] = FromHex(line.substr(b + 1));
    }
    const std::string replacement = "\xEF\xBF\xBD";
    const std::map<std::string, std::string> expected = {
        {"Title", doc.info.Title},
        {"Author", doc.info.Author},
        {"Subject", "line one\r\nline two\ttab " + replacement + " bell" + replacement},
        {"Keywords", doc.info.Keywords},
        {"Creator", "bad " + replacement + " utf-8"},
        {"Producer", "Quirelle"},
    };
    for (const PdfInfoXmpRow& row : kPdfInfoXmpRows) {
        SCOPED_TRACE(row.InfoKey);
        ASSERT_TRUE(info.count(row.InfoKey));
        ASSERT_TRUE(xmp.count(row.XmpProperty));
        if (row.Text) {
            EXPECT_EQ(info[row.InfoKey], expected.at(row.InfoKey));
            EXPECT_EQ(xmp[row.XmpProperty], expected.at(row.InfoKey));
        }
    }
    EXPECT_EQ(info["CreationDate"], "D:20261209134502+01'00'");
    EXPECT_EQ(xmp["xmp:CreateDate"], "2026-12-09T13:45:02+01:00");
    EXPECT_EQ(info["ModDate"], "D:20270102030405-03'30'");
    EXPECT_EQ(xmp["xmp:ModifyDate"], "2027-01-02T03:04:05-03:30");
    EXPECT_EQ(xmp["pdfaid:part"], "1");
    EXPECT_EQ(xmp["pdfaid:conformance"], "B");
    EXPECT_EQ(info.size(), 8u);
    EXPECT_EQ(xmp.size(), 10u);

    // Unset texts are in neither place; the dates always are.
    Doc bare;
    const std::string barePdf = bare.Close();
    const std::string packet = StreamData(barePdf, CatalogRef(barePdf, "Metadata"));
    EXPECT_EQ(packet.find("dc:"), std::string::npos);
    EXPECT_EQ(packet.find("pdf:"), std::string::npos);
    EXPECT_NE(packet.find("<xmp:CreateDate>2026-12-09T13:45:02+00:00</xmp:CreateDate>"), std::string::npos);
    EXPECT_EQ(ObjectText(barePdf, 4),  // no pages: catalog, resources, pages tree, Info
              "<< /CreationDate (D:20261209134502+00'00')\n/ModDate (D:20261209134502+00'00')\n>>");
}

// The catalog of a PDF/A document names its metadata, an uncompressed XMP stream, and one GTS_PDFA1
// output intent whose profile is sRGB as ICC version 2; the trailer has an /ID. A plain document
// has none of these.
TEST(PdfA, CatalogHoldsMetadataAndTheSrgbOutputIntent) {
    Doc doc;
    doc.AddSmallPage();
    const std::string pdf = doc.Close();
    // One page: catalog 1, resources 2, page 3..5, pages tree 6, Info 7, then metadata and profile.
    EXPECT_EQ(ObjectText(pdf, 1),
              "<< /Type /Catalog\n/Pages 6 0 R\n/Metadata 8 0 R\n/OutputIntents [<< /Type /OutputIntent\n/S /GTS_PDFA1\n"
              "/OutputConditionIdentifier (sRGB IEC61966-2.1)\n/RegistryName (http://www.color.org)\n"
              "/Info (sRGB IEC61966-2.1)\n/DestOutputProfile 9 0 R\n>> ]\n>>");
    const std::string metadata = ObjectText(pdf, 8);
    EXPECT_EQ(metadata.rfind("<< /Type /Metadata\n/Subtype /XML\n/Length ", 0), 0u) << metadata;
    EXPECT_EQ(metadata.find("/Filter"), std::string::npos);
    const std::string packet = StreamData(pdf, 8);
    EXPECT_EQ(packet.rfind("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>", 0), 0u);
    EXPECT_NE(packet.find("<pdfaid:part>1</pdfaid:part>\n<pdfaid:conformance>B</pdfaid:conformance>"), std::string::npos);
    EXPECT_EQ(packet.substr(packet.size() - 19), "<?xpacket end=\"w\"?>");

    EXPECT_EQ(ObjectText(pdf, 9).rfind("<< /Length 8796\n/N 3\n>>", 0), 0u) << ObjectText(pdf, 9).substr(0, 40);
    const std::string profile = StreamData(pdf, 9);
    ASSERT_GE(profile.size(), 128u);
    EXPECT_EQ(profile[8], 2);                      // ICC version 2.x, which PDF 1.4 takes
    EXPECT_EQ(profile.substr(12, 4), "mntr");      // a display profile
    EXPECT_EQ(profile.substr(16, 8), "RGB XYZ ");  // of RGB, with XYZ as connection space
    EXPECT_EQ(profile.substr(36, 4), "acsp");
    EXPECT_TRUE(std::regex_match(TrailerId(pdf), std::regex("/ID \\[<([0-9A-F]{32})> <\\1>\\]"))) << TrailerId(pdf);

    Doc plain(PdfConformance::Plain);
    plain.AddSmallPage();
    const std::string plainPdf = plain.Close();
    EXPECT_EQ(ObjectText(plainPdf, 1), "<< /Type /Catalog\n/Pages 6 0 R\n>>");
    EXPECT_EQ(TrailerId(plainPdf), "");
    EXPECT_EQ(ObjectText(plainPdf, 7), "<< /CreationDate (D:20261209134502)\n>>");
}

// The identifier is made from the document: the same pages, texts and dates give the same file,
// byte for byte, and a change to any of them gives another identifier.
TEST(PdfA, FileIdentifierFollowsContentTextsAndDates) {
    auto make = [](int pixel, const std::string& title, int second, int pages) {
        Doc doc;
        doc.info.Title = title;
        doc.info.Created.tm_sec = second;
        for (int i = 0; i < pages; ++i) doc.AddSmallPage(pixel, CodingCode(PdfCoding::Flate));
        return doc.Close();
    };
    const std::string base = make(0, "Title", 2, 1);
    EXPECT_EQ(make(0, "Title", 2, 1), base);
    const std::string id = TrailerId(base);
    const struct {
        const char* change;
        std::string pdf;
    } changes[] = {
        {"one pixel", make(1, "Title", 2, 1)},
        {"the title", make(0, "Titel", 2, 1)},
        {"the date", make(0, "Title", 3, 1)},
        {"a second page", make(0, "Title", 2, 2)},
    };
    for (const auto& c : changes) EXPECT_NE(TrailerId(c.pdf), id) << c.change;
}

// PDF/A-1 has no LZW, no transparency and no interpolation: such an image is refused with a
// message that says why, the document stays as it was and is still written whole.
TEST(PdfA, ForbiddenImagesAreRefusedAndLeaveTheDocumentAsItWas) {
    const struct {
        const char* what;
        const char* key;  // an entry added to an uncompressed image
        const char* message;
    } cases[] = {
        {"LZW", nullptr, "LZW"},
        {"soft mask", "SMask", "transparency"},
        {"mask", "Mask", "transparency"},
        {"interpolation", "Interpolate", "interpolation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Doc doc;
        doc.AddSmallPage();
        TIEBitmap page;
        DrawSmallPage(page);
        TIOParamsVals params;
        params.PdfImageCoding = c.key ? CodingCode(PdfCoding::None) : CodingCode(PdfCoding::Lzw);
        ProgressRecord progress;
        PdfPageImage image = PdfEncodePageImage(page, params, progress);
        if (c.key) {
            if (std::string(c.key) == "Interpolate")
                image.Stream->Dictionary().Add(c.key, std::make_unique<TIEPDFBooleanObject>(true));
            else
                image.Stream->Dictionary().Add(c.key, std::make_unique<TIEPDFRefObject>(99, 0));
        }
        try {
            PdfAppendPageImage(*doc.state, std::move(image), 595, 842);
            ADD_FAILURE() << "accepted";
        } catch (const EIEException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("PDF/A"), std::string::npos) << e.what();
        }
        EXPECT_EQ(doc.state->Pages.size(), 1u);
        EXPECT_EQ(doc.state->Objects.size(), 5u);
        const std::string pdf = doc.Close();
        EXPECT_NE(pdf.find("/Count 1\n"), std::string::npos);
        EXPECT_EQ(pdf.find("LZWDecode"), std::string::npos);
    }
    // The same LZW page in a plain document is written.
    Doc plain(PdfConformance::Plain);
    plain.AddSmallPage(0, CodingCode(PdfCoding::Lzw));
    EXPECT_NE(plain.Close().find("/Filter /LZWDecode"), std::string::npos);
}

// CMYK images get the press profile's ICCBased colour space; the profile is embedded once, as
// the zlib data the engine keeps it in, and the image data and its Decode array are unchanged.
// Plain documents keep DeviceCMYK.
TEST(PdfA, CmykImagesGetThePressProfileOnceAndKeepTheirData) {
    auto cmyk = [](bool inverted, char fill) {
        CompressedImage image;
        image.Type = CompressedImage::Kind::Jpeg;
        image.Width = 4;
        image.Height = 2;
        image.Components = 4;
        image.InvertedCmyk = inverted;
        image.Data.assign(40, static_cast<uint8_t>(fill));
        return image;
    };
    Doc doc;
    doc.AddSmallPage();
    doc.Add(cmyk(false, 'a'));  // the profile comes before this image: object 6, the image 7
    doc.Add(cmyk(true, 'b'));
    const std::string pdf = doc.Close();
    const std::string profile = ObjectText(pdf, 6);
    const std::span<const uint8_t> zlib = PressProfileZlib();
    EXPECT_EQ(profile.rfind("<< /Length " + std::to_string(zlib.size()) + "\n/Filter /FlateDecode\n/N 4\n>>", 0), 0u);
    EXPECT_EQ(StreamData(pdf, 6), std::string(zlib.begin(), zlib.end()));
    for (int object : {7, 10}) {
        SCOPED_TRACE(object);
        EXPECT_NE(ObjectText(pdf, object).find("/ColorSpace [/ICCBased 6 0 R ]"), std::string::npos) << ObjectText(pdf, object);
        EXPECT_EQ(StreamData(pdf, object), std::string(40, object == 7 ? 'a' : 'b'));
    }
    EXPECT_NE(ObjectText(pdf, 10).find("/Decode [1 0 1 0 1 0 1 0 ]"), std::string::npos);
    EXPECT_EQ(pdf.find("DeviceCMYK"), std::string::npos);
    EXPECT_NE(pdf.find("/XObject << /lm1 3 0 R\n/lm2 7 0 R\n/lm3 10 0 R\n>>"), std::string::npos);

    Doc plain(PdfConformance::Plain);
    plain.Add(cmyk(false, 'a'));
    const std::string plainPdf = plain.Close();
    EXPECT_NE(plainPdf.find("/ColorSpace /DeviceCMYK"), std::string::npos);
    EXPECT_EQ(plainPdf.find("ICCBased"), std::string::npos);
}

// PDF/A-1 allows no dictionary of more than 4095 entries and no array of more than 8191 items: a
// document of more pages shares a new resources dictionary every 4095 pages and has a pages tree
// of two levels. Plain documents keep the one resources dictionary and the flat tree.
TEST(PdfA, ManyPagesStayWithinTheLimitsOfDictionariesAndArrays) {
    if (!test::HaveProgram("qpdf")) GTEST_SKIP() << "qpdf is missing";
    ScratchDir dir;
    constexpr int kPages = 8200;
    Doc doc;
    for (int i = 0; i < kPages; ++i) doc.AddTinyPage();
    ASSERT_EQ(doc.state->MoreResources.size(), 2u);
    EXPECT_EQ(doc.state->XObjects->Count(), kPages - 2 * kPdfAMaxDictionaryEntries);
    // Pages 4096 and 8191 are the first to use the new resources, each registered just before.
    EXPECT_EQ(doc.state->MoreResources[0]->ObjectNumber, 3 + 3 * 4095);
    const std::string pdf = doc.Close();
    const std::string xobjects = ObjectText(pdf, 2);
    EXPECT_NE(xobjects.find("/lm4095 "), std::string::npos);
    EXPECT_EQ(xobjects.find("/lm4096 "), std::string::npos);
    const std::string second = ObjectText(pdf, 3 + 3 * 4095);
    EXPECT_EQ(second.rfind("<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm4096 ", 0), 0u) << second.substr(0, 60);
    EXPECT_NE(ObjectText(pdf, 3 + 3 * 4095 + 3).find("/Resources " + std::to_string(3 + 3 * 4095) + " 0 R"), std::string::npos);
    test::WriteFileBytes(dir / "many.pdf", std::vector<uint8_t>(pdf.begin(), pdf.end()));
    std::string out;
    EXPECT_EQ(test::RunCommand("qpdf --check " + ShellQuote((dir / "many.pdf").string()) + " >/dev/null && qpdf --show-npages " +
                                   ShellQuote((dir / "many.pdf").string()),
                               &out),
              0);
    EXPECT_EQ(out, std::to_string(kPages) + "\n");
    // The tree: the root with two inner nodes of 8191 and 9 pages.
    const int root = CatalogRef(pdf, "Pages");
    const std::string tree = ObjectText(pdf, root);
    EXPECT_EQ(tree, "<< /Type /Pages\n/Kids [" + std::to_string(root + 1) + " 0 R " + std::to_string(root + 2) +
                        " 0 R ]\n/Count 8200\n>>");
    EXPECT_NE(ObjectText(pdf, root + 1).find("/Parent " + std::to_string(root) + " 0 R\n/Kids [5 0 R "), std::string::npos);
    EXPECT_NE(ObjectText(pdf, root + 1).find("/Count 8191\n"), std::string::npos);
    EXPECT_NE(ObjectText(pdf, root + 2).find("/Count 9\n"), std::string::npos);
    EXPECT_NE(ObjectText(pdf, 5).find("/Parent " + std::to_string(root + 1) + " 0 R"), std::string::npos);

    Doc plain(PdfConformance::Plain);
    for (int i = 0; i < 4100; ++i) plain.AddTinyPage();
    EXPECT_TRUE(plain.state->MoreResources.empty());
    EXPECT_NE(ObjectText(plain.Close(), 2).find("/lm4100 "), std::string::npos);
}

// What XML can carry stays as it is; what it cannot becomes U+FFFD, the same in Info and XMP.
TEST(PdfA, ArchivalTextKeepsWhatXmlCanCarry) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in, archival, xml;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"a<b>&c", "a<b>&c", "a&lt;b&gt;&amp;c"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r", "tab\tlf\ncr&#xD;"},
        {std::string("nul\0x", 5), "nul" + fffd + "x", "nul" + fffd + "x"},
        {"esc\x1b del\x7f", "esc" + fffd + " del\x7f", "esc" + fffd + " del\x7f"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd, fffd + fffd},         // U+FFFE, U+FFFF
        {"cut \xE2\x82", "cut " + fffd, "cut " + fffd},                 // ill-formed UTF-8
        {"\xF0\x9F\x98\x80 \xE6\x9D\xB1", "\xF0\x9F\x98\x80 \xE6\x9D\xB1", "\xF0\x9F\x98\x80 \xE6\x9D\xB1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PdfArchivalText(c.in), c.archival) << c.in;
        EXPECT_EQ(XmlText(c.in), c.xml) << c.in;
    }
}

// The I/O object begins a document to the standard its parameter set names at that moment;
// PdfWriteSinglePage follows the parameter set as well.
TEST(PdfA, ImageIoAndSinglePagesFollowTheParameterSet) {
    ScratchDir dir;
    TImageIO io;
    io.Bitmap()->Allocate(8, 8, ie1g);
    io.Bitmap()->Fill(255);
    for (PdfConformance standard : {PdfConformance::PdfA1b, PdfConformance::Plain}) {
        const bool archival = standard == PdfConformance::PdfA1b;
        const auto path = dir / (archival ? "a.pdf" : "plain.pdf");
        io.Params().PdfStandard = standard;
        io.BeginPdfDocument(path);
        io.AddPdfPage();
        io.Params().PdfStandard = archival ? PdfConformance::Plain : PdfConformance::PdfA1b;  // too late to matter
        io.EndPdfDocument();
        const auto bytes = test::ReadFileBytes(path);
        const std::string pdf(bytes.begin(), bytes.end());
        EXPECT_EQ(pdf.find("/S /GTS_PDFA1") != std::string::npos, archival) << path;
        EXPECT_EQ(pdf.find("/ID [<") != std::string::npos, archival) << path;

        TIOParamsVals params;
        params.PdfStandard = standard;
        ProgressRecord progress;
        TMemoryStream single;
        TIEBitmap page;
        DrawSmallPage(page);
        PdfWriteSinglePage(single, page, params, progress);
        EXPECT_EQ(Text(single).find("pdfaid:part") != std::string::npos, archival);
    }
}

}  // namespace
}  // namespace quirelle
