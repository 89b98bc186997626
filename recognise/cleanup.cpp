/*
 * Exposes image buffers to the row-based scan clean-up. Each public function wraps the page in
 * PageRows, which presents its rows in a layout the row code reads, then passes them to the row
 * measures (FindSkewOfRows, FindSheetOfRows, IsBlankRows, SurveySheet). Turned and Cropped build a
 * buffer like the source with NewLike, fill it through WriteRows, and run the same row operation
 * on the alpha plane through CarryAlpha. CleanPage surveys once and turns first, then crops; the
 * sheet it crops to was found on the turned thumbnail, so the crop reads the turned buffer.
 */
#include "recognise/cleanup.h"

#include <cstring>
#include <functional>

#include "image/iebitmap.h"

namespace quirelle {

namespace {

// The row layout of the pixel formats clean-up reads directly.
std::optional<SheetSamples> SamplesOf(PixelFormatCode format) {
    // A format not listed yields nullopt, and PageRows then reads the page through an ie24RGB
    // copy.
    switch (format) {
        case ie1g: return SheetSamples::Bilevel;
        case ie8g: return SheetSamples::Gray8;
        case ie8p: return SheetSamples::Indexed8;
        case ie16gray: return SheetSamples::Gray16;
        case ie24RGB: return SheetSamples::Bgr24;
        case ieRGB48: return SheetSamples::Rgb48;
        case ie32RGBX: return SheetSamples::Bgrx32;
        default: return std::nullopt;
    }
}

// A page's rows as clean-up reads them. A page in another pixel format is read through an ie24RGB
// copy; a page kept in the temporary file, which maps one row at a time, through a copy of its
// rows in memory.
class PageRows {
public:
    // Returning early leaves rows_ empty, so Usable() is false; bitmap_ then still points at the
    // page.
    explicit PageRows(TIEBitmap& page) : bitmap_(&page) {
        if (page.IsEmpty() || page.Width() <= 0 || page.Height() <= 0) return;
        if (!SamplesOf(page.Format())) {
            converted_ = std::make_unique<TIEBitmap>(page);
            // If the conversion fails, rows_ stays empty and the page is reported unusable.
            if (!converted_->ConvertFormat(ie24RGB)) return;
            bitmap_ = converted_.get();
        }
        TIEBitmap& b = *bitmap_;
        rows_.Width = b.Width();
        rows_.Samples = *SamplesOf(b.Format());
        // ie1g rows are read with a 1 bit as white; other sample layouts ignore this flag.
        rows_.WhiteIsOne = true;
        if (b.Format() == ie8p) {
            rows_.Palette = reinterpret_cast<const uint8_t*>(b.PaletteData());
            rows_.PaletteCount = b.PaletteLength();
        }
        const int32_t h = b.Height();
        rows_.Rows.resize(static_cast<size_t>(h));
        // All row pointers must stay valid together while the row code works, so rows of a
        // temp-file buffer are copied into copy_ one RowAddress call at a time.
        if (b.Location() == ieTempFile) {
            // Only the pixel bytes are copied, not row padding: a Bgr24 row 1000 pixels wide
            // copies 3000 bytes.
            const size_t bytes = SheetRowBytes(rows_.Samples, rows_.Width);
            copy_.resize(bytes * static_cast<size_t>(h));
            for (int32_t y = 0; y < h; ++y) {
                std::memcpy(copy_.data() + bytes * y, b.RowAddress(y), bytes);
                rows_.Rows[static_cast<size_t>(y)] = copy_.data() + bytes * y;
            }
        } else {
            for (int32_t y = 0; y < h; ++y) rows_.Rows[static_cast<size_t>(y)] = b.RowAddress(y);
        }
    }

