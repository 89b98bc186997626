// The text recogniser's plug-in: Tesseract engines kept per thread, the words of a page with
// their lines, baselines and boxes fitted to the ink, and the turn that makes the page upright.
// Loaded by recognise/ocrengine.cpp when a page is first recognised (recognise/ocrplugin.h).
#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/ieexception.h"
#include "recognise/ocrengine.h"
#include "recognise/ocrplugin.h"

namespace quirelle {

namespace fs = std::filesystem;

namespace {

// A page whose words are recognised with at least this confidence (weighted by their length) is
// taken to be read the right way; below it the orientation data is asked.
constexpr float kConfidentReading = 60;
// Fewer characters than this say nothing about a page's orientation.
constexpr size_t kCharactersForOrientation = 20;
// Tesseract works on images up to this size in either direction.

bool OrientationInstalled(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / "osd.traineddata", error);
}

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// The pixels as a Leptonica image.
PixPtr PixOf(const QuirelleOcrPixels& pixels) {
    const int32_t w = pixels.width, h = pixels.height;
    PixPtr pix(pixCreate(w, h, pixels.bilevel ? 1 : 8));
    if (!pix) throw EIEOutOfMemory();
    const int32_t wpl = pixGetWpl(pix.get());
    l_uint32* data = pixGetData(pix.get());
    const int32_t bytes = pixels.bilevel ? (w + 7) / 8 : w;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = pixels.rows + static_cast<size_t>(y) * pixels.rowBytes;
        l_uint32* line = data + static_cast<size_t>(y) * static_cast<size_t>(wpl);
        for (int32_t i = 0; i < bytes; ++i) SET_DATA_BYTE(line, i, row[i]);
    }
    return pix;
}

// What the monitor's callbacks reach.
struct MonitorContext {
    const OcrOptions* options = nullptr;
    int32_t reported = -1;
};

bool CancelCallback(void* context, int /*words*/) {
    auto* c = static_cast<MonitorContext*>(context);
    return c->options->Cancelled && c->options->Cancelled();
}

bool ProgressCallback(tesseract::ETEXT_DESC* monitor, int, int, int, int) {
    auto* c = static_cast<MonitorContext*>(monitor->cancel_this);
    if (c->options->Progress && monitor->progress != c->reported) {
        c->reported = monitor->progress;
        c->options->Progress(std::clamp<int32_t>(monitor->progress, 0, 100));
    }
    return true;
}

// The engines of one thread: one for the text in its languages, one for orientation.
struct Engines {
    fs::path folder;
    std::string languages;
    std::unique_ptr<tesseract::TessBaseAPI> text;
    std::unique_ptr<tesseract::TessBaseAPI> orientation;
};

thread_local std::unique_ptr<Engines> threadEngines;

std::unique_ptr<tesseract::TessBaseAPI> StartEngine(const fs::path& folder, const std::string& languages,
                                                    tesseract::OcrEngineMode mode) {
    // Some of Tesseract's settings, debug_file among them, are global to the library and read by
    // every engine as it works: engines are started one at a time, and the global setting is
    // written once, before any engine works.
    static std::mutex starting;
    static std::once_flag quiet;
    std::lock_guard<std::mutex> oneAtATime(starting);
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract's notes and warnings would go to the standard error stream, between our own
    // messages; failures are reported by result and worded here.
    std::call_once(quiet, [&] { api->SetVariable("debug_file", "/dev/null"); });
    if (api->Init(folder.c_str(), languages.c_str(), mode) != 0)
        throw EIEException("text recognition could not start: the data of \"" + languages + "\" in " + folder.string() +
                           " cannot be read");
    return api;
}

Engines& EnginesFor(const fs::path& folder, const std::string& languages) {
    // Tesseract's own worker threads (OpenMP) would make each page worker take every core. A
    // nesting limit of 0 runs its parallel parts on the calling thread alone; the setting belongs
    // to this thread.
    omp_set_max_active_levels(0);
    if (!threadEngines || threadEngines->folder != folder || threadEngines->languages != languages) {
        auto engines = std::make_unique<Engines>();
        engines->folder = folder;
        engines->languages = languages;
        engines->text = StartEngine(folder, languages, tesseract::OEM_LSTM_ONLY);
        threadEngines = std::move(engines);
    }
    return *threadEngines;
}

