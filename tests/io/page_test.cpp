// The page road: MakePage from files, bytes in memory and acquired images, its steps in order,
// what a finished page carries, and the one text of a failed page.
#include "io/iepage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "image/iebitmap.h"
#include "io/imageio.h"
#include "output/pdf/iepdfobjects.h"
#include "params/ioparams.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;

fs::path Input(const char* name) { return test::SourceDir() / "tests" / "data" / "pages" / name; }

// The name of the page image's filter (the first of an array), "" when it has none.
std::string PdfFilter(const FinishedPage& page) {
    if (!page.Pdf || !page.Pdf->Stream) return "?";
    TIEPDFObject* filter = page.Pdf->Stream->Dictionary().Value("Filter");
    if (auto* name = dynamic_cast<TIEPDFNameObject*>(filter)) return name->Value;
    if (auto* array = dynamic_cast<TIEPDFArrayObject*>(filter))
        if (auto* first = dynamic_cast<TIEPDFNameObject*>(array->Item(0))) return first->Value;
    return "";
}

TEST(MakePage, CompressedDataPassesThroughWithTheAutomaticCoding) {
    PageSource source = PageSource::File(Input("photo.jpg"));
    const PageResult result = MakePage(source, PageOptions{});
    ASSERT_TRUE(result) << result.Failure->Text;
    const FinishedPage& page = *result.Page;
    EXPECT_TRUE(page.PassedThrough);
    EXPECT_EQ(PdfFilter(page), "DCTDecode");
    EXPECT_EQ(page.Width, 96);
    EXPECT_EQ(page.Height, 64);
    EXPECT_EQ(page.ResolutionX, 300);  // the JFIF header gives no density: the default
    EXPECT_EQ(page.InputPages, 1);
    EXPECT_EQ(page.QuarterTurns, 0);
    EXPECT_EQ(page.Detail, "96 x 64, JPEG data passed through");
    // Fitted to the width of A4 at the top of the page: 595 / 96 * 64 = 396.67 points high.
    EXPECT_EQ(page.Placement.X, 0);
    EXPECT_EQ(page.Placement.Width, 595);
    EXPECT_EQ(page.Placement.Height, 396);
    EXPECT_EQ(page.Placement.Y, 842 - 396);

    // The fax page's resolution comes from its TIFF fields.
    PageSource fax = PageSource::File(Input("fax-g4.tif"));
    const PageResult faxPage = MakePage(fax, PageOptions{});
    ASSERT_TRUE(faxPage) << faxPage.Failure->Text;
    EXPECT_TRUE(faxPage.Page->PassedThrough);
    EXPECT_EQ(PdfFilter(*faxPage.Page), "CCITTFaxDecode");
    EXPECT_EQ(faxPage.Page->ResolutionX, 200);
}

