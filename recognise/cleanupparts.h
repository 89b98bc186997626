// Internals shared by the files of scan clean-up over rows (see recognise/cleanuprows.h): the
// gray thumbnail and mark cells that one pass over a page gathers, and the steps that work on
// them. Not for use outside recognise/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "recognise/cleanuprows.h"

namespace quirelle::cleanup {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kMmPerInch = 25.4;

inline double Radians(double degrees) { return degrees * kPi / 180.0; }

// True when the sheet has pixels and every row is there.
bool Valid(const SheetRows& s);

// The luma of every palette entry (entries past the palette are white).
std::array<uint8_t, 256> PaletteLuma(const SheetRows& s);

// A gray picture (0 = black), rows top to bottom.
struct LumaImage {
    int32_t Width = 0, Height = 0;
    std::vector<uint8_t> Pixels;
    uint8_t* Row(int32_t y) { return Pixels.data() + static_cast<size_t>(y) * Width; }
    const uint8_t* Row(int32_t y) const { return Pixels.data() + static_cast<size_t>(y) * Width; }
};

// The marks of the blank test: dark pixels counted in square cells of about a third of a
// millimetre over the page inside its margins.
struct MarkCells {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // the page inside its margins, in pixels
    int32_t Cell = 1;
    int32_t Columns = 0, Rows = 0;
    std::vector<uint16_t> Dark;  // dark pixels per cell
    int64_t Total = 0;
};

// What one pass over a page gathers: a thumbnail (block means) and the mark cells.
struct Survey {
    int32_t Factor = 0;  // thumbnail reduction; 0: none made
    LumaImage Thumb;
    bool Marks = false;
    MarkCells Cells;
};

// The pass over the rows: the thumbnail at factor (0: none), the mark cells when marks is set,
// counting pixels darker than darkBelow, with cells sized for dpi.
Survey SurveyRows(const SheetRows& s, int32_t factor, bool marks, double dpi, uint8_t darkBelow);
// The reduction at which skew is measured.
int32_t SkewFactor(int32_t width, int32_t height);
// The blank test's dark level.
uint8_t DarkThreshold(const BlankOptions& options);
// Halves a gray picture (means of 2 x 2 blocks).
LumaImage Halve(const LumaImage& in);

// The skew of a page's thumbnail.
SkewEstimate SkewOfThumb(const LumaImage& thumb, bool bilevel);

// A gray picture turned as TurnRows turns a page.
LumaImage TurnLuma(const LumaImage& img, double angle);
// Copies count bits from src (starting at bit srcBit) to dst (starting at bit dstBit); bits of
// src before 0 or at or past srcBits read as fill.
void CopyBitRange(uint8_t* dst, int64_t dstBit, const uint8_t* src, int64_t srcBit, int64_t srcBits, int64_t count,
                  bool fill);

// The sheet on a gray picture at dpi, in the picture's pixels.
std::optional<SheetRect> SheetOnThumb(const LumaImage& img, double dpi);

// The blank verdict from a page's mark cells.
BlankVerdict BlankOfCells(const MarkCells& c, int32_t width, int32_t height, double dpi, const BlankOptions& options);

}  // namespace quirelle::cleanup
