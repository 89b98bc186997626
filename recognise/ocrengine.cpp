/*
 * Recognises text on a page by handing its pixels to a separately built plug-in that is loaded at
 * run time with dlopen. RecognisePage first checks the page size and the language data, then loads
 * the plug-in once through OcrPlugin. It converts the bitmap to 1-bit or 8-bit gray rows and calls
 * the plug-in with C callbacks. PageCollector rebuilds the RecognisedPage from those callbacks.
 * Errors reach the caller as EIEException or EIEOutOfMemory; every callback catches all exceptions
 * so that none crosses the plug-in's C boundary.
 */
#include "recognise/ocrengine.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <system_error>

#include "image/ieutils.h"
#include "platform/ieexception.h"
#include "recognise/ocrplugin.h"

namespace quirelle {

namespace fs = std::filesystem;

namespace {

// Tesseract works on images up to this size in either direction.
constexpr int32_t kLargestSide = 32767;

// Where Debian's tesseract-ocr-* packages put the language data.
constexpr const char* kDebianDataFolder = "/usr/share/tesseract-ocr/5/tessdata";

// A name holding '/' is rejected, so a language can only name a file directly in the folder;
// filesystem errors count as absent data instead of throwing.
bool HasData(const fs::path& folder, const std::string& language) {
    std::error_code error;
    return !language.empty() && language.find('/') == std::string::npos &&
           fs::is_regular_file(folder / (language + ".traineddata"), error);
}

// An empty folder means the one OcrDataFolder finds from the environment.
fs::path FolderOrDefault(const fs::path& folder) { return folder.empty() ? OcrDataFolder() : folder; }

// Splits on '+' and keeps empty pieces: "eng+deu" gives "eng" and "deu", "eng++deu" gives "eng",
// "" and "deu", and an empty string gives one empty name, which HasData reports as missing.
std::vector<std::string> SplitLanguages(std::string_view languages) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t plus = languages.find('+', start);
        out.emplace_back(
            languages.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) return out;
        start = plus + 1;
    }
}

// The plug-in that holds Tesseract (recognise/ocrplugin.h), loaded the first time a page is
// recognised: QUIRELLE_OCR_PLUGIN when set, else beside the program's libraries (the build's lib
// folder, or the installed private library folder).
class OcrPlugin {
public:
    static OcrPlugin& Get() {
        OcrPlugin& plugin = Instance();
        // call_once runs Load a single time even with concurrent callers; a failed load is not
        // retried, so failure keeps its first message.
        std::call_once(plugin.once_, [&plugin] { plugin.Load(); });
        return plugin;
    }
    // Without loading it.
    static OcrPlugin* IfLoaded() {
        OcrPlugin& plugin = Instance();
        // loaded_ is atomic so that it can be read without touching the once_flag; it becomes true
        // only when both symbols were found.
        return plugin.loaded_.load() ? &plugin : nullptr;
    }

    OcrRecogniseFunction* recognise = nullptr;
    OcrReleaseFunction* release = nullptr;
    // Set only when no candidate supplied both entry points; RecognisePage throws it as the error
    // text.
    std::string failure;

private:
    static OcrPlugin& Instance() {
        static OcrPlugin plugin;
        return plugin;
    }
    static std::vector<fs::path> Candidates() {
        // The variable replaces the whole list; otherwise the order is ../lib beside the
        // executable, the configured path relative to the binary's folder, then the absolute
        // library folder. If /proc/self/exe cannot be read, only the last one is tried.
        if (const char* path = std::getenv("QUIRELLE_OCR_PLUGIN"); path && *path) return {fs::path(path)};
        std::vector<fs::path> out;
        std::error_code error;
        const fs::path exe = fs::read_symlink("/proc/self/exe", error);
        if (!error) {
            const fs::path dir = exe.parent_path();
            out.push_back(dir / "../lib" / kOcrPluginName);
            out.push_back(dir / QUIRELLE_OCR_LIBDIR_FROM_BINDIR / kOcrPluginName);
        }
        out.push_back(fs::path(QUIRELLE_OCR_LIBDIR) / kOcrPluginName);
        return out;
    }
    void Load() {
        std::string why = "not found";
        // A file named by the variable is tried as it is, so that dlopen says what is wrong with it.
        const char* named = std::getenv("QUIRELLE_OCR_PLUGIN");
        for (const fs::path& candidate : Candidates()) {
            std::error_code error;
            // Without the variable, missing files are skipped silently, so "not found" survives
            // when nothing exists.
            if (!(named && *named) && !fs::is_regular_file(candidate, error)) continue;
            // RTLD_NOW resolves every symbol now, so a missing dependency fails here with a
            // dlerror message instead of later during recognition; RTLD_LOCAL keeps the plug-in's
            // symbols out of the global namespace.
            void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* text = dlerror();
                // Only the last candidate's error is kept for the message.
                why = text ? text : "it cannot be loaded";
                continue;
            }
            recognise = reinterpret_cast<OcrRecogniseFunction*>(dlsym(handle, kOcrRecogniseSymbol));
            release = reinterpret_cast<OcrReleaseFunction*>(dlsym(handle, kOcrReleaseSymbol));
            if (recognise && release) {
                loaded_ = true;
                return;
            }
            why = candidate.string() + " is not this program's text recogniser";
        }
        // The "not found" sentinel separates an absent plug-in from one that exists but could not
        // be used.
        failure = std::string(kOcrPluginName) + ", the text recogniser built on libtesseract, " +
                  (why == "not found" ? std::string("is not installed") : "cannot be loaded (" + why + ")");
    }

    OcrPlugin() = default;
    std::once_flag once_;
    std::atomic<bool> loaded_{false};
};

