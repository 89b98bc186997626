// The command line's pages: inputs loaded and pages encoded on several worker threads, and the
// pages handed to the document in input order. Each worker takes whole inputs; it starts a page
// only when the page before it from the same input has been taken, so no more than one page per
// worker (plus the one being written) is held at any time, and the document comes out the same
// whatever the number of workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquire/iexAcquire.h"
#include "output/pdf/iepdfpages.h"
#include "output/postscript/iepsdoc.h"

namespace quirelle {

class TImageIO;

// How every page is made.
struct PageSettings {
    bool pdf = true;
    int32_t coding = 0;      // the writer's coding code; kAutoCoding chooses per page
    int32_t jpegQuality = 80;
    bool autoRotate = true;
    uint8_t frames = 0;      // a FramePolicy
    AcquireSettings scan;    // for scan inputs
    // Text recognition in these languages ("eng", "deu+eng"; empty: none) for an invisible text
    // layer; pages are also turned upright by their text when autoRotate is on.
    std::string ocrLanguages;
};

// One input: a file, an address or "-", or an acquisition source's id (--scan), whose every
// image becomes a page at its place.
struct PageInput {
    std::string text;
    bool scan = false;
};
inline constexpr int32_t kAutoCoding = -2;

// One page made by a worker, or the failure of an input (or of one of its pages).
struct MadePage {
    std::string input;        // as given (a file, an address, "-" or a source id)
    int32_t page = 0;         // of the input, from 0
    int32_t pages = 1;        // the input's page count as known when the page was made
    std::string failure;      // "NAME: reason" when the input or page could not be read
    std::string detail;       // "W x H, colour, ..." for progress lines
    std::vector<std::string> warnings;  // what the reader passed over in an image it read whole
    std::optional<PdfPageImage> pdfImage;
    std::optional<PsPageImage> psImage;
    PageText words;           // the page's recognised text, for its text layer
};

// Makes the pages of inputs[0..] on `workers` threads and calls take() for each page and each
// failure in input order, on the calling thread. take() returns false to stop: the workers then
// finish what they hold and no further input is started. Returns when every worker has ended.
void MakePages(const std::vector<PageInput>& inputs, const PageSettings& settings, int workers,
               const std::function<bool(MadePage&)>& take);

}  // namespace quirelle
