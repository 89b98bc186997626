#include "io/iepage.h"

#include <new>
#include <utility>

#include "image/iebitmap.h"
#include "image/ieorient.h"
#include "io/ieformats.h"
#include "io/iepassthrough.h"
#include "io/imageio.h"
#include "params/ieformatid.h"
#include "params/iepagefit.h"
#include "params/ioparams.h"
#include "platform/ieexception.h"
#include "platform/iemappedfile.h"
#include "platform/iestreams.h"
#include "platform/ietext.h"
#include "readers/tiffilt.h"
#include "recognise/cleanup.h"
#include "recognise/ocrengine.h"

namespace quirelle {

// ---------------------------------------------------------------------------------------------
// Sources

PageSource PageSource::File(const std::filesystem::path& path, std::string name) {
    PageSource source;
    source.kind_ = Kind::File;
    source.path_ = path;
    source.name_ = name.empty() ? path.string() : std::move(name);
    return source;
}

PageSource PageSource::Memory(std::string name, std::span<const uint8_t> bytes, std::string extensionHint) {
    PageSource source;
    source.kind_ = Kind::Memory;
    source.name_ = std::move(name);
    source.bytes_ = bytes;
    source.extensionHint_ = std::move(extensionHint);
    return source;
}

PageSource PageSource::Image(std::string name, TIEBitmap& bitmap, TIOParamsVals& params) {
    PageSource source;
    source.kind_ = Kind::Image;
    source.name_ = std::move(name);
    source.bitmap_ = &bitmap;
    source.params_ = &params;
    return source;
}

PageSource::PageSource(PageSource&&) noexcept = default;
PageSource& PageSource::operator=(PageSource&&) noexcept = default;
PageSource::~PageSource() = default;

std::string PageFailureText(const std::string& input, int32_t page, const std::string& reason) {
    return page == 0 ? input + ": " + reason : FormatText("%s: page %d: %s", input.c_str(), page + 1, reason.c_str());
}

namespace {

const char* CodingName(DocumentKind kind, uint8_t code, bool bilevel) {
    if (kind == DocumentKind::Pdf) {
        switch (PdfCodingOf(code)) {
            case PdfCoding::None: return "uncompressed";
            case PdfCoding::RunLength: return "run-length";
            case PdfCoding::CcittG4: return "CCITT G4";
            case PdfCoding::CcittG3: return "CCITT G3";
            case PdfCoding::Jpeg: return bilevel ? "CCITT G3" : "JPEG";
            case PdfCoding::Lzw: return "LZW";
            case PdfCoding::Flate: return "Flate";
        }
        return "uncompressed";
    }
    const auto coding = static_cast<PsCoding>(code);
    if (bilevel)
        return coding == PsCoding::CcittG4                               ? "CCITT G4"
               : coding == PsCoding::CcittG3 || coding == PsCoding::Jpeg ? "CCITT G3"
                                                                         : "run-length";
    return coding == PsCoding::Jpeg ? "JPEG" : "run-length";
}

const char* PassedThroughKind(const CompressedImage& image) {
    switch (image.Type) {
        case CompressedImage::Kind::Jpeg: return "JPEG";
        case CompressedImage::Kind::PngFlate: return "PNG";
        case CompressedImage::Kind::Ccitt: return image.CcittK < 0 ? "CCITT G4" : "CCITT G3";
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The road

// One page on its way: the source, the options, the I/O object it is made on, and what the steps
// found so far.
class PageRoad {
public:
    PageRoad(PageSource& source, const PageOptions& options, TImageIO& io)
        : source_(source),
          options_(options),
          io_(io),
          bitmap_(source.kind_ == PageSource::Kind::Image ? *source.bitmap_ : *io.Bitmap()),
          params_(source.kind_ == PageSource::Kind::Image ? *source.params_ : io.Params()) {}

    PageResult Run() {
        try {
            Fetch();
            Detect();
            // A page to clean is decoded even when its data could pass through; the data passes
            // through still when cleaning leaves the page as it was.
            FindPassThrough();
            if (passable_ && !Cleaning()) return PassThroughWithText(false);
            if (!Load() || !TurnUpright()) return Failed();
            if (options_.Output == PageOutput::Image) return Finished();
            const Cleaned cleaned = Clean();
            if (cleaned == Cleaned::Failed) return Failed();
            if (cleaned == Cleaned::LeftOut) return Finished();
            if (cleaned == Cleaned::Unchanged && passable_) return PassThroughWithText(true);
            FlattenOntoWhite();
            if (!ChoosePixelFormat()) return Failed();
            if (!Recognise()) return Failed();
            if (!Encode()) return Failed();
            return Finished();
        } catch (const std::bad_alloc&) {
            Fail(PageFailureCause::NoMemory, "not enough memory");
        } catch (const std::exception& e) {
            Fail(PageFailureCause::Failed, e.what());
        }
        return Failed();
    }

private:
    bool FromImage() const { return source_.kind_ == PageSource::Kind::Image; }
    void Step(PageStep step) const {
        if (options_.OnStep) options_.OnStep(step);
    }

    // --- The steps

    // Makes the input's bytes available. Bytes in memory are there already; a file whose data may
    // pass through into the document is mapped, once for all its pages; any other file is read
    // where it is by the loader.
    void Fetch() {
        switch (source_.kind_) {
            case PageSource::Kind::Image: return;
            case PageSource::Kind::Memory:
                inMemory_ = true;
                bytes_ = source_.bytes_;
                return;
            case PageSource::Kind::File:
                if (!MayPassThrough()) return;
                if (!source_.fetched_) {
                    source_.fetched_ = true;
                    source_.mapping_ = MappedFile::Open(source_.path_);
                }
                if (!source_.mapping_) return;
                inMemory_ = true;
                bytes_ = source_.mapping_->Bytes();
                return;
        }
    }

    // The input's format. A mapped file whose first bytes say its data cannot pass through is let
    // go again and read by the loader, as any other file is.
    void Detect() {
        if (FromImage()) return;
        if (inMemory_ && source_.kind_ == PageSource::Kind::File && !quirelle::MayPassThrough(bytes_)) {
            source_.mapping_.reset();
            inMemory_ = false;
            bytes_ = {};
        }
        if (inMemory_) {
            const std::string hint =
                source_.kind_ == PageSource::Kind::File ? source_.path_.extension().string() : source_.extensionHint_;
            formatId_ = DetectMemoryForLoad(bytes_.data(), static_cast<int64_t>(bytes_.size()), hint);
        } else {
            formatId_ = DetectFileForLoad(source_.path_, options_.DetectBy);
        }
    }

    // The input's compressed data, when the document can carry it as it is.
    void FindPassThrough() {
        if (!MayPassThrough() || !inMemory_ || bytes_.empty()) return;
        PassthroughRequest request;
        request.Page = options_.Page;
        request.AutoRotate = options_.TurnUpright;
        request.ForPdf = options_.Document == DocumentKind::Pdf;
        passable_ = PassthroughImage(bytes_, request);
        // PostScript pages carry JPEG data as it is; its 1-bit pages are coded G4 anyway.
        if (passable_ && options_.Document == DocumentKind::PostScript &&
            passable_->Type != CompressedImage::Kind::Jpeg)
            passable_.reset();
    }

    // The data becomes the page.
    void TakePassThrough() {
        CompressedImage& image = *passable_;
        Step(PageStep::PassThrough);
        // (A page decoded for cleaning has its input's page count from the load.)
        if (options_.Page == 0 && !Cleaning()) source_.inputPages_ = PassedThroughInputPages();
        page_.PassedThrough = true;
        page_.Width = image.Width;
        page_.Height = image.Height;
        page_.ResolutionX = image.ResolutionX > 0 ? image.ResolutionX : DefaultDpi;
        page_.ResolutionY = image.ResolutionY > 0 ? image.ResolutionY : DefaultDpi;
        page_.Detail =
            FormatText("%d x %d, %s data passed through", image.Width, image.Height, PassedThroughKind(image));
        if (options_.Document == DocumentKind::Pdf) {
            const bool mapped = source_.kind_ == PageSource::Kind::File;
            page_.Pdf = PdfPassthroughPageImage(std::move(image), mapped ? source_.path_ : std::filesystem::path());
        } else {
            page_.PostScript = PsPassthroughPageImage(image);
        }
    }

    // Decodes the page (frame) into the buffer.
    bool Load() {
        if (FromImage()) return true;
        Step(PageStep::Load);
        SelectInputPage(params_, options_.Page);
        const LoadOutcome outcome =
            inMemory_ ? LoadMemoryOutcome(io_, bytes_.data(), static_cast<int64_t>(bytes_.size()), formatId_)
                      : LoadFileOutcome(io_, source_.path_, formatId_);
        SelectInputPage(params_, 0);
        if (!outcome.Reason.empty()) return Fail(CauseOf(outcome.Problem), outcome.Reason);
        page_.Warnings = io_.LastWarnings;
        if (options_.Page == 0) source_.inputPages_ = InputPageCount(params_, options_.Frames);
        return true;
    }

    bool TurnUpright() {
        if (FromImage() || !options_.TurnUpright || LoadedImageOrientation(params_) == 1) return true;
        Step(PageStep::TurnUpright);
        if (!quirelle::TurnUpright(io_))
            return Fail(PageFailureCause::NoMemory, "not enough memory to turn the image upright");
        return true;
    }

    // Scan clean-up: a blank page is left out; a skewed one is turned straight; a sheet on a
    // flatbed's lid is cut out. A page this leaves as it was keeps its data passing through.
    enum class Cleaned : uint8_t { Unchanged, Changed, LeftOut, Failed };
    bool Cleaning() const {
        const CleanOptions& c = options_.Clean;
        return options_.Output == PageOutput::Document && (c.Deskew || c.Crop || c.SkipBlank);
    }
    Cleaned Clean() {
        if (!Cleaning() || bitmap_.IsEmpty()) return Cleaned::Unchanged;
        Step(PageStep::Clean);
        CleanOptions options = options_.Clean;
        options.Dpi = params_.ResolutionX;
        CleanedPage cleaned = CleanPage(bitmap_, options);
        if (cleaned.Report.Blank) {
            page_.LeftOut = true;
            page_.Detail = FormatText("blank (%.3f%% marked), left out", cleaned.Report.Coverage);
            return Cleaned::LeftOut;
        }
        if (!cleaned.Page) return Cleaned::Unchanged;
        if (!bitmap_.CopyFrom(*cleaned.Page)) {
            Fail(PageFailureCause::NoMemory, "not enough memory to clean the page");
            return Cleaned::Failed;
        }
        return Cleaned::Changed;
    }

    // A page is paper: where the image is transparent, the paper shows.
    void FlattenOntoWhite() {
        if (!bitmap_.HasAlphaPlane()) return;
        Step(PageStep::Flatten);
        bitmap_.DropAlphaPlane(true, clWhite);
    }

    // 1-bit pages stay 1-bit (the fax codings need them); every other page becomes 24-bit colour.
    bool ChoosePixelFormat() {
        const PixelFormatCode format = bitmap_.Format();
        if (format == ie1g || format == ie24RGB || bitmap_.IsEmpty()) return true;
        Step(PageStep::PixelFormat);
        if (!bitmap_.ConvertFormat(ie24RGB))
            return Fail(PageFailureCause::NoMemory,
                        "not enough memory to convert the image to 24-bit colour for the page");
        return true;
    }

    // Reads the page's words for the text layer, and turns a page that lies sideways or upside
    // down upright as its text says (when pages are turned upright at all). A page whose text
    // cannot be read keeps no words and gets a warning; only cancelling fails the page.
    bool Recognise() {
        if (!Recognising()) return true;
        Step(PageStep::Recognise);
        io_.CancelRequested = 0;
        OcrOptions ocr;
        ocr.Languages = options_.OcrLanguages;
        ocr.TurnUpright = options_.TurnUpright;
        ocr.Cancelled = [this] { return io_.CancelRequested != 0; };
        ocr.Progress = [this](int32_t percent) { io_.ReportProgress(&io_, percent); };
        std::string problem;
        try {
            RecognisedPage page = RecognisePage(bitmap_, params_.ResolutionX, ocr);
            if (io_.CancelRequested)
                return Fail(PageFailureCause::Cancelled, "the page was stopped before it was complete");
            // The orientation codes of no turn, a quarter turn clockwise, half a turn and a quarter
            // turn back.
            static constexpr StoredOrientation kTurns[] = {StoredOrientation::TopLeft, StoredOrientation::RightTop,
                                                           StoredOrientation::BottomRight,
                                                           StoredOrientation::LeftBottom};
            if (page.QuarterTurns == 0 || OrientBitmap(bitmap_, static_cast<int32_t>(kTurns[page.QuarterTurns & 3]))) {
                turnedByText_ = page.QuarterTurns != 0;
                page_.Words = std::move(page.Text);
                return true;
            }
            problem = "text recognition: not enough memory to turn the page upright by its text";
        } catch (const std::bad_alloc&) {
            problem = "text recognition failed: not enough memory";
        } catch (const std::exception& e) {
            problem = std::string("text recognition failed: ") + e.what();
        }
        page_.Warnings.push_back(problem + "; the page has no text layer");
        return true;
    }

    // Encodes the page with the document's coding.
    bool Encode() {
        Step(PageStep::Encode);
        const bool bilevel = bitmap_.Format() == ie1g;
        const bool pdf = options_.Document == DocumentKind::Pdf;
        const PageCoding& coding = options_.Coding;
        uint8_t code = 0;
        if (pdf)
            code = CodingCode(!coding.Automatic ? coding.Pdf : bilevel ? PdfCoding::CcittG4 : PdfCoding::Flate);
        else
            code = CodingCode(!coding.Automatic ? coding.PostScript
                              : bilevel         ? PsCoding::CcittG4
                                                : PsCoding::RunLength);
        params_.JpegQualityLevel = options_.JpegQuality;
        io_.CancelRequested = 0;
        ProgressRecord progress;
        progress.ProgressNotify = [this](TImageIO* sender, int32_t percent) { io_.ReportProgress(sender, percent); };
        progress.ProgressSender = &io_;
        progress.CancelFlag = &io_.CancelRequested;
        if (pdf) {
            params_.PdfImageCoding = code;
            page_.Pdf = PdfEncodePageImage(bitmap_, params_, progress);
        } else {
            params_.PsImageCoding = code;
            page_.PostScript = PsEncodePageImage(bitmap_, params_, progress);
        }
        // Encoders stop producing data once the flag is set: such a page is incomplete.
        if (io_.CancelRequested) {
            page_.Pdf.reset();
            page_.PostScript.reset();
            return Fail(PageFailureCause::Cancelled, "the page was stopped before it was complete");
        }
        page_.Detail = FormatText("%d x %d, %s, %s", bitmap_.Width(), bitmap_.Height(), bilevel ? "1-bit" : "colour",
                                  CodingName(options_.Document, code, bilevel));
        return true;
    }

    // --- Helpers

    // Whether the page's text is recognised: asked for, and a PDF document carries it.
    bool Recognising() const {
        return !options_.OcrLanguages.empty() && options_.Document == DocumentKind::Pdf &&
               options_.Output == PageOutput::Document;
    }

    // The input's data becomes the page. With text recognition the page is decoded for its text
    // as well (unless it already is); a page its text turns upright is coded from the turned
    // pixels after all. A page that cannot be decoded keeps its data and gets no text, with a
    // warning.
    PageResult PassThroughWithText(bool decoded) {
        TakePassThrough();
        if (!Recognising()) return Finished();
        if (!PrepareForRecognition(decoded)) return Finished();
        if (!Recognise()) return Failed();
        if (!turnedByText_) return Finished();
        page_.Pdf.reset();
        page_.PassedThrough = false;
        if (!Encode()) return Failed();
        return Finished();
    }

    bool PrepareForRecognition(bool decoded) {
        if (decoded || (Load() && TurnUpright())) {
            FlattenOntoWhite();
            if (ChoosePixelFormat()) return true;
        }
        const std::string reason = failure_ ? failure_->Reason : std::string("the page could not be decoded");
        failure_.reset();
        page_.Warnings.push_back("text recognition: " + reason + "; the page has no text layer");
        return false;
    }

    // Whether compressed data may become the page unchanged: the automatic coding, for a document.
    bool MayPassThrough() const { return options_.Coding.Automatic && options_.Output == PageOutput::Document; }

    // The input's page count when its first page passed through without being decoded.
    int32_t PassedThroughInputPages() const {
        if (options_.Frames == FramePolicy::FirstOnly || formatId_ != iofmtTIFF) return 1;
        MemoryReadStream stream(bytes_.data(), static_cast<int64_t>(bytes_.size()));
        return std::max<int32_t>(TiffPageCount(stream), 1);
    }

    static PageFailureCause CauseOf(LoadProblem problem) {
        switch (problem) {
            case LoadProblem::Missing: return PageFailureCause::Missing;
            case LoadProblem::Unreadable: return PageFailureCause::Unreadable;
            case LoadProblem::Unsupported: return PageFailureCause::Unsupported;
            case LoadProblem::Damaged:
            case LoadProblem::None: break;
        }
        return PageFailureCause::Damaged;
    }

    bool Fail(PageFailureCause cause, const std::string& reason) {
        failure_ = PageFailure{cause, PageFailureText(source_.name_, options_.Page, reason), reason};
        return false;
    }

    PageResult Failed() {
        PageResult result;
        result.Failure = std::move(failure_);
        return result;
    }

    PageResult Finished() {
        if (!page_.PassedThrough) {
            page_.Width = bitmap_.Width();
            page_.Height = bitmap_.Height();
            page_.ResolutionX = params_.ResolutionX;
            page_.ResolutionY = params_.ResolutionY;
        }
        page_.Placement = PagePlacementOn(page_, options_.PaperWidth, options_.PaperHeight);
        page_.InputPages = std::max<int32_t>(source_.inputPages_, 1);
        PageResult result;
        result.Page = std::move(page_);
        return result;
    }

    PageSource& source_;
    const PageOptions& options_;
    TImageIO& io_;
    TIEBitmap& bitmap_;
    TIOParamsVals& params_;
    bool inMemory_ = false;  // the input's bytes are in memory (else the loader reads the file)
    std::span<const uint8_t> bytes_;
    int32_t formatId_ = 0;                     // 0: not known (the extension decides)
    std::optional<CompressedImage> passable_;  // data that may pass through unchanged
    FinishedPage page_;
    bool turnedByText_ = false;  // the recognise step turned the image
    std::optional<PageFailure> failure_;
};

PagePlacement PagePlacementOn(const FinishedPage& page, int32_t paperWidth, int32_t paperHeight) {
    const bool across = QuarterTurnsOf(page.QuarterTurns) % 2 != 0;
    int32_t width = 0, height = 0;
    FitImageToPage(across ? page.Height : page.Width, across ? page.Width : page.Height, paperWidth, paperHeight, width,
                   height);
    return {0, paperHeight - height, width, height};
}

void SpoolPageData(FinishedPage& page) {
    if (page.PostScript) PsSpoolPageImage(*page.PostScript);
    if (page.Pdf && page.Pdf->Stream && !page.Pdf->Stream->Data().empty()) page.Pdf->Stream->SpoolToTempFile();
}

PageResult MakePage(PageSource& source, const PageOptions& options, TImageIO& io) {
    return PageRoad(source, options, io).Run();
}

PageResult MakePage(PageSource& source, const PageOptions& options) {
    TImageIO io;
    return MakePage(source, options, io);
}

}  // namespace quirelle