// The image's pixels as the plug-in reads them: 1-bit images as 1-bit with 1 as black, every other
// image as 8-bit gray.
std::vector<uint8_t> PixelsOf(TIEBitmap& image, QuirelleOcrPixels& pixels) {
    const int32_t w = image.Width(), h = image.Height();
    pixels.width = w;
    pixels.height = h;
    pixels.bilevel = image.Format() == ie1g ? 1 : 0;
    pixels.rowBytes = pixels.bilevel ? static_cast<size_t>((w + 7) / 8) : static_cast<size_t>(w);
    std::vector<uint8_t> out(pixels.rowBytes * static_cast<size_t>(h));
    if (pixels.bilevel) {
        // Clears the padding bits after the last pixel of each row: w = 10 gives shift (8 - 2) % 8
        // = 6 and mask 0xC0, keeping two pixels; w = 16 gives shift 0 and mask 0xFF.
        const uint8_t lastMask = static_cast<uint8_t>(0xFF << ((8 - w % 8) % 8));
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* row = image.RowAddress(y);
            uint8_t* line = out.data() + static_cast<size_t>(y) * pixels.rowBytes;
            for (size_t i = 0; i < pixels.rowBytes; ++i) {
                // Each byte is inverted so that 1 means black, as the plug-in reads it.
                uint8_t black = static_cast<uint8_t>(~row[i]);
                if (i == pixels.rowBytes - 1) black &= lastMask;
                line[i] = black;
            }
        }
        return out;
    }
    TIEBitmap converted;
    TIEBitmap* source = &image;
    if (image.Format() != ie24RGB && image.Format() != ie8g) {
        // Any other format is copied and converted to 24-bit RGB; either step failing is reported
        // as out of memory.
        if (!converted.CopyFrom(image) || !converted.ConvertFormat(ie24RGB)) throw EIEOutOfMemory();
        source = &converted;
    }
    const bool colour = source->Format() == ie24RGB;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = source->RowAddress(y);
        uint8_t* line = out.data() + static_cast<size_t>(y) * pixels.rowBytes;
        if (colour) {
            // Luma of blue, green, red (Rec. 601 weights, in 1/1024).
            for (int32_t x = 0; x < w; ++x, row += 3)
                line[x] = static_cast<uint8_t>((117 * row[0] + 601 * row[1] + 306 * row[2] + 512) >> 10);
        } else {
            std::copy(row, row + w, line);
        }
    }
    return out;
}

