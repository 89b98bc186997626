#include "cli/pagepipeline.h"

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/inputsource.h"
#include "acquire/iexAcquire.h"
#include "acquire/ietwain.h"
#include "image/iebitmap.h"
#include "image/ieorient.h"
#include "io/ieformats.h"
#include "io/iepages.h"
#include "io/iepassthrough.h"
#include "io/imageio.h"
#include "params/ieformatid.h"
#include "params/ioparams.h"
#include "platform/ieexception.h"
#include "platform/ietext.h"
#include "recognise/ocrengine.h"

namespace quirelle {

namespace {

// Per input: the page a worker has made and the writer has not yet taken (at most one), and
// whether the input is finished.
class PageSlots {
public:
    explicit PageSlots(size_t inputs) : slots_(inputs) {}

    // The next input for a worker to take; false when there is none or the run stops.
    bool NextInput(size_t& input) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || next_ >= slots_.size()) return false;
        input = next_++;
        return true;
    }
    // Waits until the input's last page was taken; false when the run stops.
    bool WaitEmpty(size_t input) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !slots_[input].page; });
        return !stop_;
    }
    void Put(size_t input, MadePage page) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[input].page = std::move(page);
        changed_.notify_all();
    }
    void Finish(size_t input) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[input].done = true;
        changed_.notify_all();
    }
    // The input's next page, or nothing once the input is finished (or the run stopped).
    std::optional<MadePage> Take(size_t input) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || slots_[input].page || slots_[input].done; });
        if (!slots_[input].page) return std::nullopt;
        std::optional<MadePage> page = std::move(slots_[input].page);
        slots_[input].page.reset();
        changed_.notify_all();
        return page;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    bool Stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

private:
    struct Slot {
        std::optional<MadePage> page;
        bool done = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    size_t next_ = 0;
    bool stop_ = false;
};

// A file whose first bytes say its data may pass through.
bool FileMayPassThrough(const std::string& file) {
    uint8_t head[4] = {};
    try {
        TIEWideFileStream stream(file, OpenRead);
        if (stream.Read(head, 4) != 4) return false;
    } catch (const std::exception&) {
        return false;
    }
    return MayPassThrough(head);
}

const char* CodingName(bool pdf, int32_t coding, bool bilevel) {
    if (pdf) {
        static const char* const names[] = {"uncompressed", "run-length", "CCITT G4", "CCITT G3", "JPEG", "LZW", "Flate"};
        if (bilevel && coding == 4) return "CCITT G3";
        return coding >= 0 && coding <= 6 ? names[coding] : "uncompressed";
    }
    if (bilevel) return coding == 1 ? "CCITT G4" : coding == 2 || coding == 3 ? "CCITT G3" : "run-length";
    return coding == 3 ? "JPEG" : "run-length";
}

// Makes every page of one input and hands each to the slots.
class InputWorker {
public:
    InputWorker(const PageSettings& settings, PageSlots& slots) : settings_(settings), slots_(slots) {
        io_.Params().JpegQualityLevel = settings.jpegQuality;
    }

    void Run(size_t index, const PageInput& item) {
        if (item.scan) {
            Scan(index, item.text);
            return;
        }
        const std::string& input = item.text;
        InputSource source(input);
        std::string failure = FetchInput(source, io_);
        const bool automatic = settings_.coding == kAutoCoding;
        if (failure.empty() && automatic && !source.inMemory && FileMayPassThrough(source.name)) ReadFileInput(source);
        int32_t pages = 1;
        for (int32_t page = 0; page < pages; ++page) {
            if (!slots_.WaitEmpty(index)) return;
            MadePage made;
            made.input = input;
            made.page = page;
            if (failure.empty()) {
                try {
                    failure = MakePage(source, page, pages, made);
                } catch (const std::exception& e) {
                    failure = source.Shown() + ": " + e.what();
                }
            }
            made.pages = pages;
            if (!failure.empty()) {
                made.failure = failure;
                made.pdfImage.reset();
                made.psImage.reset();
                slots_.Put(index, std::move(made));
                return;  // the rest of a failed input is not tried
            }
            slots_.Put(index, std::move(made));
        }
    }

private:
    // Makes page `page`; on page 0 also learns the input's page count. Returns the failure text.
    std::string MakePage(InputSource& source, int32_t page, int32_t& pages, MadePage& made) {
        TIOParamsVals& p = io_.Params();
        const bool automatic = settings_.coding == kAutoCoding;
        if (automatic && source.inMemory) {
            PassthroughRequest request;
            request.Page = page;
            request.AutoRotate = settings_.autoRotate;
            request.ForPdf = settings_.pdf;
            std::span<const uint8_t> bytes(source.data.data(), source.data.size());
            std::optional<CompressedImage> image = PassthroughImage(bytes, request);
            // PostScript pages carry JPEG data as it is; its 1-bit pages are coded G4 anyway.
            if (image && !settings_.pdf && image->Type != CompressedImage::Kind::Jpeg) image.reset();
            if (image) {
                if (page == 0) pages = PassthroughPageCount(source);
                const char* kind = image->Type == CompressedImage::Kind::Jpeg ? "JPEG"
                                   : image->Type == CompressedImage::Kind::PngFlate ? "PNG"
                                   : image->CcittK < 0 ? "CCITT G4"
                                                       : "CCITT G3";
                made.detail = FormatText("%d x %d, %s data passed through", image->Width, image->Height, kind);
                if (settings_.pdf)
                    made.pdfImage = PdfPassthroughPageImage(std::move(*image), source.readFromFile ? source.name : std::string());
                else
                    made.psImage = PsPassthroughPageImage(*image);
                if (!settings_.pdf || settings_.ocrLanguages.empty()) return {};
                // The text is read from the decoded pixels; the data stays as it is unless the
                // page has to be turned upright, when the turned pixels are coded instead.
                std::string failure = LoadInputPage(io_, source, page);
                if (!failure.empty()) {
                    made.warnings.push_back("text recognition: the page could not be decoded; it has no text layer");
                    return {};
                }
                if (RecogniseLoadedPage(made) == 0) {
                    made.detail += WordsDetail(made.words);
                    io_.Bitmap()->FreeStorage();
                    return {};
                }
                made.pdfImage.reset();
                return EncodeLoadedPage(source.Shown(), made, false);
            }
        }
        std::string failure = LoadInputPage(io_, source, page);
        if (!failure.empty()) return failure;
        made.warnings = io_.LastWarnings;
        if (page == 0) pages = InputPageCount(p, static_cast<FramePolicy>(settings_.frames));
        if (settings_.autoRotate && !TurnUpright(io_)) return source.Shown() + ": not enough memory to turn the image upright";
        return EncodeLoadedPage(source.Shown(), made);
    }