// The words of the image last recognised by the engine, line by line.
PageText CollectText(tesseract::TessBaseAPI& api, int32_t width, int32_t height) {
    PageText text;
    text.ImageWidth = width;
    text.ImageHeight = height;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it || it->Empty(tesseract::RIL_WORD)) return text;
    OcrLine* line = nullptr;
    float lineTop = 0, lineBottom = 0, lineLeft = 0, lineRight = 0;
    do {
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || !line) {
            text.Lines.emplace_back();
            line = &text.Lines.back();
            int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
            if (it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2)) {
                line->BaselineX1 = static_cast<float>(x1);
                line->BaselineY1 = static_cast<float>(y1);
                line->BaselineX2 = static_cast<float>(x2);
                line->BaselineY2 = static_cast<float>(y2);
            }
            float rowHeight = 0, descenders = 0, ascenders = 0;
            it->RowAttributes(&rowHeight, &descenders, &ascenders);
            int l = 0, t = 0, r = 0, b = 0;
            it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b);
            lineLeft = static_cast<float>(l), lineTop = static_cast<float>(t);
            lineRight = static_cast<float>(r), lineBottom = static_cast<float>(b);
            // The line's extent across its baseline, for a line whose row figures are implausible.
            const float dx = line->BaselineX2 - line->BaselineX1, dy = line->BaselineY2 - line->BaselineY1;
            const float across = std::abs(dx) >= std::abs(dy) ? lineBottom - lineTop : lineRight - lineLeft;
            if (rowHeight > 0.5f * across && rowHeight < 2 * across) {
                line->FontSize = rowHeight;
                line->Descent = std::max(0.0f, -descenders);
            } else {
                line->FontSize = std::max(1.0f, across);
                line->Descent = 0.2f * line->FontSize;
            }
            if (x1 == x2 && y1 == y2) {
                // No baseline: the bottom of the line's box, left to right.
                line->BaselineX1 = lineLeft, line->BaselineX2 = lineRight;
                line->BaselineY1 = line->BaselineY2 = lineBottom - line->Descent;
            }
        }
        std::unique_ptr<char[]> utf8(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!utf8) continue;
        std::string word(utf8.get());
        word.erase(std::remove_if(word.begin(), word.end(),
                                  [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }),
                   word.end());
        if (word.empty()) continue;
        int l = 0, t = 0, r = 0, b = 0;
        if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b) || r <= l || b <= t) continue;
        OcrWord out;
        out.Text = std::move(word);
        out.Left = static_cast<float>(l);
        out.Top = static_cast<float>(t);
        out.Right = static_cast<float>(r);
        out.Bottom = static_cast<float>(b);
        out.Confidence = std::clamp(it->Confidence(tesseract::RIL_WORD), 0.0f, 100.0f);
        line->Words.push_back(std::move(out));
    } while (it->Next(tesseract::RIL_WORD));
    std::erase_if(text.Lines, [](const OcrLine& l) { return l.Words.empty(); });
    return text;
}

size_t CharacterCount(const PageText& text) {
    size_t n = 0;
    for (const OcrLine& line : text.Lines)
        for (const OcrWord& word : line.Words) n += word.Text.size();
    return n;
}

float MeanConfidence(const PageText& text) {
    double sum = 0, weight = 0;
    for (const OcrLine& line : text.Lines)
        for (const OcrWord& word : line.Words) {
            sum += static_cast<double>(word.Confidence) * word.Text.size();
            weight += static_cast<double>(word.Text.size());
        }
    return weight > 0 ? static_cast<float>(sum / weight) : 0.0f;
}

// The clockwise quarter turns that make the text's lines run from left to right, from the
// direction of most of its characters' baselines.
int32_t TurnsFromBaselines(const PageText& text) {
    double votes[4] = {0, 0, 0, 0};
    for (const OcrLine& line : text.Lines) {
        const double dx = line.BaselineX2 - line.BaselineX1, dy = line.BaselineY2 - line.BaselineY1;
        if (dx == 0 && dy == 0) continue;
        // Writing to the right: upright; downwards: the page was turned a quarter turn clockwise;
        // to the left: half a turn; upwards: a quarter turn counter-clockwise.
        const int direction = std::abs(dx) >= std::abs(dy) ? (dx > 0 ? 0 : 2) : (dy > 0 ? 1 : 3);
        size_t characters = 0;
        for (const OcrWord& word : line.Words) characters += word.Text.size();
        votes[direction] += static_cast<double>(characters);
    }
    const int direction = static_cast<int>(std::max_element(votes, votes + 4) - votes);
    return (4 - direction) % 4;
}