// The steps that have work to do, in the road's order; a page the wizard makes (its coding, no
// passing through) is decoded even when it could pass through.
TEST(MakePage, StepsRunInOrderAndOnlyWhenTheyHaveWork) {
    struct Case {
        const char* input;
        bool automatic;
        std::vector<PageStep> steps;
        const char* filter;
    };
    const Case cases[] = {
        {"photo.jpg", true, {PageStep::PassThrough}, "DCTDecode"},
        {"photo.jpg", false, {PageStep::Load, PageStep::Encode}, "DCTDecode"},
        {"phone.jpg", true, {PageStep::Load, PageStep::TurnUpright, PageStep::Encode}, "FlateDecode"},
        {"alpha.png", true, {PageStep::Load, PageStep::Flatten, PageStep::Encode}, "FlateDecode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<PageStep> steps;
        PageOptions options;
        options.Coding.Automatic = c.automatic;
        options.Coding.Pdf = PdfCoding::Jpeg;
        options.OnStep = [&](PageStep step) { steps.push_back(step); };
        PageSource source = PageSource::File(Input(c.input));
        const PageResult result = MakePage(source, options);
        ASSERT_TRUE(result) << result.Failure->Text;
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(PdfFilter(*result.Page), c.filter);
    }
}

// On an I/O object of the caller's (the wizard's preview), the object keeps the page's image and
// fields; the image is upright, on white where it was transparent, and the coding is written
// into the parameter set.
TEST(MakePage, OnTheCallersIoObjectThePageStaysInItsBuffer) {
    TImageIO io;
    PageSource source = PageSource::File(Input("phone.jpg"));
    PageOptions options;
    options.Document = DocumentKind::PostScript;
    options.Coding = {false, PdfCoding::Jpeg, PsCoding::Jpeg};
    options.DetectBy = LoadBy::Extension;
    const PageResult result = MakePage(source, options, io);
    ASSERT_TRUE(result) << result.Failure->Text;
    EXPECT_TRUE(result.Page->PostScript);
    EXPECT_FALSE(result.Page->Pdf);
    EXPECT_EQ(io.Bitmap()->Width(), 60);  // 80 x 60 stored, turned a quarter
    EXPECT_EQ(io.Bitmap()->Height(), 80);
    EXPECT_EQ(result.Page->Width, 60);
    EXPECT_EQ(result.Page->ResolutionX, 72);
    EXPECT_EQ(io.Params().PsImageCoding, CodingCode(PsCoding::Jpeg));
    EXPECT_EQ(io.Params().SourcePath, Input("phone.jpg"));

    PageSource alpha = PageSource::File(Input("alpha.png"));
    ASSERT_TRUE(MakePage(alpha, PageOptions{}, io));
    EXPECT_FALSE(io.Bitmap()->HasAlphaPlane());
    const BgrColor clear = io.Bitmap()->PixelAsBgr(2, 2);  // fully transparent: the paper
    EXPECT_EQ(clear.r, 255);
    EXPECT_EQ(clear.g, 255);
    EXPECT_EQ(clear.b, 255);

    // As an image only (camera pictures): upright, transparency kept, nothing encoded.
    options.Output = PageOutput::Image;
    PageSource picture = PageSource::File(Input("alpha.png"));
    const PageResult image = MakePage(picture, options, io);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image.Page->Pdf);
    EXPECT_FALSE(image.Page->PostScript);
    EXPECT_TRUE(io.Bitmap()->HasAlphaPlane());
}

// Every page of a multi-page input from one source, in memory: the first page says how many there
// are; a page that passes through and one that is decoded come from the same bytes.
TEST(MakePage, PagesOfAMultiPageInputInMemory) {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(Input("pages.tif"));
    PageSource source = PageSource::Memory("pages.tif", bytes, ".tif");
    PageOptions options;
    const PageResult first = MakePage(source, options);
    ASSERT_TRUE(first) << first.Failure->Text;
    EXPECT_TRUE(first.Page->PassedThrough);
    EXPECT_EQ(first.Page->InputPages, 3);
    options.Page = 1;
    const PageResult second = MakePage(source, options);
    ASSERT_TRUE(second) << second.Failure->Text;
    EXPECT_FALSE(second.Page->PassedThrough);
    EXPECT_EQ(second.Page->Detail, "96 x 64, colour, Flate");
    options.Page = 0;
    options.Frames = FramePolicy::FirstOnly;
    PageSource again = PageSource::Memory("pages.tif", bytes, ".tif");
    EXPECT_EQ(MakePage(again, options).Page->InputPages, 1);
}