    // Recognises the text of the I/O object's image, for the page's text layer, and turns the
    // image upright when the text says it lies sideways or upside down (unless --no-auto-rotate).
    // Returns the quarter turns made. A page whose text cannot be read gets none, and a warning.
    int32_t RecogniseLoadedPage(MadePage& made) {
        TIEBitmap& bitmap = *io_.Bitmap();
        OcrOptions options;
        options.Languages = settings_.ocrLanguages;
        options.TurnUpright = settings_.autoRotate;
        try {
            RecognisedPage page = RecognisePage(bitmap, io_.Params().ResolutionX, options);
            // The orientation codes of a quarter turn clockwise, half a turn, and a quarter turn back.
            static constexpr StoredOrientation kTurns[] = {StoredOrientation::TopLeft, StoredOrientation::RightTop,
                                                           StoredOrientation::BottomRight, StoredOrientation::LeftBottom};
            if (page.QuarterTurns != 0 && !OrientBitmap(bitmap, static_cast<int32_t>(kTurns[page.QuarterTurns & 3]))) {
                made.warnings.push_back("not enough memory to turn the page upright by its text; it has no text layer");
                return 0;
            }
            made.words = std::move(page.Text);
            return page.QuarterTurns;
        } catch (const std::bad_alloc&) {
            made.warnings.push_back("text recognition failed: not enough memory; the page has no text layer");
        } catch (const std::exception& e) {
            made.warnings.push_back(std::string("text recognition failed: ") + e.what() + "; the page has no text layer");
        }
        return 0;
    }

    static std::string WordsDetail(const PageText& text) {
        size_t words = 0;
        for (const OcrLine& line : text.Lines) words += line.Words.size();
        return FormatText(", %zu words of text", words);
    }

    // Encodes the I/O object's image as the page, with the coding the settings ask for; with text
    // recognition, its text is read first (unless recognise is false: it was read already).
    std::string EncodeLoadedPage(const std::string& shown, MadePage& made, bool recognise = true) {
        TIOParamsVals& p = io_.Params();
        const bool automatic = settings_.coding == kAutoCoding;
        TIEBitmap& bitmap = *io_.Bitmap();
        // A page is paper: where the image is transparent, the paper shows.
        if (bitmap.HasAlphaPlane()) bitmap.DropAlphaPlane(true, clWhite);
        if (bitmap.Format() != ie1g && bitmap.Format() != ie24RGB && !bitmap.ConvertFormat(ie24RGB))
            return shown + ": not enough memory to convert the image to 24-bit colour for the page";
        const bool ocr = settings_.pdf && !settings_.ocrLanguages.empty();
        if (ocr && recognise) RecogniseLoadedPage(made);
        const bool bilevel = bitmap.Format() == ie1g;
        int32_t coding = settings_.coding;
        if (automatic) coding = settings_.pdf ? (bilevel ? 2 : kPdfCodingFlate) : (bilevel ? 1 : 0);
        p.JpegQualityLevel = settings_.jpegQuality;
        uint8_t cancel = 0;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        if (settings_.pdf) {
            p.PdfImageCoding = static_cast<uint8_t>(coding);
            made.pdfImage = PdfEncodePageImage(bitmap, p, progress);
        } else {
            p.PsImageCoding = static_cast<uint8_t>(coding);
            made.psImage = PsEncodePageImage(bitmap, p, progress);
        }
        made.detail = FormatText("%d x %d, %s, %s", bitmap.Width(), bitmap.Height(), bilevel ? "1-bit" : "colour",
                                 CodingName(settings_.pdf, coding, bilevel));
        if (ocr) made.detail += WordsDetail(made.words);
        // The decoded pixels are not needed any more; only the encoded page is held.
        bitmap.FreeStorage();
        return {};
    }