// Fits each word's box to the ink that makes it up. The boxes the recogniser gives are where it
// placed its characters, a few pixels off and, for a word of one letter, often half a letter
// off; the connected pieces of ink of the thresholded page are exact. Each piece goes to the word
// box it overlaps most, if it is no larger than that word could be, and a word takes the union of
// its pieces.
void FitBoxesToInk(PageText& text, Pix* binary) {
    if (!binary) return;
    struct Piece {
        float left, top, right, bottom;
    };
    std::vector<Piece> pieces;
    if (Boxa* boxes = pixConnCompBB(binary, 8)) {
        const l_int32 count = boxaGetCount(boxes);
        pieces.reserve(static_cast<size_t>(count));
        for (l_int32 i = 0; i < count; ++i) {
            l_int32 x = 0, y = 0, w = 0, h = 0;
            if (boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h) == 0)
                pieces.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w),
                                  static_cast<float>(y + h)});
        }
        boxaDestroy(&boxes);
    }
    struct Fit {
        OcrWord* word;
        bool horizontal;  // its line runs across the page (not up or down)
        Piece ink{0, 0, 0, 0};
        bool any = false;
    };
    std::vector<Fit> fits;
    for (OcrLine& line : text.Lines) {
        const bool horizontal =
            std::abs(line.BaselineX2 - line.BaselineX1) >= std::abs(line.BaselineY2 - line.BaselineY1);
        for (OcrWord& word : line.Words) fits.push_back({&word, horizontal});
    }
    for (const Piece& piece : pieces) {
        Fit* best = nullptr;
        float bestOverlap = 0;
        for (Fit& fit : fits) {
            const OcrWord& w = *fit.word;
            const float ox = std::min(piece.right, w.Right) - std::max(piece.left, w.Left);
            const float oy = std::min(piece.bottom, w.Bottom) - std::max(piece.top, w.Top);
            if (ox <= 0 || oy <= 0 || ox * oy <= bestOverlap) continue;
            // Along the line a piece may reach a letter beyond the box, across it no further than
            // the box reaches.
            const float along = fit.horizontal ? piece.right - piece.left : piece.bottom - piece.top;
            const float across = fit.horizontal ? piece.bottom - piece.top : piece.right - piece.left;
            const float wordAlong = fit.horizontal ? w.Right - w.Left : w.Bottom - w.Top;
            const float wordAcross = fit.horizontal ? w.Bottom - w.Top : w.Right - w.Left;
            if (along > wordAlong + wordAcross || across > 1.25f * wordAcross) continue;
            best = &fit;
            bestOverlap = ox * oy;
        }
        if (!best) continue;
        if (!best->any) {
            best->ink = piece;
            best->any = true;
        } else {
            best->ink.left = std::min(best->ink.left, piece.left);
            best->ink.top = std::min(best->ink.top, piece.top);
            best->ink.right = std::max(best->ink.right, piece.right);
            best->ink.bottom = std::max(best->ink.bottom, piece.bottom);
        }
    }
    for (Fit& fit : fits) {
        if (!fit.any) continue;
        OcrWord& w = *fit.word;
        w.Left = fit.ink.left;
        w.Top = fit.ink.top;
        w.Right = fit.ink.right;
        w.Bottom = fit.ink.bottom;
    }
}

// Recognises the pix with the engine; an empty text when cancelled.
PageText Recognise(tesseract::TessBaseAPI& api, Pix* pix, int32_t dpi, const OcrOptions& options) {
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(pix);
    if (dpi >= 70 && dpi <= 2400) api.SetSourceResolution(dpi);
    MonitorContext context{&options};
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = CancelCallback;
    monitor.cancel_this = &context;
    monitor.progress_callback2 = ProgressCallback;
    const int result = api.Recognize(&monitor);
    if (options.Cancelled && options.Cancelled()) {
        api.Clear();
        return PageText{pixGetWidth(pix), pixGetHeight(pix), {}};
    }
    if (result != 0) {
        api.Clear();
        throw EIEException("text recognition failed on the page");
    }
    PageText text = CollectText(api, pixGetWidth(pix), pixGetHeight(pix));
    PixPtr binary(api.GetThresholdedImage());
    FitBoxesToInk(text, binary.get());
    api.Clear();
    return text;
}

