// PDF/A-1b documents as users make them, proved by Apache PDFBox Preflight: quirelle-convert
// --pdfa with every coding (auto with JPEG gray, RGB, CMYK and Adobe CMYK, PNG and G4 data passed
// through; rle, g3, g4, jpeg, none, flate), non-ASCII document texts, a scanned page (SANE's test
// device), and documents from the writer with distinct creation and modification dates. All of
// them go to one Java run (tools/pdfa-validate.sh). Each also passes qpdf --check and renders in
// Ghostscript exactly as the same document made without --pdfa.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "image/ieutils.h"
#include "output/pdf/iepdfpages.h"
#include "params/iecodings.h"
#include "platform/iestreams.h"
#include "tests/support/render.h"
#include "tests/support/sanetest.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ShellQuote;

const std::string kProgram = QUIRELLE_CONVERT_PATH;
const std::string kValidator = QUIRELLE_SOURCE_DIR "/tools/pdfa-validate.sh";

// The inputs, made by Pillow so that their data comes from another program than ours. The plain
// CMYK JPEG is Pillow's Adobe CMYK file without its Adobe segment.
const char* kMakeInputs = R"(
import sys, zlib
from PIL import Image, ImageDraw
d = sys.argv[1]
def picture(mode, size=(120, 80)):
    im = Image.new('RGB', size, (250, 250, 240))
    dr = ImageDraw.Draw(im)
    dr.rectangle((10, 8, 60, 50), fill=(200, 30, 40))
    dr.ellipse((50, 25, 115, 75), fill=(30, 90, 200))
    dr.line((0, 79, 119, 0), fill=(20, 20, 20), width=3)
    return im.convert(mode)
picture('L').save(d + '/gray.jpg', quality=90)
picture('RGB').save(d + '/rgb.jpg', quality=90)
picture('CMYK').save(d + '/cmyk-adobe.jpg', quality=95)
data = open(d + '/cmyk-adobe.jpg', 'rb').read()
at = data.find(b'\xff\xee')
assert at > 0
open(d + '/cmyk.jpg', 'wb').write(data[:at] + data[at + 2 + int.from_bytes(data[at + 2:at + 4], 'big'):])
picture('RGB').save(d + '/rgb.png')
picture('L').save(d + '/gray.png')
picture('RGB').quantize(7).save(d + '/palette.png')
picture('1', (400, 300)).save(d + '/fax.tif', compression='group4')
picture('1').save(d + '/bilevel.png')
open(d + '/press.icc', 'wb').write(zlib.decompress(open(sys.argv[2], 'rb').read()))
)";

// Titles and the other texts in several scripts, with characters XML must escape.
const std::string kTexts =
    " --title 'Z\xC3\xBCrich \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC <&> \"Akte\"'"
    " --author 'J\xC3\xB6rg M\xC3\xBCller'"
    " --subject '\xD0\x94\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x80 \xD8\xB9\xD9\x82\xD8\xAF'"
    " --keywords 'Archiv, \xE5\xA5\x91\xE7\xB4\x84, \xF0\x9F\x93\x84'"
    " --creator 'Scanner \xC3\x86\xC3\x98\xC3\x85'"
    " --producer 'Quirelle'";

struct Document {
    std::string name;       // written as NAME.pdf (PDF/A) and plain-NAME.pdf (without --pdfa)
    std::string arguments;  // inputs and options
};

