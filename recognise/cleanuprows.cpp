// Scan clean-up over rows: the one pass that measures a page (luma, thumbnail, mark cells), and
// the operations of cleanuprows.h built on it.
#include "recognise/cleanuprows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "recognise/cleanupparts.h"

namespace quirelle {

namespace cleanup {

std::array<uint8_t, 256> PaletteLuma(const SheetRows& s) {
    std::array<uint8_t, 256> luma;
    luma.fill(255);
    const int32_t n = std::min(s.PaletteCount, 256);
    for (int32_t i = 0; s.Palette && i < n; ++i) {
        const uint8_t* e = s.Palette + 3 * i;
        luma[static_cast<size_t>(i)] = static_cast<uint8_t>((29 * e[0] + 150 * e[1] + 77 * e[2] + 128) >> 8);
    }
    return luma;
}

namespace {

// Eight luma bytes for each value of a bilevel byte.
struct BitExpansion {
    std::array<std::array<uint8_t, 8>, 256> Bytes;
    explicit BitExpansion(bool whiteIsOne) {
        for (int v = 0; v < 256; ++v)
            for (int b = 0; b < 8; ++b) {
                const bool one = (v >> (7 - b)) & 1;
                Bytes[static_cast<size_t>(v)][static_cast<size_t>(b)] = (one == whiteIsOne) ? 255 : 0;
            }
    }
};

class LumaReader {
public:
    explicit LumaReader(const SheetRows& s) : s_(s), palette_(PaletteLuma(s)), bits_(s.WhiteIsOne) {}