// The plug-in's callbacks (plain C: nothing may be raised through it).
int AskCancelled(void* context) {
    // A cancel check that throws is treated as a request to cancel.
    try {
        return static_cast<const OcrOptions*>(context)->Cancelled() ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

void ReportProgress(void* context, int32_t percent) {
    try {
        static_cast<const OcrOptions*>(context)->Progress(percent);
    } catch (...) {
        // A progress display that fails does not stop the recognition.
    }
}

// Builds the recognised page from the plug-in's result callbacks.
struct PageCollector {
    RecognisedPage page;
    std::string why;
    bool outOfMemory = false;

    static PageCollector& Of(void* context) { return *static_cast<PageCollector*>(context); }
    template <typename Step>
    static void Guarded(void* context, Step step) {
        // Once one callback has failed, later ones are skipped, and RecognisePage turns the flag
        // into EIEOutOfMemory.
        PageCollector& c = Of(context);
        if (c.outOfMemory) return;
        try {
            step(c);
        } catch (...) {
            c.outOfMemory = true;
        }
    }
    // Left unguarded: it only assigns plain fields.
    static void Page(void* context, int32_t width, int32_t height, int32_t quarterTurns, float confidence) {
        PageCollector& c = Of(context);
        c.page.Text.ImageWidth = width;
        c.page.Text.ImageHeight = height;
        c.page.QuarterTurns = quarterTurns;
        c.page.Confidence = confidence;
    }
    static void Line(void* context, const QuirelleOcrLine* line) {
        Guarded(context, [line](PageCollector& c) {
            OcrLine& out = c.page.Text.Lines.emplace_back();
            out.BaselineX1 = line->baselineX1;
            out.BaselineY1 = line->baselineY1;
            out.BaselineX2 = line->baselineX2;
            out.BaselineY2 = line->baselineY2;
            out.FontSize = line->fontSize;
            out.Descent = line->descent;
        });
    }
    static void Word(void* context, const QuirelleOcrWord* word) {
        Guarded(context, [word](PageCollector& c) {
            // A word that arrives before any line gets an empty line to hold it.
            if (c.page.Text.Lines.empty()) c.page.Text.Lines.emplace_back();
            c.page.Text.Lines.back().Words.push_back(
                {word->text, word->left, word->top, word->right, word->bottom, word->confidence});
        });
    }
    static void Failure(void* context, const char* why) {
        Guarded(context, [why](PageCollector& c) { c.why = why ? why : ""; });
    }
};

}  // namespace

fs::path OcrDataFolder() {
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    // Without TESSDATA_PREFIX the fixed Debian folder is used.
    if (!prefix || !*prefix) return kDebianDataFolder;
    // Either the data folder itself or the folder above its tessdata folder, as Tesseract takes it.
    const fs::path folder(prefix);
    std::error_code error;
    // A folder holding any .traineddata file directly is the data folder itself; an unreadable
    // folder ends the scan without throwing.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".traineddata") return folder;
    if (fs::is_directory(folder / "tessdata", error)) return folder / "tessdata";
    return folder;
}

std::vector<std::string> OcrInstalledLanguages(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (fs::directory_iterator it(FolderOrDefault(folder), error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() != ".traineddata") continue;
        std::string name = path.stem().string();
        // The orientation data "osd" is not offered as a language; OcrOrientationInstalled checks
        // it separately.
        if (name == "osd" || name.empty()) continue;
        std::error_code kindError;
        if (fs::is_regular_file(path, kindError)) out.push_back(std::move(name));
    }
    // Sorted because directory order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> OcrMissingLanguages(std::string_view languages, const fs::path& folder) {
    const fs::path where = FolderOrDefault(folder);
    std::vector<std::string> missing;
    for (std::string& name : SplitLanguages(languages))
        if (name == "osd" || !HasData(where, name)) missing.push_back(std::move(name));
    return missing;
}

bool OcrOrientationInstalled(const fs::path& folder) { return HasData(FolderOrDefault(folder), "osd"); }

RecognisedPage RecognisePage(TIEBitmap& image, int32_t dpi, const OcrOptions& options) {
    const int32_t w = image.Width(), h = image.Height();
    if (w <= 0 || h <= 0) return {};
    if (w > kLargestSide || h > kLargestSide)
        throw EIEException(FormatText("the image (%d x %d pixels) is too large for text recognition", w, h));
    const fs::path folder = FolderOrDefault(options.DataFolder);
    // Language data is checked before the plug-in is loaded, so missing data is reported without
    // loading it.
    const std::vector<std::string> missing = OcrMissingLanguages(options.Languages, folder);
    if (!missing.empty())
        throw EIEException("text recognition could not start: no data for the language \"" + missing.front() +
                           "\" in " + folder.string());
    OcrPlugin& plugin = OcrPlugin::Get();
    if (!plugin.recognise) throw EIEException(plugin.failure);
    QuirelleOcrRequest request{};
    // rows must outlive the recognise call, since request.pixels.rows only points into it.
    const std::vector<uint8_t> rows = PixelsOf(image, request.pixels);
    request.pixels.rows = rows.data();
    request.dpi = dpi;
    request.languages = options.Languages.c_str();
    request.folder = folder.c_str();
    request.turnUpright = options.TurnUpright ? 1 : 0;
    // The C request takes a non-const context; the callbacks only read it through a const pointer.
    request.context = const_cast<OcrOptions*>(&options);
    // The request was zero-initialised, so callbacks the options lack stay null.
    if (options.Cancelled) request.cancelled = AskCancelled;
    if (options.Progress) request.progress = ReportProgress;
    PageCollector collector;
    const QuirelleOcrResult result{&collector, PageCollector::Page, PageCollector::Line, PageCollector::Word,
                                   PageCollector::Failure};
    const auto status = static_cast<OcrPluginStatus>(plugin.recognise(&request, &result));
    // The collector's flag is checked first, so a Done status with lost lines or words still
    // throws out of memory.
    if (collector.outOfMemory || status == OcrPluginStatus::OutOfMemory) throw EIEOutOfMemory();
    if (status == OcrPluginStatus::Done) return std::move(collector.page);
    throw EIEException(collector.why.empty() ? std::string("text recognition failed on the page") : collector.why);
}

void ReleaseOcrEngines() {
    // Never loads the plug-in: release is called only when an earlier load succeeded.
    if (OcrPlugin* plugin = OcrPlugin::IfLoaded()) plugin->release();
}

}  // namespace quirelle