class PdfAPreflight : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (test::RunCommand(kValidator + " 2>&1", &why) == 77) GTEST_SKIP() << "PDF/A validation skipped: " << why;
        for (const char* tool : {"/usr/bin/python3", "qpdf", "gs"})
            if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is missing";
        setenv("TMPDIR", dir_.Path().c_str(), 1);
        setenv("SOURCE_DATE_EPOCH", "1796823902", 1);
        // Local time with an offset from UTC that is not whole hours, with no time zone data needed.
        setenv("TZ", "IST-5:30", 1);
        test::WriteFileBytes(dir_ / "make.py", std::vector<uint8_t>(kMakeInputs, kMakeInputs + std::strlen(kMakeInputs)));
        ASSERT_EQ(test::RunCommand("/usr/bin/python3 " + ShellQuote((dir_ / "make.py").string()) + " " +
                                   ShellQuote(dir_.Path().string()) + " " + QUIRELLE_SOURCE_DIR "/image/data/Fogra27L.icm.z"),
                  0);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("SOURCE_DATE_EPOCH");
        unsetenv("TZ");
    }
    // Runs quirelle-convert in the test's folder; scans time out rather than hang the suite.
    int Convert(const std::string& arguments, std::string& output) {
        test::RunResult run = test::RunScanningIn(dir_.Path(), kProgram, "--no-progress " + arguments);
        output = std::move(run.output);
        return run.status;
    }
    // Ghostscript's pages of a document as PPM files' bytes, at a low resolution. CMYK means the
    // press profile in both documents: the PDF/A one says so with its ICCBased colour space, the
    // plain one is told here, so the two must render alike.
    std::vector<std::vector<uint8_t>> Render(const std::string& pdf) {
        const std::string stem = "render-" + pdf;
        std::string log;
        const int status = test::RunCommand("cd " + ShellQuote(dir_.Path().string()) +
                                                " && gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r36 -sDefaultCMYKProfile=press.icc"
                                                " -o " + ShellQuote(stem + "-%d.ppm") + " " + ShellQuote(pdf) + " 2>&1",
                                            &log);
        EXPECT_EQ(status, 0) << pdf << ": " << log;
        std::vector<std::vector<uint8_t>> pages;
        for (int page = 1;; ++page) {
            const auto file = dir_ / (stem + "-" + std::to_string(page) + ".ppm");
            if (!std::filesystem::exists(file)) break;
            pages.push_back(test::ReadFileBytes(file));
        }
        return pages;
    }
    test::ScratchDir dir_;
};

// A document from the writer itself, where creation and modification dates can differ.
void WriteWithTwoDates(const std::filesystem::path& path, bool withPage) {
    auto state = PdfOpenDocument(PdfConformance::PdfA1b);
    if (withPage) {
        TIEBitmap page;
        page.Allocate(64, 48, ie24RGB);
        for (int32_t y = 0; y < 48; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                uint8_t* p = page.RowAddress(y) + 3 * x;
                p[0] = static_cast<uint8_t>(4 * x), p[1] = static_cast<uint8_t>(5 * y), p[2] = 200;
            }
        TIOParamsVals params;
        params.PdfImageCoding = CodingCode(PdfCoding::Jpeg);
        ProgressRecord progress;
        PdfAppendImagePage(*state, page, params, progress);
    }
    PdfDocumentInfo info;
    info.Title = "\xCE\x91\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF \xE2\x80\x94 \xD7\x90\xD7\xA8\xD7\x9B\xD7\x99\xD7\x95\xD7\x9F";
    info.Author = "\xE6\x9D\x8E\xE5\x9B\x9B";
    info.Subject = "two dates & one <page>";
    std::tm created{}, modified{};
    created.tm_year = 126, created.tm_mon = 11, created.tm_mday = 9, created.tm_hour = 13, created.tm_min = 45;
    created.tm_gmtoff = 3600;
    modified.tm_year = 127, modified.tm_mon = 1, modified.tm_mday = 28, modified.tm_hour = 23, modified.tm_min = 59;
    modified.tm_sec = 59, modified.tm_gmtoff = -8 * 3600;
    info.Created = created;
    info.Modified = modified;
    TIEWideFileStream out(path, OpenCreate);
    PdfCloseDocument(state, out, info);
}