    // The luma of row y into out (Width bytes).
    void Row(int32_t y, uint8_t* out) const {
        const uint8_t* p = s_.Rows[static_cast<size_t>(y)];
        const int32_t w = s_.Width;
        switch (s_.Samples) {
            case SheetSamples::Bilevel: {
                const int32_t whole = w / 8;
                for (int32_t i = 0; i < whole; ++i) std::memcpy(out + 8 * i, bits_.Bytes[p[i]].data(), 8);
                for (int32_t x = whole * 8; x < w; ++x) out[x] = bits_.Bytes[p[whole]][static_cast<size_t>(x & 7)];
                break;
            }
            case SheetSamples::Gray8: std::memcpy(out, p, static_cast<size_t>(w)); break;
            case SheetSamples::Gray16:
                for (int32_t x = 0; x < w; ++x) out[x] = p[2 * x + 1];
                break;
            case SheetSamples::Rgb24:
                for (int32_t x = 0; x < w; ++x, p += 3)
                    out[x] = static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
                break;
            case SheetSamples::Bgr24:
                for (int32_t x = 0; x < w; ++x, p += 3)
                    out[x] = static_cast<uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
                break;
            case SheetSamples::Rgb48:
                for (int32_t x = 0; x < w; ++x, p += 6)
                    out[x] = static_cast<uint8_t>((77 * p[1] + 150 * p[3] + 29 * p[5] + 128) >> 8);
                break;
            case SheetSamples::Bgrx32:
                for (int32_t x = 0; x < w; ++x, p += 4)
                    out[x] = static_cast<uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
                break;
            case SheetSamples::Indexed8:
                for (int32_t x = 0; x < w; ++x) out[x] = palette_[p[x]];
                break;
        }
    }

private:
    const SheetRows& s_;
    std::array<uint8_t, 256> palette_;
    BitExpansion bits_;
};

// The shape of a survey's thumbnail and mark cells, before any row is read.
void PrepareSurvey(Survey& out, int32_t w, int32_t h, int32_t factor, bool marks, double dpi) {
    if (factor > 0 && w / factor > 0 && h / factor > 0) {
        out.Factor = factor;
        out.Thumb.Width = w / factor;
        out.Thumb.Height = h / factor;
        out.Thumb.Pixels.assign(static_cast<size_t>(out.Thumb.Width) * out.Thumb.Height, 255);
    }
    if (marks) {
        MarkCells& c = out.Cells;
        out.Marks = true;
        c.Left = w / 100;
        c.Right = w - w / 100;
        c.Top = h / 100;
        c.Bottom = h - h / 100;
        c.Cell = std::clamp(static_cast<int32_t>(std::lround(dpi / 75.0)), 1, 64);
        c.Columns = (c.Right - c.Left + c.Cell - 1) / c.Cell;
        c.Rows = (c.Bottom - c.Top + c.Cell - 1) / c.Cell;
        c.Dark.assign(static_cast<size_t>(c.Columns) * c.Rows, 0);
    }
}

// Bilevel rows, read a byte at a time: white bytes (most of a page) cost nothing, and the
// thumbnail counts black pixels per block from bit counts. For reductions that do not divide 8
// the general path is taken.
void SurveyBilevel(const SheetRows& s, Survey& out) {
    const int32_t w = s.Width, h = s.Height();
    const int32_t f = out.Factor;
    const int32_t tw = out.Thumb.Width, th = out.Thumb.Height;
    const int32_t groups = f > 0 ? 8 / f : 0;
    // Black pixels in each group of f bits of a byte (1 = black here).
    std::array<std::array<uint8_t, 8>, 256> blackIn{};
    for (int v = 0; v < 256 && f > 0; ++v)
        for (int g = 0; g < groups; ++g) {
            const int bits = (v >> (8 - f * (g + 1))) & ((1 << f) - 1);
            blackIn[static_cast<size_t>(v)][static_cast<size_t>(g)] =
                static_cast<uint8_t>(__builtin_popcount(static_cast<unsigned>(bits)));
        }
    std::vector<uint32_t> sums(static_cast<size_t>(std::max(tw, 0)) + 8, 0);
    const uint32_t area = static_cast<uint32_t>(f) * static_cast<uint32_t>(f);
    // The thumbnail's level for each count of black pixels in a block.
    std::vector<uint8_t> level(area + 1);
    for (uint32_t k = 0; f > 0 && k <= area; ++k) level[k] = static_cast<uint8_t>(255 - (255 * k + area / 2) / area);
    const uint8_t flip = s.WhiteIsOne ? 0xFF : 0x00;  // makes black pixels 1 bits
    const int32_t bytes = (w + 7) / 8;
    MarkCells& c = out.Cells;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = s.Rows[static_cast<size_t>(y)];
        const bool thumbRow = f > 0 && y / f < th;
        const bool markRow = out.Marks && y >= c.Top && y < c.Bottom;
        uint16_t* cells = markRow ? c.Dark.data() + static_cast<size_t>((y - c.Top) / c.Cell) * c.Columns : nullptr;
        for (int32_t i = 0; i < bytes; ++i) {
            uint8_t v = static_cast<uint8_t>(p[i] ^ flip);
            if (i == bytes - 1 && (w & 7)) v &= static_cast<uint8_t>(0xFF << (8 - (w & 7)));  // bits past the width
            if (v == 0) continue;
            if (thumbRow)
                for (int32_t g = 0; g < groups; ++g)
                    sums[static_cast<size_t>(i * groups + g)] += blackIn[v][static_cast<size_t>(g)];
            if (markRow)
                for (int b = 0; b < 8; ++b) {
                    const int32_t x = i * 8 + b;
                    if (((v >> (7 - b)) & 1) && x >= c.Left && x < c.Right) {
                        ++cells[(x - c.Left) / c.Cell];
                        ++c.Total;
                    }
                }
        }
        if (thumbRow && y % f == f - 1) {
            uint8_t* t = out.Thumb.Row(y / f);
            for (int32_t tx = 0; tx < tw; ++tx) t[tx] = level[sums[static_cast<size_t>(tx)]];
            std::fill(sums.begin(), sums.end(), 0u);
        }
    }
}

// Rows of 8-bit samples, N bytes a pixel (gray, RGB in either order, with a fourth byte). The
// thumbnail is made from sums of each byte over its block, taken along the row without looking
// at pixels (so the loop runs over contiguous bytes, vectorised), and the luma computed once per
// block. The marks are counted a run of 16 pixels at a time: a run none of whose bytes is below
// the dark level holds no dark pixel (luma lies between a pixel's smallest and largest sample),
// and only other runs are looked at pixel by pixel.
template <int N>
void SurveyBytes(const SheetRows& s, Survey& out, uint8_t darkBelow) {
    const int32_t h = s.Height();
    const int32_t f = out.Factor;
    const int32_t tw = out.Thumb.Width, th = out.Thumb.Height;
    const bool rgb = s.Samples == SheetSamples::Rgb24;
    // Weights of the bytes of a pixel in the luma, in 256ths.
    const uint32_t w0 = N == 1 ? 256 : (rgb ? 77 : 29), w1 = N == 1 ? 0 : 150, w2 = N == 1 ? 0 : (rgb ? 29 : 77);
    auto luma = [&](const uint8_t* p) -> uint32_t {
        if constexpr (N == 1)
            return p[0];
        else
            return (w0 * p[0] + w1 * p[1] + w2 * p[2] + 128) >> 8;
    };
    const size_t span = static_cast<size_t>(tw) * f * N;  // the bytes the thumbnail covers
    std::vector<uint32_t> sums(span + N, 0);
    const uint64_t area = static_cast<uint64_t>(std::max(f, 1)) * static_cast<uint64_t>(std::max(f, 1));
    const uint64_t reciprocal = ((uint64_t{1} << 32) + 128 * area) / (256 * area);
    MarkCells& c = out.Cells;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = s.Rows[static_cast<size_t>(y)];
        if (f > 0 && y / f < th) {
            // sums[i] gathers byte i of the row and the same byte of the next f - 1 pixels.
            uint32_t* a = sums.data();
            for (int32_t k = 0; k < f; ++k) {
                const uint8_t* q = p + static_cast<size_t>(k) * N;
                for (size_t i = 0; i < span; ++i) a[i] += q[i];
            }
            if (y % f == f - 1) {
                uint8_t* t = out.Thumb.Row(y / f);
                for (int32_t tx = 0; tx < tw; ++tx) {
                    const uint32_t* b = a + static_cast<size_t>(tx) * f * N;
                    const uint64_t l =
                        N == 1 ? 256ull * b[0] : uint64_t{w0} * b[0] + uint64_t{w1} * b[1] + uint64_t{w2} * b[2];
                    t[tx] = static_cast<uint8_t>(std::min<uint64_t>(255, (l * reciprocal + (uint64_t{1} << 31)) >> 32));
                }
                std::fill(sums.begin(), sums.end(), 0u);
            }
        }
        if (out.Marks && darkBelow > 0 && y >= c.Top && y < c.Bottom) {
            uint16_t* cells = c.Dark.data() + static_cast<size_t>((y - c.Top) / c.Cell) * c.Columns;
            for (int32_t x = c.Left; x < c.Right;) {
                const int32_t run = std::min(16, c.Right - x);
                const uint8_t* q = p + static_cast<size_t>(x) * N;
                uint8_t low = 255;
                for (int32_t i = 0; i < run * N; ++i) low = std::min(low, q[i]);
                if (low < darkBelow)
                    for (int32_t i = 0; i < run; ++i)
                        if (luma(q + static_cast<size_t>(i) * N) < darkBelow) {
                            ++cells[(x + i - c.Left) / c.Cell];
                            ++c.Total;
                        }
                x += run;
            }
        }
    }
}

}  // namespace