// The clockwise quarter turns the orientation data says the image needs; -1 when it cannot tell.
int32_t TurnsFromOrientationData(Engines& engines, Pix* pix, int32_t dpi) {
    if (!OrientationInstalled(engines.folder)) return -1;
    if (!engines.orientation) engines.orientation = StartEngine(engines.folder, "osd", tesseract::OEM_TESSERACT_ONLY);
    tesseract::TessBaseAPI& api = *engines.orientation;
    api.SetImage(pix);
    if (dpi >= 70 && dpi <= 2400) api.SetSourceResolution(dpi);
    int degrees = 0;
    float confidence = 0, scriptConfidence = 0;
    const char* script = nullptr;
    const bool found = api.DetectOrientationScript(&degrees, &confidence, &script, &scriptConfidence);
    api.Clear();
    if (!found || degrees % 90 != 0) return -1;
    // Tesseract gives the turn the page has had, clockwise; undoing it is the rest of a full turn.
    return (4 - (degrees / 90) % 4) % 4;
}

RecognisedPage RecognisePixels(const QuirelleOcrPixels& pixels, int32_t dpi, const OcrOptions& options,
                               const fs::path& folder) {
    Engines& engines = EnginesFor(folder, options.Languages);
    PixPtr pix = PixOf(pixels);

    RecognisedPage page;
    page.Text = Recognise(*engines.text, pix.get(), dpi, options);
    page.Confidence = MeanConfidence(page.Text);
    if (!options.TurnUpright || CharacterCount(page.Text) < kCharactersForOrientation) return page;
    if (options.Cancelled && options.Cancelled()) return page;

    // Text read with confidence runs the way its baselines say (Tesseract reads lines that run
    // downwards, too); otherwise the page may be upside down or sideways, which the orientation
    // data tells, and a reading of the page turned that way is kept when it is more confident.
    // A page read without confidence is turned only when the orientation data agrees with its
    // baselines, or when the reading of the page turned as that data says is the more confident.
    const int32_t turns = TurnsFromBaselines(page.Text);
    bool turnAsRead = page.Confidence >= kConfidentReading;
    if (!turnAsRead) {
        const int32_t suggested = TurnsFromOrientationData(engines, pix.get(), dpi);
        if (suggested == turns) {
            turnAsRead = true;
        } else if (suggested > 0) {
            PixPtr turned(pixRotateOrth(pix.get(), suggested));
            if (!turned) throw EIEOutOfMemory();
            PageText again = Recognise(*engines.text, turned.get(), dpi, options);
            const float confidence = MeanConfidence(again);
            if (confidence > page.Confidence) {
                page.QuarterTurns = suggested;
                page.Text = std::move(again);
                page.Confidence = confidence;
                return page;
            }
        }
    }
    if (turnAsRead && turns != 0) {
        page.QuarterTurns = turns;
        page.Text = TurnPageText(page.Text, turns);
    }
    return page;
}

}  // namespace

}  // namespace quirelle

// The plug-in's two entry points; exceptions stay inside.
extern "C" __attribute__((visibility("default"))) int QuirelleOcrRecognise(const QuirelleOcrRequest* request,
                                                                           const QuirelleOcrResult* result) {
    using namespace quirelle;
    try {
        OcrOptions options;
        options.Languages = request->languages ? request->languages : "";
        options.TurnUpright = request->turnUpright != 0;
        if (request->cancelled) options.Cancelled = [request] { return request->cancelled(request->context) != 0; };
        if (request->progress)
            options.Progress = [request](int32_t percent) { request->progress(request->context, percent); };
        const RecognisedPage page =
            RecognisePixels(request->pixels, request->dpi, options, std::filesystem::path(request->folder));
        result->page(result->context, page.Text.ImageWidth, page.Text.ImageHeight, page.QuarterTurns, page.Confidence);
        for (const OcrLine& line : page.Text.Lines) {
            const QuirelleOcrLine out{line.BaselineX1, line.BaselineY1, line.BaselineX2,
                                      line.BaselineY2, line.FontSize,   line.Descent};
            result->line(result->context, &out);
            for (const OcrWord& word : line.Words) {
                const QuirelleOcrWord w{word.Text.c_str(), word.Left,   word.Top,
                                        word.Right,        word.Bottom, word.Confidence};
                result->word(result->context, &w);
            }
        }
        return static_cast<int>(OcrPluginStatus::Done);
    } catch (const EIEOutOfMemory&) {
        return static_cast<int>(OcrPluginStatus::OutOfMemory);
    } catch (const std::bad_alloc&) {
        return static_cast<int>(OcrPluginStatus::OutOfMemory);
    } catch (const std::exception& e) {
        result->failure(result->context, e.what());
        return static_cast<int>(OcrPluginStatus::Failed);
    } catch (...) {
        result->failure(result->context, "text recognition failed on the page");
        return static_cast<int>(OcrPluginStatus::Failed);
    }
}

extern "C" __attribute__((visibility("default"))) void QuirelleOcrRelease() { quirelle::threadEngines.reset(); }