TEST_F(PdfAPreflight, EveryCodingScanAndTextValidatesAndRendersAsWithoutPdfA) {
    test::SaneTestConfig scanner;
    const std::string decoded = " rgb.png bilevel.png cmyk-adobe.jpg";
    const std::vector<Document> documents = {
        {"auto-jpeg", "gray.jpg rgb.jpg cmyk.jpg cmyk-adobe.jpg"},
        {"auto-png-g4", "rgb.png gray.png palette.png fax.tif"},
        {"rle", "-c rle" + decoded},
        {"g3", "-c g3" + decoded},
        {"g4", "-c g4" + decoded},
        {"jpeg", "-c jpeg" + decoded},
        {"none", "-c none" + decoded},
        {"flate", "-c flate" + decoded},
        {"scan", "--scan twain:test:0 --resolution 50 rgb.jpg"},
    };
    std::vector<std::string> archival;
    for (const Document& d : documents) {
        SCOPED_TRACE(d.name);
        std::string out;
        ASSERT_EQ(Convert(d.arguments + kTexts + " --pdfa -o " + d.name + ".pdf", out), 0) << out;
        ASSERT_EQ(Convert(d.arguments + kTexts + " -o plain-" + d.name + ".pdf", out), 0) << out;
        archival.push_back(d.name + ".pdf");
    }
    // Passthrough pages stayed passthrough: the JPEG, PNG and fax data are there as they came.
    EXPECT_EQ(test::PdfImageEncodings(dir_ / "auto-jpeg.pdf"), (std::vector<std::string>{"jpeg", "jpeg", "jpeg", "jpeg"}));
    EXPECT_EQ(test::PdfImageEncodings(dir_ / "auto-png-g4.pdf"), (std::vector<std::string>{"image", "image", "image", "ccitt"}));
    WriteWithTwoDates(dir_ / "two-dates.pdf", true);
    WriteWithTwoDates(dir_ / "no-pages.pdf", false);
    archival.push_back("two-dates.pdf");
    archival.push_back("no-pages.pdf");

    // One Java run for every document, with a plain one among them that must fail (so a
    // validator that passes everything would be caught).
    std::string files;
    for (const std::string& name : archival) files += " " + ShellQuote((dir_ / name).string());
    files += " " + ShellQuote((dir_ / "plain-flate.pdf").string());
    std::string report;
    test::RunCommand(kValidator + files + " 2>&1", &report);
    std::map<std::string, std::string> verdicts;  // file name -> "valid" or "invalid\t..."
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) verdicts[std::filesystem::path(line.substr(0, tab)).filename().string()] = line.substr(tab + 1);
    }
    for (const std::string& name : archival) EXPECT_EQ(verdicts[name], "valid") << name << "\n" << report;
    EXPECT_EQ(verdicts["plain-flate.pdf"].rfind("invalid", 0), 0u) << report;

    for (const std::string& name : archival) {
        SCOPED_TRACE(name);
        std::string check;
        EXPECT_EQ(test::RunCommand("qpdf --check " + ShellQuote((dir_ / name).string()), &check), 0) << check;
        EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
        if (!std::filesystem::exists(dir_ / ("plain-" + name))) continue;
        const auto pages = Render(name);
        const auto plainPages = Render("plain-" + name);
        ASSERT_FALSE(pages.empty());
        ASSERT_EQ(pages.size(), plainPages.size());
        for (size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(pages[i] == plainPages[i]) << "page " << i + 1 << " renders differently";
    }
}

// PDF/A documents are PDF only, and never LZW: both are bad usage, and nothing is written.
TEST(PdfAUsage, PostScriptAndLzwAreBadUsage) {
    test::ScratchDir dir;
    test::WriteFileBytes(dir / "page.pbm", {'P', '4', ' ', '8', ' ', '2', '\n', 0xff, 0x00});
    const struct {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"page.pbm --pdfa -o out.ps", "--pdfa makes PDF/A documents: it cannot be used with PostScript output"},
        {"page.pbm --pdfa --kind ps -o out.pdf", "--pdfa makes PDF/A documents: it cannot be used with PostScript output"},
        {"page.pbm --pdfa -c lzw -o out.pdf", "compression 'lzw' cannot be used with --pdfa: PDF/A-1 does not allow LZW"},
        {"page.pbm -c LZW --pdfa -o out.pdf", "compression 'lzw' cannot be used with --pdfa"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(test::RunCommand("cd " + ShellQuote(dir.Path().string()) + " && " + kProgram + " " + c.arguments + " 2>&1", &out), 2)
            << c.arguments;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.ps"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));
    }
    std::string help;
    ASSERT_EQ(test::RunCommand(kProgram + " --help", &help), 0);
    EXPECT_NE(help.find("--pdfa\n           Write an archival PDF: PDF/A-1b"), std::string::npos);
}

}  // namespace
}  // namespace quirelle