    // Empty rows mean the constructor returned early (empty page or failed conversion).
    bool Usable() const { return !rows_.Rows.empty(); }
    const SheetRows& Rows() const { return rows_; }
    // The buffer the rows come from (the page, or its ie24RGB copy).
    TIEBitmap& Bitmap() const { return *bitmap_; }

private:
    TIEBitmap* bitmap_;
    std::unique_ptr<TIEBitmap> converted_;
    std::vector<uint8_t> copy_;
    SheetRows rows_;
};

// Fills every row of a new buffer through fill(rows); rows of a buffer in the temporary file are
// made in memory and written back one by one. Bytes past the pixels (row padding) are zero.
void WriteRows(TIEBitmap& out, SheetSamples samples, const std::function<void(const std::vector<uint8_t*>&)>& fill) {
    const int32_t h = out.Height();
    const size_t bytes = SheetRowBytes(samples, out.Width());
    const size_t stored = static_cast<size_t>(out.RowLength());
    std::vector<uint8_t*> rows(static_cast<size_t>(h));
    std::vector<uint8_t> buffer;
    // A temp-file buffer is filled in a staging buffer, because fill writes all rows before any is
    // stored.
    const bool direct = out.Location() != ieTempFile;
    if (direct) {
        for (int32_t y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = out.RowAddress(y);
    } else {
        buffer.resize(bytes * static_cast<size_t>(h));
        for (int32_t y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = buffer.data() + bytes * y;
    }
    fill(rows);
    for (int32_t y = 0; y < h; ++y) {
        // Staged rows are written back one RowAddress call at a time, only after fill has
        // finished.
        uint8_t* row = direct ? rows[static_cast<size_t>(y)] : out.RowAddress(y);
        if (!direct) std::memcpy(row, rows[static_cast<size_t>(y)], bytes);
        // Row padding is zeroed: a stored length of 3004 with 3000 pixel bytes clears 4 bytes.
        if (stored > bytes) std::memset(row + bytes, 0, stored - bytes);
    }
}

// A new buffer shaped like the page (format, palette, settings) at a new size; null when it
// cannot be allocated.
std::unique_ptr<TIEBitmap> NewLike(TIEBitmap& page, int32_t width, int32_t height) {
    auto out = std::make_unique<TIEBitmap>();
    // Settings are taken before Allocate so the new buffer is set up like the page.
    out->AssignSettings(page);
    if (!out->Allocate(width, height, page.Format())) return nullptr;
    // An ie8p copy needs the page's palette, or its indices would point at other colours.
    if (page.Format() == ie8p) page.CopyPaletteTo(*out);
    return out;
}

// Reads an alpha plane's rows (ie8g).
SheetRows AlphaRows(TIEBitmap& plane, std::vector<uint8_t>& copy) {
    SheetRows rows;
    rows.Width = plane.Width();
    rows.Samples = SheetSamples::Gray8;
    const size_t bytes = static_cast<size_t>(plane.Width());
    // Every alpha row is copied, and the returned rows point into copy, which must outlive them.
    copy.resize(bytes * static_cast<size_t>(plane.Height()));
    for (int32_t y = 0; y < plane.Height(); ++y) {
        std::memcpy(copy.data() + bytes * y, plane.RowAddress(y), bytes);
        rows.Rows.push_back(copy.data() + bytes * y);
    }
    return rows;
}

// Carries the page's alpha plane over to out through the same operation.
void CarryAlpha(TIEBitmap& page, TIEBitmap& out,
                const std::function<void(const SheetRows&, const std::vector<uint8_t*>&)>& apply) {
    if (!page.HasAlphaPlane()) return;
    TIEBitmap* from = page.AlphaPlane();
    TIEBitmap* to = out.AlphaPlane();
    // An alpha plane whose size differs from the page's is not carried over.
    if (!from || !to || from->Width() != page.Width() || from->Height() != page.Height()) return;
    std::vector<uint8_t> copy;
    const SheetRows rows = AlphaRows(*from, copy);
    WriteRows(*to, SheetSamples::Gray8, [&](const std::vector<uint8_t*>& target) { apply(rows, target); });
    // The opaque flag is taken over unchanged from the source plane.
    to->IsFullyOpaque = from->IsFullyOpaque;
}

// Reads rows.Bitmap(), so a converted page comes back as ie24RGB at the page's own size.
std::unique_ptr<TIEBitmap> Turned(const PageRows& rows, double angle) {
    TIEBitmap& source = rows.Bitmap();
    auto out = NewLike(source, source.Width(), source.Height());
    if (!out) return nullptr;
    WriteRows(*out, rows.Rows().Samples,
              [&](const std::vector<uint8_t*>& target) { TurnRows(rows.Rows(), angle, target); });
    CarryAlpha(source, *out,
               [&](const SheetRows& alpha, const std::vector<uint8_t*>& target) { TurnRows(alpha, angle, target); });
    return out;
}

std::unique_ptr<TIEBitmap> Cropped(TIEBitmap& source, const SheetRows& rows, SheetRect rect) {
    // The right and bottom edges are taken before Left and Top are clamped, so a negative start
    // shortens the rectangle: Left -10, Width 100 on a page 50 wide gives Left 0, Width 50.
    const int32_t right = std::min(rect.Left + rect.Width, rows.Width);
    const int32_t bottom = std::min(rect.Top + rect.Height, rows.Height());
    rect.Left = std::max(rect.Left, 0);
    rect.Top = std::max(rect.Top, 0);
    rect.Width = right - rect.Left;
    rect.Height = bottom - rect.Top;
    // A rectangle that lies wholly off the page gives no buffer.
    if (rect.Width <= 0 || rect.Height <= 0) return nullptr;
    auto out = NewLike(source, rect.Width, rect.Height);
    if (!out) return nullptr;
    WriteRows(*out, rows.Samples, [&](const std::vector<uint8_t*>& target) { CropRows(rows, rect, target); });
    CarryAlpha(source, *out,
               [&](const SheetRows& alpha, const std::vector<uint8_t*>& target) { CropRows(alpha, rect, target); });
    return out;
}

}  // namespace

SkewEstimate FindSkew(TIEBitmap& page) {
    const PageRows rows(page);
    // An unusable page gives a default SkewEstimate.
    return rows.Usable() ? FindSkewOfRows(rows.Rows()) : SkewEstimate{};
}

std::unique_ptr<TIEBitmap> Deskew(TIEBitmap& page) { return Deskew(page, FindSkew(page)); }

std::unique_ptr<TIEBitmap> Deskew(TIEBitmap& page, const SkewEstimate& skew) {
    // The threshold is tested before PageRows, so a straight page never costs a format conversion.
    if (!SkewWorthTurning(skew)) return nullptr;
    const PageRows rows(page);
    if (!rows.Usable()) return nullptr;
    return Turned(rows, skew.Angle);
}

std::optional<SheetRect> FindSheet(TIEBitmap& page, double dpi) {
    const PageRows rows(page);
    return rows.Usable() ? FindSheetOfRows(rows.Rows(), dpi) : std::nullopt;
}

std::unique_ptr<TIEBitmap> CropPage(TIEBitmap& page, const SheetRect& rect) {
    const PageRows rows(page);
    if (!rows.Usable()) return nullptr;
    return Cropped(rows.Bitmap(), rows.Rows(), rect);
}

BlankVerdict IsBlank(TIEBitmap& page, double dpi, const BlankOptions& options) {
    const PageRows rows(page);
    // An unusable page counts as blank, with coverage 0.
    return rows.Usable() ? IsBlankRows(rows.Rows(), dpi, options) : BlankVerdict{true, 0};
}

CleanedPage CleanPage(TIEBitmap& page, const CleanOptions& options) {
    CleanedPage out;
    // With no step asked for, the page is not even read.
    if (!options.Deskew && !options.Crop && !options.SkipBlank) return out;
    const PageRows rows(page);
    if (!rows.Usable()) return out;
    out.Report = SurveySheet(rows.Rows(), options);
    // A blank page is returned with Page null; Report.Blank tells the caller to drop it.
    if (out.Report.Blank) return out;
    if (out.Report.Turned) out.Page = Turned(rows, out.Report.Skew.Angle);
    if (out.Report.Sheet) {
        if (out.Page) {
            // The sheet rectangle is in the turned page's coordinates, so the turned buffer is
            // wrapped anew and cropped.
            const PageRows turned(*out.Page);
            if (turned.Usable()) out.Page = Cropped(*out.Page, turned.Rows(), *out.Report.Sheet);
        } else {
            out.Page = Cropped(rows.Bitmap(), rows.Rows(), *out.Report.Sheet);
        }
    }
    return out;
}

}  // namespace quirelle