// The reduction that brings the page's longer side to about 1750 pixels (150 dpi on A4), where
// the skew is measured.
int32_t SkewFactor(int32_t width, int32_t height) {
    return std::max(1, static_cast<int32_t>(std::lround(std::max(width, height) / 1754.0)));
}

uint8_t DarkThreshold(const BlankOptions& options) {
    return static_cast<uint8_t>(std::clamp(std::ceil(options.WhitePercent * 255.0 / 100.0), 0.0, 255.0));
}

// One pass over the rows: the thumbnail (block means, factor x factor pixels each; a remainder
// of fewer than factor pixels at the right and bottom is left out) and the mark cells.
Survey SurveyRows(const SheetRows& s, int32_t factor, bool marks, double dpi, uint8_t darkBelow) {
    Survey out;
    const int32_t w = s.Width, h = s.Height();
    if (w <= 0 || h <= 0) return out;
    PrepareSurvey(out, w, h, factor, marks, dpi);
    // Bilevel pages have one dark level whatever the threshold (a threshold of 0 finds none).
    if (s.Samples == SheetSamples::Bilevel && (out.Factor == 0 || 8 % out.Factor == 0) && (!marks || darkBelow > 0)) {
        SurveyBilevel(s, out);
        return out;
    }
    switch (s.Samples) {
        case SheetSamples::Gray8: SurveyBytes<1>(s, out, darkBelow); return out;
        case SheetSamples::Rgb24:
        case SheetSamples::Bgr24: SurveyBytes<3>(s, out, darkBelow); return out;
        case SheetSamples::Bgrx32: SurveyBytes<4>(s, out, darkBelow); return out;
        default: break;
    }
    LumaReader reader(s);
    std::vector<uint8_t> luma(static_cast<size_t>(w));
    const int32_t tw = out.Thumb.Width, th = out.Thumb.Height;
    std::vector<uint32_t> sums(static_cast<size_t>(tw), 0);
    const uint64_t area =
        static_cast<uint64_t>(std::max(out.Factor, 1)) * static_cast<uint64_t>(std::max(out.Factor, 1));
    const uint64_t reciprocal = ((uint64_t{1} << 24) + area / 2) / area;
    MarkCells& c = out.Cells;
    for (int32_t y = 0; y < h; ++y) {
        reader.Row(y, luma.data());
        const uint8_t* l = luma.data();
        if (out.Factor > 0 && y / factor < th) {
            if (factor == 1) {
                std::memcpy(out.Thumb.Row(y), l, static_cast<size_t>(tw));
            } else {
                if (factor == 2) {
                    for (int32_t tx = 0; tx < tw; ++tx) sums[static_cast<size_t>(tx)] += l[2 * tx] + l[2 * tx + 1];
                } else {
                    for (int32_t tx = 0; tx < tw; ++tx) {
                        uint32_t a = 0;
                        for (int32_t k = 0; k < factor; ++k) a += l[tx * factor + k];
                        sums[static_cast<size_t>(tx)] += a;
                    }
                }
                if (y % factor == factor - 1) {
                    // Division by the block's area as a multiplication by its reciprocal.
                    uint8_t* t = out.Thumb.Row(y / factor);
                    for (int32_t tx = 0; tx < tw; ++tx)
                        t[tx] = static_cast<uint8_t>(
                            (sums[static_cast<size_t>(tx)] * reciprocal + (uint64_t{1} << 23)) >> 24);
                    std::fill(sums.begin(), sums.end(), 0u);
                }
            }
        }
        if (marks && y >= c.Top && y < c.Bottom) {
            uint16_t* cells = c.Dark.data() + static_cast<size_t>((y - c.Top) / c.Cell) * c.Columns;
            for (int32_t cx = 0; cx < c.Columns; ++cx) {
                const int32_t from = c.Left + cx * c.Cell, to = std::min(from + c.Cell, c.Right);
                uint32_t dark = 0;
                for (int32_t x = from; x < to; ++x) dark += l[x] < darkBelow;
                cells[cx] = static_cast<uint16_t>(cells[cx] + dark);
                c.Total += dark;
            }
        }
    }
    return out;
}

