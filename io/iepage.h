// The page road: the one way from an input to a finished page of a document. The command line,
// the wizard, camera-folder import and camera transfers all make their pages here.
//
// A page goes through these steps, in this order, each a function of its own in iepage.cpp:
//   fetch          make the input's bytes available: a file whose data may pass through is
//                  mapped once, and everything below reads that one mapping
//   detect         the input's format, and whether its data may pass through
//   pass through   compressed data the document carries as it is becomes the page; otherwise
//                  (or, for text recognition, as well)
//   load           the page (frame) is decoded into the I/O object's buffer
//   turn upright   as the input's Exif or TIFF orientation says
//   clean          as asked: a blank page is left out, a skewed one turned straight, a sheet
//                  on a flatbed's lid cut out (a page to clean is decoded even when its data
//                  could pass through, and passes through still when cleaning leaves it alone)
//   flatten        transparency onto white paper: a page is paper
//   pixel format   1-bit pages stay 1-bit, every other page becomes 24-bit colour
//   recognise      the page's words for a PDF's text layer (recognise/), and pages lying
//                  sideways or upside down turned upright by their text; a page that passed
//                  through and had to be turned is coded from its turned pixels after all
//   encode         with the document's coding
// A step that has nothing to do returns at once. A new step is one more function in that list;
// a new option is one more field of PageOptions with a default that keeps today's pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/ieloadexplain.h"
#include "io/iepages.h"
#include "output/pdf/iepdfpages.h"
#include "output/postscript/iepsdoc.h"
#include "params/iecodings.h"
#include "recognise/cleanuprows.h"
#include "params/ocrtext.h"

namespace quirelle {

class TImageIO;
class TIEBitmap;
class TIOParamsVals;
class MappedFile;

enum class DocumentKind : uint8_t { Pdf, PostScript };

// A page's coding: the automatic choice, or a coding of the document's writer.
struct PageCoding {
    // Compressed data the document can carry passes through unchanged (JPEG files; a single-strip
    // CCITT TIFF page and PNG data without transparency into PDF); other 1-bit pages are coded
    // CCITT G4, other pages Flate (PDF) or run-length (PostScript). Pixels are never changed.
    bool Automatic = true;
    PdfCoding Pdf = PdfCoding::Flate;           // for PDF documents, unless automatic
    PsCoding PostScript = PsCoding::RunLength;  // for PostScript documents, unless automatic
};

// What MakePage makes.
enum class PageOutput : uint8_t {
    Document,  // the page, encoded for the document (or its data passed through)
    Image,     // the image as the steps up to turning upright leave it, in the I/O object's buffer
               // (the acquisition back ends hand camera pictures on this way)
};

// The steps, for OnStep.
enum class PageStep : uint8_t { PassThrough, Load, TurnUpright, Clean, Flatten, PixelFormat, Recognise, Encode };

struct PageOptions {
    DocumentKind Document = DocumentKind::Pdf;
    PageCoding Coding;
    int32_t JpegQuality = 80;
    // The paper the page is placed on (points); the page's placement is computed for it.
    int32_t PaperWidth = 595;
    int32_t PaperHeight = 842;
    // The page (frame) of a multi-page input, from 0, and how the input's frames count as pages.
    int32_t Page = 0;
    FramePolicy Frames = FramePolicy::Pages;
    // The content decides the format (the extension breaks ties), or the extension alone.
    LoadBy DetectBy = LoadBy::Content;
    // Photos are turned upright as their Exif or TIFF orientation says (and, with text
    // recognition, pages as their text says).
    bool TurnUpright = true;
    // Text recognition in these languages ("eng", "deu+eng"; empty: none), for the invisible
    // text layer of PDF documents. A page whose text cannot be recognised is made without text,
    // with a warning. Progress and cancelling go through the I/O object, as for encoding.
    std::string OcrLanguages;
    PageOutput Output = PageOutput::Document;
    // Scan clean-up (recognise/cleanuprows.h): turn skewed pages straight, cut a sheet out of a
    // flatbed's lid, leave out blank pages. Dpi is taken from the page.
    CleanOptions Clean;
    // Called as each step that has work to do begins (the wizard's progress window names the
    // step); steps with nothing to do are not announced.
    std::function<void(PageStep)> OnStep;
};

// Where a page comes from. A source keeps what its fetch step read (the mapping of a file), so
// the pages of a multi-page input, made one after another from the same source, read it once.
class PageSource {
public:
    // A file. name is what messages call it (the path when empty).
    static PageSource File(const std::filesystem::path& path, std::string name = {});
    // Bytes in memory, such as standard input or a downloaded address; they are borrowed and must
    // outlive the source. extensionHint (".png", or a content type's "png") breaks ties for
    // formats without a signature.
    static PageSource Memory(std::string name, std::span<const uint8_t> bytes, std::string extensionHint = {});
    // An image an acquisition back end delivered, with its parameter set (both borrowed). The
    // steps before cleaning were the back end's; the later steps change the image in place.
    static PageSource Image(std::string name, TIEBitmap& bitmap, TIOParamsVals& params);