    // Every image an acquisition source delivers, each a page. One source is used at a time in
    // the whole program: two workers must not talk to the same device at once.
    void Scan(size_t index, const std::string& id) {
        std::lock_guard<std::mutex> oneAtATime(ScanLock());
        auto* acquire = dynamic_cast<TIEAcquireParams*>(io_.AcquireParams());
        auto fail = [&](const std::string& reason, int32_t page) {
            MadePage made;
            made.input = id;
            made.page = page;
            made.failure = id + ": " + reason;
            slots_.Put(index, std::move(made));
        };
        if (!slots_.WaitEmpty(index)) return;
        if (!acquire) return fail("acquisition is not available", 0);
        if (!acquire->SetSourceFromId(id)) return fail("no such acquisition source (--list-sources shows them)", 0);
        // Nobody is there to answer a dialog.
        acquire->TwainSide().ShowDialog = false;
        std::vector<std::string> notes;
        acquire->ApplySettings(settings_.scan, notes);
        for (const std::string& note : notes) std::fprintf(stderr, "quirelle-convert: %s\n", note.c_str());
        int32_t pages = 0;
        std::string pageFailure;
        const auto onPage = [&](TIEBitmap&, TIOParamsVals&) {
            MadePage made;
            made.input = id;
            made.page = pages;
            try {
                pageFailure = EncodeLoadedPage(id, made);
            } catch (const std::exception& e) {
                pageFailure = id + ": " + e.what();
            }
            if (!pageFailure.empty()) return false;
            ++pages;
            slots_.Put(index, std::move(made));
            // The next sheet is scanned once this page has joined the document.
            return slots_.WaitEmpty(index);
        };
        const bool ok = acquire->AcquirePages(*io_.Bitmap(), io_.Params(), false, nullptr, onPage);
        if (!pageFailure.empty()) return fail(pageFailure.substr(id.size() + 2), pages);
        if (ok || slots_.Stopped()) return;
        std::string reason = acquire->LastFailure();
        if (reason.empty()) reason = pages > 0 ? "the scan was stopped" : "the source delivered no image";
        if (slots_.WaitEmpty(index)) fail(reason, pages);
    }

    static std::mutex& ScanLock() {
        static std::mutex lock;
        return lock;
    }

    // The page count of an input whose first page passed through without being decoded.
    int32_t PassthroughPageCount(const InputSource& source) {
        if (static_cast<FramePolicy>(settings_.frames) == FramePolicy::FirstOnly) return 1;
        const int32_t id = DetectStreamFormatOfMemory(source);
        if (id != iofmtTIFF) return 1;
        io_.ReadParamsMemory(source.data.data(), static_cast<int64_t>(source.data.size()), id);
        return InputPageCount(io_.Params(), static_cast<FramePolicy>(settings_.frames));
    }

    static int32_t DetectStreamFormatOfMemory(const InputSource& source) {
        MemoryReadStream stream(source.data.data(), static_cast<int64_t>(source.data.size()));
        return DetectStreamFormat(stream);
    }

    const PageSettings& settings_;
    PageSlots& slots_;
    TImageIO io_;
};

}  // namespace

void MakePages(const std::vector<PageInput>& inputs, const PageSettings& settings, int workers,
               const std::function<bool(MadePage&)>& take) {
    PageSlots slots(inputs.size());
    std::vector<std::thread> threads;
    const int count = std::max(1, std::min<int>(workers, static_cast<int>(std::max<size_t>(inputs.size(), 1))));
    for (int w = 0; w < count; ++w) {
        threads.emplace_back([&] {
            InputWorker worker(settings, slots);
            size_t input = 0;
            while (slots.NextInput(input)) {
                worker.Run(input, inputs[input]);
                slots.Finish(input);
            }
        });
    }
    try {
        for (size_t input = 0; input < inputs.size(); ++input) {
            while (std::optional<MadePage> page = slots.Take(input))
                if (!take(*page)) {
                    slots.Stop();
                    break;
                }
            if (slots.Stopped()) break;
        }
    } catch (...) {
        slots.Stop();
        for (std::thread& t : threads) t.join();
        throw;
    }
    slots.Stop();
    for (std::thread& t : threads) t.join();
}

}  // namespace quirelle