// Halves a gray picture (means of 2 x 2 blocks).
LumaImage Halve(const LumaImage& in) {
    LumaImage out;
    out.Width = in.Width / 2;
    out.Height = in.Height / 2;
    out.Pixels.resize(static_cast<size_t>(out.Width) * out.Height);
    for (int32_t y = 0; y < out.Height; ++y) {
        const uint8_t* a = in.Row(2 * y);
        const uint8_t* b = in.Row(2 * y + 1);
        uint8_t* o = out.Row(y);
        for (int32_t x = 0; x < out.Width; ++x)
            o[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
    }
    return out;
}

bool Valid(const SheetRows& s) {
    if (s.Width <= 0 || s.Height() <= 0) return false;
    for (const uint8_t* r : s.Rows)
        if (!r) return false;
    return true;
}

}  // namespace cleanup

namespace {

using namespace cleanup;

// The resolution to measure millimetres with: the given one, or a guess that the scan's longer
// side is the long side of an A4 sheet.
double EffectiveDpi(double dpi, int32_t width, int32_t height) {
    if (dpi > 0) return dpi;
    return std::clamp(std::max(width, height) / (297.0 / kMmPerInch), 36.0, 2400.0);
}

std::optional<SheetRect> ScaleSheet(const std::optional<SheetRect>& r, int32_t factor, int32_t width, int32_t height) {
    if (!r) return std::nullopt;
    SheetRect out;
    out.Left = r->Left * factor;
    out.Top = r->Top * factor;
    const int32_t right = (r->Left + r->Width) * factor, bottom = (r->Top + r->Height) * factor;
    out.Width = std::min(right, width) - out.Left;
    out.Height = std::min(bottom, height) - out.Top;
    if (out.Width <= 0 || out.Height <= 0) return std::nullopt;
    return out;
}

// The thumbnail for finding a sheet: about 75 dpi.
std::pair<LumaImage, int32_t> SheetThumb(const Survey& survey) {
    LumaImage thumb = survey.Thumb;
    int32_t factor = survey.Factor;
    while (std::max(thumb.Width, thumb.Height) > 1200) {
        thumb = Halve(thumb);
        factor *= 2;
    }
    return {std::move(thumb), factor};
}

}  // namespace