    PageSource(PageSource&&) noexcept;
    PageSource& operator=(PageSource&&) noexcept;
    ~PageSource();

    // What messages call the input.
    const std::string& Name() const { return name_; }

private:
    friend class PageRoad;
    enum class Kind : uint8_t { File, Memory, Image };
    PageSource() = default;

    Kind kind_ = Kind::File;
    std::string name_;
    std::filesystem::path path_;
    std::string extensionHint_;
    std::span<const uint8_t> bytes_;
    TIEBitmap* bitmap_ = nullptr;
    TIOParamsVals* params_ = nullptr;
    // What the fetch and detect steps found, kept for the input's next pages.
    bool fetched_ = false;
    std::unique_ptr<MappedFile> mapping_;
    int32_t inputPages_ = 0;  // 0 until known
};

// The placement of the page's image on the paper, in points from the paper's bottom-left corner:
// scaled to fit, keeping its proportions, at the top-left corner.
struct PagePlacement {
    int32_t X = 0, Y = 0, Width = 0, Height = 0;
};

// A finished page: what a document needs to add it, and what the page lists of the front ends
// show of it. A value: copies share the encoded data (and its temporary file), so a page list can
// keep pages in several places (an undo history) at no cost.
struct FinishedPage {
    // The page's image, ready for the document's writer: encoded data, or the input's compressed
    // data passed through (a PDF takes it from the input file when the document is written).
    std::optional<PdfPageImage> Pdf;
    std::optional<PsPageImage> PostScript;
    bool PassedThrough = false;
    // The image's size in pixels and its resolution (dots per inch).
    int32_t Width = 0, Height = 0;
    int32_t ResolutionX = 0, ResolutionY = 0;
    // Where the image lies on the paper it was made for (PagePlacementOn gives it for any paper
    // and turn).
    PagePlacement Placement;
    // Quarter turns clockwise the page is drawn with; a page list turns pages by changing this
    // alone, and the writers draw the image turned, without encoding it again.
    int32_t QuarterTurns = 0;
    // The page's recognised words, in the pixels of its image, for the PDF writer's text layer.
    PageText Words;

    // The number of pages the input holds (under the frame policy), as known from its first page.
    int32_t InputPages = 1;
    // The clean step found the page blank: it has no image and is to be left out.
    bool LeftOut = false;
    // "W x H, colour, Flate" or "W x H, JPEG data passed through", for progress lines.
    std::string Detail;
    // What the reader passed over in an image it still read whole ("Corrupt JPEG data: 3
    // extraneous bytes before marker 0xe0"): the page is made, and front ends tell the user.
    std::vector<std::string> Warnings;
};

// Why a page could not be made.
enum class PageFailureCause : uint8_t {
    Missing,      // no such file, a folder, no data
    Unreadable,   // the file cannot be opened or read
    Unsupported,  // a format this program cannot read
    Damaged,      // damaged or truncated data
    NoMemory,     // not enough memory for a step
    Cancelled,    // the user stopped the work
    Failed,       // anything else; the text says what
};

struct PageFailure {
    PageFailureCause Cause = PageFailureCause::Failed;
    // The one text the user is shown: the input's name and the reason, "scan.tif: page 2:
    // damaged or truncated image (...)". Front ends show it as it is, or inside their own
    // framing ("Cannot load %1").
    std::string Text;
    // The reason alone, for a page whose input has no name worth showing (the wizard's current
    // image) and for errors shown as the engine raised them.
    std::string Reason;
};

// Either a finished page or a failure.
struct PageResult {
    std::optional<FinishedPage> Page;
    std::optional<PageFailure> Failure;
    explicit operator bool() const { return Page.has_value(); }
};

// Makes one page of the source on a fresh I/O object of its own.
PageResult MakePage(PageSource& source, const PageOptions& options);
// Makes it on io: the load goes into io's buffer and parameter set (which keep the page's image
// and fields afterwards, as a preview shows them), progress is reported and cancelling is watched
// through io. For an Image source the source's own bitmap and parameter set are used.
PageResult MakePage(PageSource& source, const PageOptions& options, TImageIO& io);

// The placement of the page's image on a paperWidth x paperHeight paper, in its turned shape.
PagePlacement PagePlacementOn(const FinishedPage& page, int32_t paperWidth, int32_t paperHeight);

// Moves the page's encoded data out of memory into a temporary file (the PDF image's data is
// there already; PostScript data goes there now), so that a page held until its document is
// written costs no memory for its pixels. Raises when no temporary file can be written; the page
// is then as it was.
void SpoolPageData(FinishedPage& page);

// The text of a failed page: "NAME: reason", or "NAME: page N: reason" for a later page of a
// multi-page input (page from 0).
std::string PageFailureText(const std::string& input, int32_t page, const std::string& reason);

}  // namespace quirelle