TEST(MakePage, AFailedPageNamesTheInputAndTheReason) {
    test::ScratchDir dir;
    test::WriteFileBytes(dir / "cut.jpg", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0x00});
    test::WriteFileBytes(dir / "notes.xyz", std::vector<uint8_t>{'h', 'i'});
    const std::vector<uint8_t> tiff = test::ReadFileBytes(Input("pages.tif"));
    struct Case {
        PageSource source;
        int32_t page;
        PageFailureCause cause;
        std::string text;  // its start
    };
    Case cases[] = {
        {PageSource::File(dir / "gone.png"), 0, PageFailureCause::Missing,
         (dir / "gone.png").string() + ": no such file"},
        {PageSource::File(dir.Path(), "scans"), 0, PageFailureCause::Missing, "scans: is a directory"},
        {PageSource::File(dir / "notes.xyz", "notes.xyz"), 0, PageFailureCause::Unsupported,
         "notes.xyz: unsupported format"},
        {PageSource::File(dir / "cut.jpg", "cut.jpg"), 0, PageFailureCause::Damaged,
         "cut.jpg: damaged or truncated image"},
        {PageSource::Memory("standard input", {}), 0, PageFailureCause::Missing, "standard input: no data"},
        {PageSource::Memory("pages.tif", tiff), 5, PageFailureCause::Damaged,
         "pages.tif: page 6: damaged or truncated image"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        PageOptions options;
        options.Page = c.page;
        const PageResult result = MakePage(c.source, options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.Failure->Cause, c.cause);
        EXPECT_EQ(result.Failure->Text.rfind(c.text, 0), 0u) << result.Failure->Text;
    }
    // An acquired image without pixels cannot become a page.
    TIEBitmap empty;
    TIOParamsVals params;
    PageSource scan = PageSource::Image("Fake Scanner", empty, params);
    const PageResult result = MakePage(scan, PageOptions{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.Failure->Text, "Fake Scanner: The image has no pixels (width or height 0): no page was added.");
    EXPECT_EQ(result.Failure->Reason, "The image has no pixels (width or height 0): no page was added.");
    EXPECT_EQ(PageFailureText("a.tif", 2, "why"), "a.tif: page 3: why");
}

// An acquired image goes through the steps after loading: transparency onto white (the same for
// a camera's picture in the wizard as on the command line), 24-bit colour, and the coding; its own
// parameter set says how it is coded.
TEST(MakePage, AnAcquiredImageIsFlattenedConvertedAndEncoded) {
    TIEBitmap picture;
    ASSERT_TRUE(picture.Allocate(8, 4, ie24RGB));
    for (int32_t y = 0; y < 4; ++y) std::fill_n(picture.RowAddress(y), 8 * 3, uint8_t{90});
    TIEBitmap* alpha = picture.AlphaPlane();
    ASSERT_NE(alpha, nullptr);
    for (int32_t y = 0; y < 4; ++y) std::fill_n(alpha->RowAddress(y), 8, uint8_t{255});
    alpha->RowAddress(1)[2] = 0;  // one transparent pixel
    alpha->IsFullyOpaque = false;
    TIOParamsVals pictureParams;
    PageSource camera = PageSource::Image("camera", picture, pictureParams);
    std::vector<PageStep> steps;
    PageOptions options;
    options.OnStep = [&](PageStep step) { steps.push_back(step); };
    ASSERT_TRUE(MakePage(camera, options));
    EXPECT_EQ(steps, (std::vector<PageStep>{PageStep::Flatten, PageStep::Encode}));
    EXPECT_FALSE(picture.HasAlphaPlane());
    EXPECT_EQ(picture.PixelAsBgr(2, 1).r, 255);  // the paper shows through
    EXPECT_EQ(picture.PixelAsBgr(3, 1).r, 90);

    TIEBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(8, 4, ie8g));
    for (int32_t y = 0; y < 4; ++y) std::fill_n(bitmap.RowAddress(y), 8, uint8_t{90});
    TIOParamsVals params;
    params.ResolutionX = params.ResolutionY = 150;
    PageSource scan = PageSource::Image("scanner", bitmap, params);
    options.Coding = {false, PdfCoding::Lzw, PsCoding::RunLength};
    steps.clear();
    const PageResult result = MakePage(scan, options);
    ASSERT_TRUE(result) << result.Failure->Text;
    EXPECT_EQ(steps, (std::vector<PageStep>{PageStep::PixelFormat, PageStep::Encode}));
    EXPECT_EQ(bitmap.Format(), ie24RGB);
    EXPECT_EQ(PdfFilter(*result.Page), "LZWDecode");
    EXPECT_EQ(params.PdfImageCoding, CodingCode(PdfCoding::Lzw));
    EXPECT_EQ(result.Page->ResolutionX, 150);
    EXPECT_EQ(result.Page->Detail, "8 x 4, colour, LZW");
}

// Pages made on several threads at once are the pages made one after another.
TEST(MakePage, PagesMadeOnSeveralThreadsAreThePagesMadeOnOne) {
    const char* inputs[] = {"photo.jpg", "phone.jpg",   "alpha.png", "pages.tif",
                            "anim.gif",  "picture.bmp", "gray.jpg",  "cmyk.jpg"};
    auto describe = [&](const char* input) {
        PageSource source = PageSource::File(Input(input));
        PageOptions options;
        options.Coding = {false, PdfCoding::Jpeg, PsCoding::Jpeg};
        const PageResult result = MakePage(source, options);
        if (!result) return result.Failure->Text;
        const TIEPDFStreamObject& stream = *result.Page->Pdf->Stream;
        return result.Page->Detail + " " + std::to_string(stream.Length());
    };
    std::vector<std::string> alone, together(std::size(inputs));
    for (const char* input : inputs) alone.push_back(describe(input));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(inputs); ++i) threads.emplace_back([&, i] { together[i] = describe(inputs[i]); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace quirelle