SheetRows SheetRows::Strided(const uint8_t* top, std::ptrdiff_t stride, int32_t width, int32_t height,
                             SheetSamples samples) {
    SheetRows s;
    s.Width = width;
    s.Samples = samples;
    s.Rows.reserve(static_cast<size_t>(std::max(height, 0)));
    for (int32_t y = 0; y < height; ++y) s.Rows.push_back(top + y * stride);
    return s;
}

std::size_t SheetRowBytes(SheetSamples samples, int32_t width) {
    const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
    switch (samples) {
        case SheetSamples::Bilevel: return (w + 7) / 8;
        case SheetSamples::Gray8:
        case SheetSamples::Indexed8: return w;
        case SheetSamples::Gray16: return 2 * w;
        case SheetSamples::Rgb24:
        case SheetSamples::Bgr24: return 3 * w;
        case SheetSamples::Rgb48: return 6 * w;
        case SheetSamples::Bgrx32: return 4 * w;
    }
    return 0;
}

SkewEstimate FindSkewOfRows(const SheetRows& sheet) {
    if (!Valid(sheet)) return {};
    const Survey survey = SurveyRows(sheet, SkewFactor(sheet.Width, sheet.Height()), false, 0, 0);
    if (survey.Factor == 0) return {};
    return SkewOfThumb(survey.Thumb, sheet.Samples == SheetSamples::Bilevel);
}

bool SkewWorthTurning(const SkewEstimate& skew) {
    return skew.Confidence >= MinSkewConfidence && std::abs(skew.Angle) >= MinDeskewDegrees &&
           std::abs(skew.Angle) <= MaxSkewDegrees;
}

std::optional<SheetRect> FindSheetOfRows(const SheetRows& sheet, double dpi) {
    if (!Valid(sheet)) return std::nullopt;
    dpi = EffectiveDpi(dpi, sheet.Width, sheet.Height());
    const Survey survey = SurveyRows(sheet, std::max(1, static_cast<int32_t>(std::lround(dpi / 75.0))), false, dpi, 0);
    if (survey.Factor == 0) return std::nullopt;
    return ScaleSheet(SheetOnThumb(survey.Thumb, dpi / survey.Factor), survey.Factor, sheet.Width, sheet.Height());
}

BlankVerdict IsBlankRows(const SheetRows& sheet, double dpi, const BlankOptions& options) {
    if (!Valid(sheet)) return {true, 0};
    dpi = EffectiveDpi(dpi, sheet.Width, sheet.Height());
    const Survey survey = SurveyRows(sheet, 0, true, dpi, DarkThreshold(options));
    return BlankOfCells(survey.Cells, sheet.Width, sheet.Height(), dpi, options);
}

