// Scan clean-up over an image buffer: a page's skew found and turned straight, the sheet found on
// a flatbed's lid and cut out, a blank page told. Each function reads the page it is given and
// leaves it as it was; a changed page comes back as a new buffer, and none comes back when there
// is nothing to change, so the caller keeps the page as it stands (and its passthrough).
// The work itself is done on the rows (recognise/cleanuprows.h).
#pragma once

#include <memory>
#include <optional>

#include "recognise/cleanuprows.h"

namespace quirelle {

class TIEBitmap;

// The skew of the page's text: {angle in degrees, positive counter-clockwise; confidence}.
SkewEstimate FindSkew(TIEBitmap& page);

// The page turned straight about its centre, white filling the corners, in the page's pixel
// format (ie1g stays ie1g; formats without a fixed sample layout of our own, such as ieCMYK, come
// back as ie24RGB) with its alpha plane turned alike. Null when the page is straight already
// (under MinDeskewDegrees) or its skew is not found with confidence (a photo, an empty page).
std::unique_ptr<TIEBitmap> Deskew(TIEBitmap& page);
std::unique_ptr<TIEBitmap> Deskew(TIEBitmap& page, const SkewEstimate& skew);

// The sheet lying on a darker flatbed lid, in the page's pixels; empty when none is seen. dpi is
// the page's resolution (0: unknown).
std::optional<SheetRect> FindSheet(TIEBitmap& page, double dpi);

// A rectangle of the page (clipped to it) as a new buffer of the same pixel format, palette and
// alpha plane; null when the rectangle holds no pixel of the page.
std::unique_ptr<TIEBitmap> CropPage(TIEBitmap& page, const SheetRect& rect);

// Whether the page is blank, and how much of it is marked.
BlankVerdict IsBlank(TIEBitmap& page, double dpi, const BlankOptions& options = {});

// The clean step of the page road: blank test, then deskew, then crop to the sheet, as options
// ask, with one pass over the page's pixels for all the measuring. Page is null when the page
// stays as it is (also when it is blank: Report.Blank then says to leave it out).
struct CleanedPage {
    CleanReport Report;
    std::unique_ptr<TIEBitmap> Page;
};
CleanedPage CleanPage(TIEBitmap& page, const CleanOptions& options);

}  // namespace quirelle
