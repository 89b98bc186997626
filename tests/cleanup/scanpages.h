// Scanned pages for the clean-up tests: scenes written in PostScript (text set in DejaVu Sans,
// turned by known angles; sheets on a flatbed's lid), rendered by Ghostscript, then given scanner
// noise and made into bilevel, gray or colour buffers; and blank pages drawn directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/ieutils.h"
#include "tests/support/render.h"

namespace quirelle::test {

// A4 in PostScript points, and the pixel size of an A4 page at a resolution.
inline constexpr double kA4WidthPt = 595.276, kA4HeightPt = 841.89;
int32_t A4Pixels(double mm, int32_t dpi);

// A page of text (a heading and paragraphs in DejaVu Sans) turned by angle degrees
// counter-clockwise about the page's centre, in ink on paper (PostScript colour operators, such
// as "0.95 setgray" or "0.1 0.1 0.5 setrgbcolor").
std::string TextPageScene(double angle, const std::string& paper = "1 setgray", const std::string& ink = "0 setgray");

// A sheet of width x height mm with text on it, lying with its top-left corner at (left, top) mm
// of an A4 flatbed whose lid is lid (a PostScript colour), turned by angle degrees
// counter-clockwise about its own centre.
std::string SheetOnLidScene(double left, double top, double width, double height, double angle, const std::string& lid);

// Renders scenes on A4 with Ghostscript (anti-aliased) at dpi, in gray or in colour; one image per
// scene, empty when Ghostscript failed or is missing.
std::vector<RgbImage> RenderScenes(const std::vector<std::string>& scenes, int32_t dpi, bool colour);

enum class PageKind { Bilevel, Gray, Colour };
const char* PageKindName(PageKind kind);

// A rendered page as a scanner would deliver it: Gaussian noise of sigma levels on every sample,
// then stored as ie1g (thresholded at half), ie8g or ie24RGB.
std::unique_ptr<TIEBitmap> ScanOf(const RgbImage& page, PageKind kind, uint32_t seed, double sigma = 8);

// A blank sheet of A4 at dpi in paper gray (or colour when the kind is Colour: a cream tint of
// it), with scanner noise of sigma levels.
std::unique_ptr<TIEBitmap> BlankScan(int32_t dpi, PageKind kind, uint8_t paper, double sigma, uint32_t seed);

// Marks drawn on a buffer of any kind (ie1g, ie8g, ie24RGB) in a gray level.
// count specks of 1 to size pixels across, anywhere.
void DrawSpecks(TIEBitmap& page, int32_t count, int32_t size, uint8_t level, uint32_t seed);
// A filled disc.
void DrawDisc(TIEBitmap& page, double cx, double cy, double radius, uint8_t level);
// A signature: a scribble of width x height pixels with its top-left corner at (x, y), drawn with
// a pen pen pixels wide.
void DrawSignature(TIEBitmap& page, int32_t x, int32_t y, int32_t width, int32_t height, double pen, uint8_t level);

// A checksum of every pixel row (and of the alpha plane), to see a buffer is left as it was.
uint64_t PixelChecksum(TIEBitmap& page);

}  // namespace quirelle::test