CleanReport SurveySheet(const SheetRows& sheet, const CleanOptions& options) {
    CleanReport report;
    if (!Valid(sheet) || (!options.Deskew && !options.Crop && !options.SkipBlank)) return report;
    const double dpi = EffectiveDpi(options.Dpi, sheet.Width, sheet.Height());
    const bool thumb = options.Deskew || options.Crop;
    const Survey survey = SurveyRows(sheet, thumb ? SkewFactor(sheet.Width, sheet.Height()) : 0, options.SkipBlank, dpi,
                                     DarkThreshold(options.Blank));
    if (options.SkipBlank) {
        const BlankVerdict verdict = BlankOfCells(survey.Cells, sheet.Width, sheet.Height(), dpi, options.Blank);
        report.Blank = verdict.Blank;
        report.Coverage = verdict.Coverage;
        if (report.Blank) return report;
    }
    if (survey.Factor == 0) return report;
    if (options.Deskew) {
        report.Skew = SkewOfThumb(survey.Thumb, sheet.Samples == SheetSamples::Bilevel);
        report.Turned = SkewWorthTurning(report.Skew);
    }
    if (options.Crop) {
        auto [thumb, factor] = SheetThumb(survey);
        if (report.Turned) thumb = TurnLuma(thumb, report.Skew.Angle);
        report.Sheet = ScaleSheet(SheetOnThumb(thumb, dpi / factor), factor, sheet.Width, sheet.Height());
    }
    return report;
}

void CropRows(const SheetRows& sheet, const SheetRect& rect, const std::vector<uint8_t*>& target) {
    const size_t bytes = SheetRowBytes(sheet.Samples, rect.Width);
    const size_t perPixel = sheet.Samples == SheetSamples::Bilevel ? 0 : SheetRowBytes(sheet.Samples, 1);
    for (int32_t y = 0; y < rect.Height && static_cast<size_t>(y) < target.size(); ++y) {
        const uint8_t* in = sheet.Rows[static_cast<size_t>(rect.Top + y)];
        uint8_t* out = target[static_cast<size_t>(y)];
        if (sheet.Samples == SheetSamples::Bilevel) {
            std::memset(out, sheet.WhiteIsOne ? 0xFF : 0, bytes);
            CopyBitRange(out, 0, in, rect.Left, sheet.Width, rect.Width, sheet.WhiteIsOne);
        } else {
            std::memcpy(out, in + perPixel * static_cast<size_t>(rect.Left), bytes);
        }
    }
}

CleanedSheet CleanRows(const SheetRows& sheet, const CleanOptions& options) {
    CleanedSheet out;
    out.Report = SurveySheet(sheet, options);
    if (out.Report.Blank) return out;
    const bool crop = out.Report.Sheet.has_value();
    if (!out.Report.Turned && !crop) return out;
    // Turned rows, then the sheet cut from them.
    std::vector<uint8_t> turned;
    SheetRows from = sheet;
    const size_t rowBytes = SheetRowBytes(sheet.Samples, sheet.Width);
    if (out.Report.Turned) {
        turned.resize(rowBytes * static_cast<size_t>(sheet.Height()));
        std::vector<uint8_t*> rows;
        for (int32_t y = 0; y < sheet.Height(); ++y) rows.push_back(turned.data() + rowBytes * y);
        TurnRows(sheet, out.Report.Skew.Angle, rows);
        from.Rows.assign(rows.begin(), rows.end());
    }
    const SheetRect rect = crop ? *out.Report.Sheet : SheetRect{0, 0, sheet.Width, sheet.Height()};
    out.Changed = true;
    out.Width = rect.Width;
    out.Height = rect.Height;
    out.RowBytes = SheetRowBytes(sheet.Samples, rect.Width);
    if (!crop) {
        out.Pixels = std::move(turned);
        return out;
    }
    out.Pixels.resize(out.RowBytes * static_cast<size_t>(rect.Height));
    std::vector<uint8_t*> rows;
    for (int32_t y = 0; y < rect.Height; ++y) rows.push_back(out.Pixels.data() + out.RowBytes * y);
    CropRows(from, rect, rows);
    return out;
}

}  // namespace quirelle
