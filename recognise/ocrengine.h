// Text recognition of a page's image with Tesseract: the words, their boxes and baselines, and
// how many quarter turns the page needs to stand upright. The recogniser writes nothing: the words
// are plain data (params/ocrtext.h) that a page carries and the PDF writer draws.
//
// Each thread that recognises keeps its own Tesseract engines (loading a language costs a tenth
// of a second or more, a page several seconds), and each runs on that thread alone: Tesseract's
// own worker threads are turned off, so N page workers use N cores and no more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "params/ocrtext.h"

namespace quirelle {

class TIEBitmap;

struct OcrOptions {
    // Tesseract's language names joined by "+", the first the main one: "eng", "deu+eng".
    std::string Languages = "eng";
    // Find the page's orientation by its text and report the quarter turns that make it upright.
    bool TurnUpright = true;
    // The folder of the language data (*.traineddata); empty for OcrDataFolder().
    std::filesystem::path DataFolder;
    // Asked now and then while a page is recognised: true stops the work, and the page comes
    // back without text.
    std::function<bool()> Cancelled;
    // Called with the percentage of the page's words recognised so far.
    std::function<void(int32_t percent)> Progress;
};

struct RecognisedPage {
    // Clockwise quarter turns (0 to 3) that make the image upright; 0 unless TurnUpright was asked
    // for and the text said so.
    int32_t QuarterTurns = 0;
    // The words, in the coordinates of the image once it is turned by QuarterTurns.
    PageText Text;
    // The mean confidence of the words, weighted by their length (0 to 100; 0 without words).
    float Confidence = 0;
};

// The language data folder: $TESSDATA_PREFIX (or its tessdata subfolder, where that holds the
// data) when set, else the folder Debian's tesseract-ocr-* packages install to.
std::filesystem::path OcrDataFolder();

// The languages installed in the folder (OcrDataFolder() when empty), sorted; without "osd", the
// orientation data, which recognises no text.
std::vector<std::string> OcrInstalledLanguages(const std::filesystem::path& folder = {});

// The languages of a "+"-joined list that are not installed in the folder (empty when all are);
// an empty list or an empty name between two "+" counts as the name "".
std::vector<std::string> OcrMissingLanguages(std::string_view languages, const std::filesystem::path& folder = {});

// True when the orientation data ("osd") is installed in the folder.
bool OcrOrientationInstalled(const std::filesystem::path& folder = {});

// Recognises the text of the image (any pixel format; 1-bit and 24-bit images are read as they
// are, others through a converted copy). dpi is the image's resolution (0 when unknown). The image
// is not changed: when QuarterTurns is not 0, the caller turns it. Raises EIEException naming the
// reason when the engine cannot start (a language whose data is missing or damaged) or fails on the
// page. A cancelled page comes back without text.
RecognisedPage RecognisePage(TIEBitmap& image, int32_t dpi, const OcrOptions& options);

// Frees the engines this thread keeps (they are freed when the thread ends, too).
void ReleaseOcrEngines();

}  // namespace quirelle
