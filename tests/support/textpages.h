// Pages of text that the tests render (tests/support/text_pages.py, DejaVu fonts at 300 dpi) and
// the places their words were drawn, with the measures the text-recognition tests apply: the
// words found in the right order, and boxes found where they were drawn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quirelle::test {

// A word as drawn, or as found: its box (pixels of the upright page, or points of a PDF page,
// top-left origin) and its text.
struct PlacedWord {
    double left = 0, top = 0, right = 0, bottom = 0;
    std::string text;
};

struct TextPageTruth {
    int32_t width = 0, height = 0;  // of the upright page, pixels
    std::vector<PlacedWord> words;  // in reading order
};

// Renders the pages ("NAME:KIND:FORMAT:TURN", as text_pages.py takes them) into folder; false
// when Pillow or the fonts are missing (the caller skips).
bool RenderTextPages(const std::filesystem::path& folder, const std::vector<std::string>& recipes);
// The words of a page rendered there (folder/NAME.words).
TextPageTruth ReadTextPageTruth(const std::filesystem::path& file);

// The pairs of drawn and found words that a longest common subsequence of their texts matches,
// as indexes (drawn, found).
std::vector<std::pair<size_t, size_t>> MatchWords(const std::vector<PlacedWord>& drawn,
                                                  const std::vector<PlacedWord>& found);

// The share of drawn words found exactly and in order (0 to 1).
double WordAccuracy(const std::vector<PlacedWord>& drawn, const std::vector<PlacedWord>& found);

// The largest distance between an edge of a drawn word's box (scaled by scaleX and scaleY) and the
// same edge of the matched found word's box, over every matched pair.
double LargestBoxError(const std::vector<PlacedWord>& drawn, const std::vector<PlacedWord>& found, double scaleX = 1,
                       double scaleY = 1);

// The words of every page of a PDF as `pdftotext -bbox` gives them (points, top-left origin), page
// by page; empty when it failed.
std::vector<std::vector<PlacedWord>> PdfWords(const std::filesystem::path& pdf);

}  // namespace quirelle::test
