// Scan clean-up over borrowed rows: finding a page's skew and turning it straight, finding a sheet
// on a flatbed's lid, and telling a blank page. Everything here works on a sheet's rows as they
// lie in memory (a row table and a sample layout) and uses the standard library alone, so the
// TWAIN source manager can build it into its own shared library and treat sheets before it hands
// them on. recognise/cleanup.h gives the same operations over a TIEBitmap.
//
// Conventions: y = 0 is the top row; angles are in degrees, positive when the page's content is
// turned counter-clockwise as seen (its text lines rise to the right). None of these functions
// changes the rows it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quirelle {

// How a pixel is stored in a row.
enum class SheetSamples : uint8_t {
    Bilevel,   // 1 bit, most significant bit first; which bit value is white is said separately
    Gray8,     // 0 = black
    Gray16,    // little-endian words, 0 = black
    Rgb24,     // red, green, blue
    Bgr24,     // blue, green, red
    Rgb48,     // little-endian words red, green, blue
    Bgrx32,    // blue, green, red, a fourth byte that is ignored (and copied)
    Indexed8,  // an index into a palette of blue, green, red triples
};

// A borrowed view of a sheet: one pointer per row, top to bottom.
struct SheetRows {
    std::vector<const uint8_t*> Rows;
    int32_t Width = 0;
    SheetSamples Samples = SheetSamples::Gray8;
    bool WhiteIsOne = true;            // Bilevel: white pixels are 1 bits (ie1g); SANE's lineart is 0
    const uint8_t* Palette = nullptr;  // Indexed8: blue, green, red per entry
    int32_t PaletteCount = 0;

    int32_t Height() const { return static_cast<int32_t>(Rows.size()); }
    // Rows at a fixed distance in bytes (negative for storage that runs bottom-up).
    static SheetRows Strided(const uint8_t* top, std::ptrdiff_t stride, int32_t width, int32_t height,
                             SheetSamples samples);
};

// Bytes a row of width pixels needs at the least.
std::size_t SheetRowBytes(SheetSamples samples, int32_t width);

// --- skew

struct SkewEstimate {
    double Angle = 0;       // degrees, positive counter-clockwise
    double Confidence = 0;  // the best alignment's score over the worst's; 0 when nothing to measure
};

// The skew of the lines of text (or of other long horizontal structure) on a page, searched
// between -MaxSkewDegrees and +MaxSkewDegrees.
inline constexpr double MaxSkewDegrees = 12.0;
// Below this a page counts as straight, and below this confidence its skew as not found.
inline constexpr double MinDeskewDegrees = 0.1;
inline constexpr double MinSkewConfidence = 3.0;

SkewEstimate FindSkewOfRows(const SheetRows& sheet);
// True when the estimate asks for the page to be turned.
bool SkewWorthTurning(const SkewEstimate& skew);

// Turns the sheet clockwise by angle degrees (so content skewed by angle becomes straight) about
// its centre, into rows of the same size and samples laid out at SheetRowBytes; what comes in at
// the corners is white. Bilevel sheets stay bilevel: they are turned by three shears that move
// whole pixels, so strokes keep their widths. Sheets of 8-bit samples are turned by three shears
// that blend neighbours, 16-bit ones bilinearly, Indexed8 by the nearest pixel (the palette's
// lightest entry as white). Angles beyond MaxTurnDegrees either way copy the rows as they are.
inline constexpr double MaxTurnDegrees = 45.0;
void TurnRows(const SheetRows& sheet, double angle, const std::vector<uint8_t*>& target);

// --- sheet on a flatbed

struct SheetRect {
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    bool operator==(const SheetRect&) const = default;
};

// The rectangle of a light sheet lying on a darker lid, when the scan shows one: the lid must be
// seen along at least one edge of the scan and be clearly darker than the paper, and the sheet
// must be at least an inch each way and leave some lid visible. Empty otherwise (a scan of the
// sheet alone, a white lid, a photo). dpi is the scan's resolution (0: unknown, guessed from its
// size as a sheet of about A4).
std::optional<SheetRect> FindSheetOfRows(const SheetRows& sheet, double dpi);

// --- blank pages

struct BlankOptions {
    double WhitePercent = 70;       // pixels darker than this share of white count as marks
    double CoveragePercent = 0.15;  // a page with fewer marks than this share of its pixels is blank
};

struct BlankVerdict {
    bool Blank = false;
    double Coverage = 0;  // percent of the pixels inside the margins that are marks
};

// Whether a page is blank: ignoring a margin of 1% at each edge, the share of pixels darker than
// WhitePercent of white, counted after isolated specks (up to about 1 mm) and punch holes (round
// dark discs of 4 to 9 mm near an edge) are left out, is below CoveragePercent.
BlankVerdict IsBlankRows(const SheetRows& sheet, double dpi, const BlankOptions& options = {});

// --- all three in one pass over the rows, as a scan is cleaned

struct CleanOptions {
    bool Deskew = false;
    bool Crop = false;
    bool SkipBlank = false;
    BlankOptions Blank;
    double Dpi = 0;  // 0: unknown
};

struct CleanReport {
    bool Blank = false;              // with SkipBlank: the page is to be left out (nothing else done)
    double Coverage = 0;             // with SkipBlank: as BlankVerdict
    SkewEstimate Skew;               // with Deskew
    bool Turned = false;             // the page is to be turned straight (TurnRows by Skew.Angle)
    std::optional<SheetRect> Sheet;  // with Crop: the sheet, in the (turned) page's pixels
};

// What cleaning asks of a sheet, measured in one pass over its rows; the caller then turns and
// crops (CleanRows does it all). The sheet rectangle is found on the turned page.
CleanReport SurveySheet(const SheetRows& sheet, const CleanOptions& options);

// A cleaned sheet: its rows packed at SheetRowBytes, in the source's samples.
struct CleanedSheet {
    CleanReport Report;
    bool Changed = false;  // false: use the source as it is (also when it is blank)
    int32_t Width = 0, Height = 0;
    std::size_t RowBytes = 0;
    std::vector<uint8_t> Pixels;
};

// The whole clean step over raw rows, for a scanner that delivers sheets as rows (the TWAIN
// source manager): blank test, deskew, crop.
CleanedSheet CleanRows(const SheetRows& sheet, const CleanOptions& options);

// Copies a rectangle (inside the sheet) into rows laid out at SheetRowBytes.
void CropRows(const SheetRows& sheet, const SheetRect& rect, const std::vector<uint8_t*>& target);

}  // namespace quirelle
