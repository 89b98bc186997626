#include "recognise/cleanuprows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <tuple>

namespace quirelle {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMmPerInch = 25.4;

double Radians(double degrees) { return degrees * kPi / 180.0; }

// The resolution to measure millimetres with: the given one, or a guess that the scan's longer
// side is the long side of an A4 sheet.
double EffectiveDpi(double dpi, int32_t width, int32_t height) {
    if (dpi > 0) return dpi;
    return std::clamp(std::max(width, height) / (297.0 / kMmPerInch), 36.0, 2400.0);
}

// --- luma of a row

// The luma of every palette entry (entries past the palette are white).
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
        case SheetSamples::Gray8:
            std::memcpy(out, p, static_cast<size_t>(w));
            break;
        case SheetSamples::Gray16:
            for (int32_t x = 0; x < w; ++x) out[x] = p[2 * x + 1];
            break;
        case SheetSamples::Rgb24:
            for (int32_t x = 0; x < w; ++x, p += 3) out[x] = static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
            break;
        case SheetSamples::Bgr24:
            for (int32_t x = 0; x < w; ++x, p += 3) out[x] = static_cast<uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
            break;
        case SheetSamples::Rgb48:
            for (int32_t x = 0; x < w; ++x, p += 6) out[x] = static_cast<uint8_t>((77 * p[1] + 150 * p[3] + 29 * p[5] + 128) >> 8);
            break;
        case SheetSamples::Bgrx32:
            for (int32_t x = 0; x < w; ++x, p += 4) out[x] = static_cast<uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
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

// --- a gray picture of the page at a reduced scale, and the marks counted for the blank test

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

struct Survey {
    int32_t Factor = 0;  // thumbnail reduction; 0: none made
    LumaImage Thumb;
    bool Marks = false;
    MarkCells Cells;
};

// The reduction that brings the page's longer side to about 1750 pixels (150 dpi on A4), where
// the skew is measured.
int32_t SkewFactor(int32_t width, int32_t height) {
    return std::max(1, static_cast<int32_t>(std::lround(std::max(width, height) / 1754.0)));
}

uint8_t DarkThreshold(const BlankOptions& options) {
    return static_cast<uint8_t>(std::clamp(std::ceil(options.WhitePercent * 255.0 / 100.0), 0.0, 255.0));
}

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
            blackIn[static_cast<size_t>(v)][static_cast<size_t>(g)] = static_cast<uint8_t>(__builtin_popcount(static_cast<unsigned>(bits)));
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
                for (int32_t g = 0; g < groups; ++g) sums[static_cast<size_t>(i * groups + g)] += blackIn[v][static_cast<size_t>(g)];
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
    LumaReader reader(s);
    std::vector<uint8_t> luma(static_cast<size_t>(w));
    const int32_t tw = out.Thumb.Width, th = out.Thumb.Height;
    std::vector<uint32_t> sums(static_cast<size_t>(tw), 0);
    const uint64_t area = static_cast<uint64_t>(std::max(out.Factor, 1)) * static_cast<uint64_t>(std::max(out.Factor, 1));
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
                        t[tx] = static_cast<uint8_t>((sums[static_cast<size_t>(tx)] * reciprocal + (uint64_t{1} << 23)) >> 24);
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

// --- skew

// Otsu's threshold of a gray picture: the level that best splits its histogram in two.
int32_t OtsuThreshold(const LumaImage& img) {
    std::array<int64_t, 256> hist{};
    for (uint8_t v : img.Pixels) ++hist[v];
    const double total = static_cast<double>(img.Pixels.size());
    double sumAll = 0;
    for (int i = 0; i < 256; ++i) sumAll += static_cast<double>(i) * static_cast<double>(hist[static_cast<size_t>(i)]);
    double sumB = 0, wB = 0, best = -1;
    int32_t threshold = 128;
    for (int i = 0; i < 256; ++i) {
        wB += static_cast<double>(hist[static_cast<size_t>(i)]);
        if (wB == 0) continue;
        const double wF = total - wB;
        if (wF == 0) break;
        sumB += static_cast<double>(i) * static_cast<double>(hist[static_cast<size_t>(i)]);
        const double mB = sumB / wB, mF = (sumAll - sumB) / wF;
        const double between = wB * wF * (mB - mF) * (mB - mF);
        if (between > best) {
            best = between;
            threshold = i + 1;  // dark: below this
        }
    }
    return threshold;
}

// The dark pixels of a picture, row by row, as their x positions.
struct DarkPixels {
    int32_t Width = 0, Height = 0;
    std::vector<int32_t> RowStart;  // Height + 1 offsets into X
    std::vector<uint16_t> X;
};

DarkPixels FindDark(const LumaImage& img, int32_t darkBelow) {
    DarkPixels d;
    d.Width = img.Width;
    d.Height = img.Height;
    d.RowStart.reserve(static_cast<size_t>(img.Height) + 1);
    size_t n = 0;
    for (int32_t y = 0; y < img.Height; ++y) {
        d.RowStart.push_back(static_cast<int32_t>(n));
        if (d.X.size() < n + static_cast<size_t>(img.Width)) d.X.resize(2 * (n + static_cast<size_t>(img.Width)));
        const uint8_t* r = img.Row(y);
        uint16_t* out = d.X.data() + n;
        size_t found = 0;
        for (int32_t x = 0; x < img.Width; ++x) {
            out[found] = static_cast<uint16_t>(x);
            found += r[x] < darkBelow;
        }
        n += found;
    }
    d.X.resize(n);
    d.RowStart.push_back(static_cast<int32_t>(n));
    return d;
}

// The dark pixels of a picture at half the scale: a pixel is dark when any of its four is.
DarkPixels HalveDark(const DarkPixels& in) {
    DarkPixels out;
    out.Width = in.Width / 2;
    out.Height = in.Height / 2;
    std::vector<uint8_t> row(static_cast<size_t>(out.Width) + 1);
    for (int32_t y = 0; y < out.Height; ++y) {
        out.RowStart.push_back(static_cast<int32_t>(out.X.size()));
        std::fill(row.begin(), row.end(), 0);
        for (int32_t k = 0; k < 2; ++k) {
            const int32_t sy = 2 * y + k;
            for (int32_t i = in.RowStart[static_cast<size_t>(sy)]; i < in.RowStart[static_cast<size_t>(sy) + 1]; ++i)
                row[in.X[static_cast<size_t>(i)] / 2] = 1;
        }
        for (int32_t x = 0; x < out.Width; ++x)
            if (row[static_cast<size_t>(x)]) out.X.push_back(static_cast<uint16_t>(x));
    }
    out.RowStart.push_back(static_cast<int32_t>(out.X.size()));
    return out;
}

// Row projections of the dark pixels in vertical strips, for scoring many shears cheaply: the
// pixels of a strip move together, each by the shear at the strip's centre, shared between the
// two rows the strip lands between. Fast, but it favours slopes that move strips by whole rows a
// little, so it only finds the neighbourhood of the peak.
// Scores are taken only over the projected rows that every column reaches at every slope up to
// the largest one asked for, so that no slope gains or loses by where the page begins and ends.
class StripProjection {
public:
    StripProjection(const DarkPixels& d, int32_t stripWidth, double largestSlope) : width_(d.Width), strip_(stripWidth) {
        strips_ = (d.Width + strip_ - 1) / strip_;
        rows_ = d.Height;
        counts_.assign(static_cast<size_t>(strips_) * rows_, 0.0f);
        for (int32_t y = 0; y < d.Height; ++y)
            for (int32_t i = d.RowStart[static_cast<size_t>(y)]; i < d.RowStart[static_cast<size_t>(y) + 1]; ++i)
                counts_[static_cast<size_t>(d.X[static_cast<size_t>(i)] / strip_) * rows_ + y] += 1.0f;
        reach_ = static_cast<int32_t>(std::ceil(std::abs(largestSlope) * width_ / 2.0)) + 2;
    }

    // False when the page is too short for the slopes asked for.
    bool Usable() const { return rows_ - 2 * reach_ > 8; }

    // The alignment score of a slope (at most the largest): the sum of squared differences of
    // neighbouring row totals, which is largest when lines of text fall on rows.
    double Score(double slope) {
        const double half = width_ / 2.0;
        totals_.assign(static_cast<size_t>(rows_ + 2 * reach_ + 1), 0.0f);
        for (int32_t s = 0; s < strips_; ++s) {
            const double centre = s * strip_ + std::min(strip_, width_ - s * strip_) / 2.0 - half;
            const double shift = centre * slope + reach_;
            const double whole = std::floor(shift);
            const float part = static_cast<float>(shift - whole), rest = 1.0f - part;
            const float* c = counts_.data() + static_cast<size_t>(s) * rows_;
            float* t = totals_.data() + static_cast<size_t>(whole);
            for (int32_t r = 0; r < rows_; ++r) {
                t[r] += c[r] * rest;
                t[r + 1] += c[r] * part;
            }
        }
        // Projected rows r of the page (totals_ index r + reach_) with r in [reach_, rows_ - reach_).
        double score = 0;
        for (size_t r = static_cast<size_t>(2 * reach_) + 1; r < static_cast<size_t>(rows_); ++r) {
            const double diff = static_cast<double>(totals_[r]) - static_cast<double>(totals_[r - 1]);
            score += diff * diff;
        }
        return score;
    }

private:
    int32_t width_, strip_, strips_ = 0, rows_ = 0, reach_ = 0;
    std::vector<float> counts_, totals_;
};

// Row projections of the dark pixels sheared one by one, each pixel shared between the two rows
// it lands between: slower than strips, but every slope is scored alike (the fractions at which
// pixels land are spread evenly at any slope), which the last tenths of a degree need. Pages
// with very many dark pixels are sampled every few columns.
class PixelProjection {
public:
    PixelProjection(const DarkPixels& d, double largestSlope) : d_(d) {
        const double half = d.Width / 2.0;
        reach_ = static_cast<int32_t>(std::ceil(std::abs(largestSlope) * half)) + 2;
        first_ = reach_;
        last_ = d.Height - reach_;
        every_ = static_cast<uint16_t>(std::min<size_t>(8, (d.X.size() + kMostPixels - 1) / kMostPixels));
    }

    bool Usable() const { return last_ - first_ > 8; }

    double Score(double slope) {
        const float half = static_cast<float>(d_.Width / 2.0);
        const float k = static_cast<float>(slope);
        // Where a pixel lands and what lands a row further are summed apart (and alternate
        // pixels into two copies), so that neighbouring pixels, which mostly land on the same
        // row, do not wait on each other's sums.
        const size_t n = static_cast<size_t>(d_.Height + 2 * reach_ + 2);
        sums_.assign(4 * n, 0.0f);
        float* at[2] = {sums_.data(), sums_.data() + n};
        float* next[2] = {sums_.data() + 2 * n, sums_.data() + 3 * n};
        for (int32_t y = 0; y < d_.Height; ++y) {
            const float base = static_cast<float>(y + reach_);
            const int32_t end = d_.RowStart[static_cast<size_t>(y) + 1];
            int copy = 0;
            for (int32_t i = d_.RowStart[static_cast<size_t>(y)]; i < end; ++i) {
                const uint16_t x = d_.X[static_cast<size_t>(i)];
                if (every_ > 1 && x % every_ != 0) continue;
                const float r = base + (static_cast<float>(x) - half) * k;  // never below 0
                const int32_t whole = static_cast<int32_t>(r);
                const float part = r - static_cast<float>(whole);
                at[copy][whole] += 1.0f - part;
                next[copy][whole] += part;
                copy ^= 1;
            }
        }
        auto total = [&](size_t r) { return static_cast<double>(at[0][r]) + at[1][r] + next[0][r - 1] + next[1][r - 1]; };
        double score = 0;
        const size_t base = static_cast<size_t>(reach_);
        for (size_t r = base + first_ + 1; r < base + last_; ++r) {
            const double diff = total(r) - total(r - 1);
            score += diff * diff;
        }
        return score;
    }

private:
    // Pages with more dark pixels than this are sampled every few columns.
    static constexpr size_t kMostPixels = 150000;
    const DarkPixels& d_;
    int32_t reach_ = 0, first_ = 0, last_ = 0;
    uint16_t every_ = 1;
    std::vector<float> sums_;
};

// The peak of a parabola through three equally spaced scores, as an offset in steps from the
// middle one (-0.5..0.5).
double ParabolaPeak(double left, double middle, double right) {
    const double denominator = left - 2 * middle + right;
    if (denominator >= 0) return 0;
    return std::clamp(0.5 * (left - right) / denominator, -0.5, 0.5);
}

SkewEstimate SkewOfThumb(const LumaImage& thumb, bool bilevel) {
    SkewEstimate result;
    if (thumb.Width < 32 || thumb.Height < 32) return result;
    // Bilevel pages: a thumbnail pixel is dark when half its block is. Others: Otsu.
    const int32_t threshold = bilevel ? 128 : OtsuThreshold(thumb);
    const DarkPixels fine = FindDark(thumb, threshold);
    const double pixels = static_cast<double>(thumb.Width) * thumb.Height;
    // Too little to measure (an empty page), or so much that it is no page of text.
    if (fine.X.size() < 200 || fine.X.size() > 0.6 * pixels) return result;

    // Coarse: every degree across the range at about 75 dpi, then quarter degrees about the
    // best of them.
    const DarkPixels coarse = fine.Width > 1000 ? HalveDark(fine) : fine;
    const int32_t degrees = static_cast<int32_t>(MaxSkewDegrees);
    StripProjection coarseProjection(coarse, 8, std::tan(Radians(MaxSkewDegrees)));
    if (!coarseProjection.Usable()) return result;
    double best = -1, worst = -1;
    int32_t bestDegree = 0;
    for (int32_t i = -degrees; i <= degrees; ++i) {
        const double score = coarseProjection.Score(std::tan(Radians(i)));
        if (score > best) {
            best = score;
            bestDegree = i;
        }
        if (worst < 0 || score < worst) worst = score;
    }
    // A peak at the end of the range is no peak: the page is turned further than we look, or
    // nothing on it lines up.
    if (std::abs(bestDegree) == degrees || best <= 0) return result;
    result.Confidence = worst > 0 ? best / worst : 1000.0;
    double coarseAngle = bestDegree;
    for (const double offset : {-0.75, -0.5, -0.25, 0.25, 0.5, 0.75}) {
        const double score = coarseProjection.Score(std::tan(Radians(bestDegree + offset)));
        if (score > best) {
            best = score;
            coarseAngle = bestDegree + offset;
        }
    }

    // Fine: every twentieth of a degree within 0.2 degree of the coarse peak, at full thumbnail
    // scale, then the parabola through the best three.
    const double base = coarseAngle;
    constexpr int32_t fineSteps = 4;
    constexpr double fineStep = 0.05;
    PixelProjection fineProjection(fine, std::tan(Radians(std::abs(base) + fineSteps * fineStep)));
    if (!fineProjection.Usable()) return result;
    std::array<double, 2 * fineSteps + 1> scores{};
    int32_t bestFine = 0;
    for (int32_t i = -fineSteps; i <= fineSteps; ++i) {
        scores[static_cast<size_t>(i + fineSteps)] = fineProjection.Score(std::tan(Radians(base + i * fineStep)));
        if (scores[static_cast<size_t>(i + fineSteps)] > scores[static_cast<size_t>(bestFine + fineSteps)]) bestFine = i;
    }
    double angle = base + bestFine * fineStep;
    if (std::abs(bestFine) < fineSteps) {
        const size_t m = static_cast<size_t>(bestFine + fineSteps);
        angle += fineStep * ParabolaPeak(scores[m - 1], scores[m], scores[m + 1]);
    }
    result.Angle = angle;
    return result;
}

// --- turning

// Copies count bits from src (starting at bit srcBit) to dst (starting at bit dstBit); bits of
// src at or past srcBits read as fill.
void CopyBitRange(uint8_t* dst, int64_t dstBit, const uint8_t* src, int64_t srcBit, int64_t srcBits, int64_t count,
                  bool fill) {
    if (count <= 0) return;
    auto srcByteAt = [&](int64_t bit) -> uint8_t {
        // Eight source bits starting at bit (which may start before 0 or run past srcBits).
        uint32_t v = 0;
        for (int k = 0; k < 2; ++k) {
            const int64_t byte = (bit >> 3) + k;
            uint8_t b = fill ? 0xFF : 0;
            if (byte >= 0 && byte * 8 < srcBits) {
                b = src[byte];
                const int64_t valid = srcBits - byte * 8;
                if (valid < 8) {
                    const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - valid));
                    b = static_cast<uint8_t>((b & keep) | (fill ? ~keep : 0));
                }
            }
            v = (v << 8) | b;
        }
        return static_cast<uint8_t>(v >> (8 - (bit & 7)));
    };
    int64_t d = dstBit, s = srcBit, left = count;
    // Head: up to the next byte boundary of dst.
    while (left > 0 && ((d & 7) != 0 || left < 8)) {
        const int64_t n = std::min<int64_t>(left, 8 - (d & 7));
        const uint8_t bits = srcByteAt(s);  // the next 8 source bits, first at the top
        const int shiftDown = static_cast<int>(d & 7);
        const uint8_t mask = static_cast<uint8_t>((0xFF00 >> n) >> shiftDown);
        uint8_t& out = dst[d >> 3];
        out = static_cast<uint8_t>((out & ~mask) | ((bits >> shiftDown) & mask));
        d += n;
        s += n;
        left -= n;
    }
    // Whole bytes.
    if (left >= 8) {
        uint8_t* out = dst + (d >> 3);
        const int64_t bytes = left / 8;
        if ((s & 7) == 0 && s >= 0 && s + bytes * 8 <= srcBits) {
            std::memcpy(out, src + (s >> 3), static_cast<size_t>(bytes));
        } else if (s >= 0 && s + bytes * 8 + 8 <= srcBits) {
            const uint8_t* in = src + (s >> 3);
            const int r = static_cast<int>(s & 7);
            for (int64_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>((in[i] << r) | (in[i + 1] >> (8 - r)));
        } else {
            for (int64_t i = 0; i < bytes; ++i) out[i] = srcByteAt(s + 8 * i);
        }
        d += bytes * 8;
        s += bytes * 8;
        left -= bytes * 8;
    }
    if (left > 0) CopyBitRange(dst, d, src, s, srcBits, left, fill);
}

// Bilevel turn by three shears (x, then y, then x again), each moving whole pixels.
void TurnBilevel(const SheetRows& s, double angle, const std::vector<uint8_t*>& target) {
    const int32_t w = s.Width, h = s.Height();
    const double theta = Radians(angle);
    const double a = std::tan(theta / 2), b = -std::sin(theta);
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const bool fill = s.WhiteIsOne;
    const uint8_t white = fill ? 0xFF : 0x00;
    // The middle pictures reach padX pixels beyond each side.
    const int32_t padX = static_cast<int32_t>(std::ceil(std::abs(a) * (h / 2.0))) + 2;
    const int32_t mw = w + 2 * padX;
    const size_t mRow = (static_cast<size_t>(mw) + 7) / 8;
    std::vector<uint8_t> first(mRow * h, white), second(mRow * h, white);
    auto shiftX = [&](int32_t y) { return static_cast<int32_t>(std::lround(a * (y - cy))); };

    // 1: first(x, y) = source(x + shiftX(y), y), x counted from -padX.
    for (int32_t y = 0; y < h; ++y) {
        const int32_t at = padX - shiftX(y);
        CopyBitRange(first.data() + mRow * y, at, s.Rows[static_cast<size_t>(y)], 0, w, w, fill);
    }
    // 2: second(x, y) = first(x, y + shiftY(x)); columns of one byte move by at most a few
    // different amounts, so each byte is put together from masked bytes of those rows.
    struct Part {
        int32_t Shift;
        uint8_t Mask;
    };
    std::vector<std::vector<Part>> parts(mRow);
    for (int32_t x = 0; x < mw; ++x) {
        const int32_t shift = static_cast<int32_t>(std::lround(b * (x - padX - cx)));
        auto& p = parts[static_cast<size_t>(x / 8)];
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
        if (!p.empty() && p.back().Shift == shift) p.back().Mask |= bit;
        else p.push_back({shift, bit});
    }
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* out = second.data() + mRow * y;
        for (size_t bx = 0; bx < mRow; ++bx) {
            uint8_t v = 0;
            for (const Part& p : parts[bx]) {
                const int32_t sy = y + p.Shift;
                const uint8_t in = (sy >= 0 && sy < h) ? first[mRow * sy + bx] : white;
                v |= static_cast<uint8_t>(in & p.Mask);
            }
            out[bx] = v;
        }
    }
    // 3: target(x, y) = second(x + shiftX(y), y).
    const size_t outBytes = SheetRowBytes(SheetSamples::Bilevel, w);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* out = target[static_cast<size_t>(y)];
        std::memset(out, white, outBytes);
        CopyBitRange(out, 0, second.data() + mRow * y, padX + shiftX(y), mw, w, fill);
    }
}

// The N bytes of a pixel in the 16-bit lanes of a word, first byte lowest.
template <int N>
inline uint64_t Spread(const uint8_t* p) {
    uint64_t v = 0;
    for (int k = 0; k < N; ++k) v |= static_cast<uint64_t>(p[k]) << (16 * k);
    return v;
}

// Bilinear turn of pixels of N samples of type T (8- or 16-bit), outside samples white. Source
// positions step along each output row in 16.16 fixed point; the stretch of the row whose four
// neighbours all lie inside the page is done without any bounds test.
template <typename T, int N>
void TurnBilinear(const SheetRows& s, double angle, const std::vector<uint8_t*>& target) {
    const int32_t w = s.Width, h = s.Height();
    const double theta = Radians(angle);
    const double c = std::cos(theta), sn = std::sin(theta);
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    constexpr double one = 65536.0;
    constexpr T white = static_cast<T>(~T(0));
    const int64_t dxX = std::llround(c * one), dyX = std::llround(-sn * one);
    using Acc = std::conditional_t<sizeof(T) == 1, uint32_t, uint64_t>;
    auto inside = [&](int64_t sx, int64_t sy) {
        const int64_t ix = sx >> 16, iy = sy >> 16;
        return ix >= 0 && iy >= 0 && ix < w - 1 && iy < h - 1;
    };
    for (int32_t y = 0; y < h; ++y) {
        T* out = reinterpret_cast<T*>(target[static_cast<size_t>(y)]);
        // Source position of pixel (0, y).
        const int64_t sx0 = std::llround((cx - cx * c + (y - cy) * sn) * one);
        const int64_t sy0 = std::llround((cy + cx * sn + (y - cy) * c) * one);
        // The inside stretch [from, to): the positions run along a line, so it is one piece.
        int32_t from = 0, to = w;
        while (from < w && !inside(sx0 + from * dxX, sy0 + from * dyX)) ++from;
        while (to > from && !inside(sx0 + (to - 1) * dxX, sy0 + (to - 1) * dyX)) --to;
        auto border = [&](int32_t x) {
            const int64_t sx = sx0 + x * dxX, sy = sy0 + x * dyX;
            const int64_t ix = sx >> 16, iy = sy >> 16;
            const Acc fx = static_cast<Acc>((sx >> 8) & 0xFF), fy = static_cast<Acc>((sy >> 8) & 0xFF);
            T* o = out + static_cast<size_t>(x) * N;
            auto at = [&](int64_t px, int64_t py, int k) -> Acc {
                if (px < 0 || py < 0 || px >= w || py >= h) return white;
                return reinterpret_cast<const T*>(s.Rows[static_cast<size_t>(py)])[px * N + k];
            };
            for (int k = 0; k < N; ++k) {
                const Acc top = at(ix, iy, k) * (256 - fx) + at(ix + 1, iy, k) * fx;
                const Acc bottom = at(ix, iy + 1, k) * (256 - fx) + at(ix + 1, iy + 1, k) * fx;
                o[k] = static_cast<T>((top * (256 - fy) + bottom * fy + (1u << 15)) >> 16);
            }
        };
        for (int32_t x = 0; x < from; ++x) border(x);
        int64_t sx = sx0 + from * dxX, sy = sy0 + from * dyX;
        T* o = out + static_cast<size_t>(from) * N;
        for (int32_t x = from; x < to; ++x, sx += dxX, sy += dyX, o += N) {
            const int32_t ix = static_cast<int32_t>(sx >> 16), iy = static_cast<int32_t>(sy >> 16);
            const uint32_t fx = static_cast<uint32_t>((sx >> 8) & 0xFF), fy = static_cast<uint32_t>((sy >> 8) & 0xFF);
            const T* p0 = reinterpret_cast<const T*>(s.Rows[static_cast<size_t>(iy)]) + ix * N;
            const T* p1 = reinterpret_cast<const T*>(s.Rows[static_cast<size_t>(iy) + 1]) + ix * N;
            if constexpr (sizeof(T) == 1 && N >= 3) {
                // The samples of a pixel side by side in 16-bit lanes of one word, so that one
                // multiplication weighs them all: a lane never exceeds 255 x 256 + 128.
                constexpr uint64_t lanes = 0x00FF00FF00FF00FFull, half = 0x0080008000800080ull;
                const uint64_t gx = 256 - fx, gy = 256 - fy;
                const uint64_t top = ((Spread<N>(p0) * gx + Spread<N>(p0 + N) * fx + half) >> 8) & lanes;
                const uint64_t bottom = ((Spread<N>(p1) * gx + Spread<N>(p1 + N) * fx + half) >> 8) & lanes;
                const uint64_t v = (top * gy + bottom * fy + half) >> 8;
                for (int k = 0; k < N; ++k) o[k] = static_cast<T>(v >> (16 * k));
            } else {
                const Acc gx = 256 - fx, gy = 256 - fy;
                for (int k = 0; k < N; ++k) {
                    const Acc top = p0[k] * gx + p0[k + N] * static_cast<Acc>(fx);
                    const Acc bottom = p1[k] * gx + p1[k + N] * static_cast<Acc>(fx);
                    o[k] = static_cast<T>((top * gy + bottom * static_cast<Acc>(fy) + (1u << 15)) >> 16);
                }
            }
        }
        for (int32_t x = std::max(to, from); x < w; ++x) border(x);
    }
}

// --- blending rows, 8 bytes at a time (GCC and Clang vector extensions: SSE2 on x86-64, NEON
// on ARM, plain code elsewhere)

using Bytes8 = uint8_t __attribute__((vector_size(8)));
using Words8 = uint16_t __attribute__((vector_size(16)));

inline Words8 LoadWords(const uint8_t* p) {
    Bytes8 v;
    std::memcpy(&v, p, 8);
    return __builtin_convertvector(v, Words8);
}
inline void StoreWords(uint8_t* p, Words8 w) {
    const Bytes8 v = __builtin_convertvector(w, Bytes8);
    std::memcpy(p, &v, 8);
}

// out[i] = a[i] and b[i] mixed in the proportion (256 - weight) : weight, rounded; no lane
// exceeds 255 x 256 + 128.
void BlendRows(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t weight, size_t n) {
    size_t i = 0;
    const uint16_t wb = static_cast<uint16_t>(weight), wa = static_cast<uint16_t>(256 - weight);
    for (; i + 16 <= n; i += 16) {
        StoreWords(out + i, (LoadWords(a + i) * wa + LoadWords(b + i) * wb + 128) >> 8);
        StoreWords(out + i + 8, (LoadWords(a + i + 8) * wa + LoadWords(b + i + 8) * wb + 128) >> 8);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>((a[i] * wa + b[i] * wb + 128) >> 8);
}

// The same with a weight per byte.
void BlendRowsWeighted(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint16_t* weight, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Words8 w;
        std::memcpy(&w, weight + i, 16);
        StoreWords(out + i, (LoadWords(a + i) * (256 - w) + LoadWords(b + i) * w + 128) >> 8);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>((a[i] * (256 - weight[i]) + b[i] * weight[i] + 128) >> 8);
}

// A real offset as a whole part and a weight in 256ths.
struct Offset {
    int32_t Whole;
    uint32_t Weight;
};
Offset SplitOffset(double v) {
    double whole = std::floor(v);
    auto weight = static_cast<uint32_t>(std::lround((v - whole) * 256));
    if (weight == 256) {
        weight = 0;
        whole += 1;
    }
    return {static_cast<int32_t>(whole), weight};
}

// out[x] (x < outWidth) = the source row (width pixels of N bytes, white beyond both ends) at
// position x + offset, blended between its two neighbours; the middle, where both neighbours lie
// inside the row, is blended straight from it.
template <int N>
void ShiftRow(uint8_t* out, int32_t outWidth, const uint8_t* row, int32_t width, Offset offset) {
    // out[x] blends source pixels x + shift and x + shift + 1.
    const int32_t shift = offset.Whole;
    const int32_t from = std::clamp(-shift, 0, outWidth), to = std::clamp(width - 1 - shift, from, outWidth);
    auto pixel = [&](int32_t i, int k) -> uint32_t { return i >= 0 && i < width ? row[static_cast<size_t>(i) * N + k] : 255; };
    auto edge = [&](int32_t x) {
        for (int k = 0; k < N; ++k)
            out[static_cast<size_t>(x) * N + k] = static_cast<uint8_t>(
                (pixel(x + shift, k) * (256 - offset.Weight) + pixel(x + shift + 1, k) * offset.Weight + 128) >> 8);
    };
    for (int32_t x = 0; x < from; ++x) edge(x);
    if (to > from) {
        const uint8_t* in = row + static_cast<std::ptrdiff_t>(from + shift) * N;
        BlendRows(out + static_cast<size_t>(from) * N, in, in + N, offset.Weight, static_cast<size_t>(to - from) * N);
    }
    for (int32_t x = to; x < outWidth; ++x) edge(x);
}

// Turn of pixels of N bytes (8-bit samples) by three shears (x, y, x), each blending two
// neighbours: the same decomposition as the bilevel turn, but moving by fractions of a pixel.
// Each pass blends along rows with weights that are constant along the row (or per column), so
// it runs 16 bytes at a time; the three passes go row by row through a ring of sheared rows, so
// the page is read once and written once.
template <int N>
void TurnByShears(const SheetRows& s, double angle, const std::vector<uint8_t*>& target) {
    const int32_t w = s.Width, h = s.Height();
    const double theta = Radians(angle);
    const double a = std::tan(theta / 2), b = -std::sin(theta);
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const int32_t padX = static_cast<int32_t>(std::ceil(std::abs(a) * (h / 2.0))) + 2;
    const int32_t w1 = w + 2 * padX;                  // the sheared rows
    const size_t rowBytes = static_cast<size_t>(w) * N, w1Bytes = static_cast<size_t>(w1) * N;
    const std::vector<uint8_t> white(w1Bytes + 16, 255);

    // Pass 2's shift per column: whole rows and a weight, the weight repeated per byte.
    std::vector<int32_t> columnShift(static_cast<size_t>(w1));
    std::vector<uint16_t> columnWeight(w1Bytes);
    for (int32_t x = 0; x < w1; ++x) {
        const Offset o = SplitOffset(b * (x - padX - cx));
        columnShift[static_cast<size_t>(x)] = o.Whole;
        for (int k = 0; k < N; ++k) columnWeight[static_cast<size_t>(x) * N + k] = static_cast<uint16_t>(o.Weight);
    }
    const int32_t lowest = *std::min_element(columnShift.begin(), columnShift.end());
    const int32_t highest = *std::max_element(columnShift.begin(), columnShift.end());

    // Pass 1 rows, made on demand in a ring: row y of the first shear needs source row y only.
    const int32_t ringRows = highest - lowest + 2;
    std::vector<uint8_t> ring(static_cast<size_t>(ringRows) * w1Bytes);
    int32_t made = 0;  // rows [0, made) have been made
    auto firstShear = [&](int32_t y) -> const uint8_t* {
        if (y < 0 || y >= h) return white.data();
        uint8_t* out = ring.data() + static_cast<size_t>(y % ringRows) * w1Bytes;
        while (made <= y) {
            ShiftRow<N>(ring.data() + static_cast<size_t>(made % ringRows) * w1Bytes, w1, s.Rows[static_cast<size_t>(made)], w,
                        SplitOffset(a * (made - cy) - padX));
            ++made;
        }
        return out;
    };

    std::vector<uint8_t> second(w1Bytes);
    for (int32_t y = 0; y < h; ++y) {
        // Pass 2: each run of columns that moves by the same whole rows, from two pass 1 rows.
        for (int32_t x = 0; x < w1;) {
            const int32_t shift = columnShift[static_cast<size_t>(x)];
            int32_t end = x + 1;
            while (end < w1 && columnShift[static_cast<size_t>(end)] == shift) ++end;
            const uint8_t* upper = firstShear(y + shift + 1);  // made first: the ring may move on
            const uint8_t* lower = firstShear(y + shift);
            const size_t at = static_cast<size_t>(x) * N;
            BlendRowsWeighted(second.data() + at, lower + at, upper + at, columnWeight.data() + at,
                              static_cast<size_t>(end - x) * N);
            x = end;
        }
        // Pass 3.
        const Offset o = SplitOffset(padX + a * (y - cy));
        const uint8_t* from = second.data() + static_cast<size_t>(o.Whole) * N;
        BlendRows(target[static_cast<size_t>(y)], from, from + N, o.Weight, rowBytes);
    }
}

// Nearest-pixel turn of palette indexes; outside is the palette's lightest entry.
void TurnNearest(const SheetRows& s, double angle, const std::vector<uint8_t*>& target) {
    const int32_t w = s.Width, h = s.Height();
    const auto luma = PaletteLuma(s);
    const uint8_t white = static_cast<uint8_t>(std::max_element(luma.begin(), luma.begin() + std::clamp(s.PaletteCount, 1, 256)) - luma.begin());
    const double theta = Radians(angle);
    const double c = std::cos(theta), sn = std::sin(theta);
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* out = target[static_cast<size_t>(y)];
        for (int32_t x = 0; x < w; ++x) {
            const int64_t px = std::llround(cx + (x - cx) * c + (y - cy) * sn);
            const int64_t py = std::llround(cy - (x - cx) * sn + (y - cy) * c);
            out[x] = (px >= 0 && py >= 0 && px < w && py < h) ? s.Rows[static_cast<size_t>(py)][px] : white;
        }
    }
}

// --- the sheet on the lid

// The value at a fraction (0..1) of the sorted values.
uint8_t Percentile(std::vector<uint8_t> values, double fraction) {
    if (values.empty()) return 0;
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// The longest run of indexes whose count reaches half the largest count; [first, last).
std::pair<int32_t, int32_t> LongestFullRun(const std::vector<int32_t>& counts) {
    const int32_t peak = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    std::pair<int32_t, int32_t> best{0, 0};
    if (peak <= 0) return best;
    int32_t start = -1;
    for (int32_t i = 0; i <= static_cast<int32_t>(counts.size()); ++i) {
        const bool in = i < static_cast<int32_t>(counts.size()) && 2 * counts[static_cast<size_t>(i)] >= peak;
        if (in && start < 0) start = i;
        if (!in && start >= 0) {
            if (i - start > best.second - best.first) best = {start, i};
            start = -1;
        }
    }
    return best;
}

// The sheet on a gray picture at dpi; in the picture's pixels.
std::optional<SheetRect> SheetOnThumb(const LumaImage& img, double dpi) {
    const int32_t w = img.Width, h = img.Height;
    const double pxPerMm = dpi / kMmPerInch;
    if (w < 16 || h < 16) return std::nullopt;
    // The paper: the light end of the picture. The lid: the darkest of the four edges (the
    // sheet may lie against one or two of them, but not against all four when there is lid to
    // see).
    const uint8_t paper = Percentile(img.Pixels, 0.95);
    const int32_t depth = std::max(1, static_cast<int32_t>(std::lround(2 * pxPerMm)));
    uint8_t lid = 255;
    std::vector<uint8_t> edge;
    for (int side = 0; side < 4; ++side) {
        edge.clear();
        const bool horizontal = side < 2;
        for (int32_t i = 0; i < (horizontal ? w : h); ++i)
            for (int32_t k = 0; k < depth; ++k) {
                if (side == 0) edge.push_back(img.Row(k)[i]);
                if (side == 1) edge.push_back(img.Row(h - 1 - k)[i]);
                if (side == 2) edge.push_back(img.Row(i)[k]);
                if (side == 3) edge.push_back(img.Row(i)[w - 1 - k]);
            }
        lid = std::min(lid, Percentile(edge, 0.5));
    }
    const int32_t contrast = paper - lid;
    if (contrast < 32) return std::nullopt;
    // Pixels near the lid's level are lid; everything else (paper, print, the sheet's shadow)
    // belongs to the sheet.
    const int32_t tolerance = std::max(10, static_cast<int32_t>(0.4 * contrast));
    auto isSheet = [&](uint8_t v) { return std::abs(static_cast<int32_t>(v) - lid) > tolerance; };
    std::vector<uint8_t> mask(img.Pixels.size());
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = isSheet(img.Pixels[i]) ? 1 : 0;
    auto columns = [&](int32_t top, int32_t bottom) {
        std::vector<int32_t> counts(static_cast<size_t>(w), 0);
        for (int32_t y = top; y < bottom; ++y)
            for (int32_t x = 0; x < w; ++x) counts[static_cast<size_t>(x)] += mask[static_cast<size_t>(y) * w + x];
        return LongestFullRun(counts);
    };
    auto rows = [&](int32_t left, int32_t right) {
        std::vector<int32_t> counts(static_cast<size_t>(h), 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = left; x < right; ++x) counts[static_cast<size_t>(y)] += mask[static_cast<size_t>(y) * w + x];
        return LongestFullRun(counts);
    };
    auto [left, right] = columns(0, h);
    auto [top, bottom] = rows(left, right);
    std::tie(left, right) = columns(top, bottom);
    std::tie(top, bottom) = rows(left, right);
    const SheetRect r{left, top, right - left, bottom - top};
    // At least an inch each way, and lid to see beside it.
    if (r.Width < dpi || r.Height < dpi) return std::nullopt;
    const double gap = 2 * pxPerMm;
    if (r.Left < gap && r.Top < gap && w - right < gap && h - bottom < gap) return std::nullopt;
    // Mostly sheet inside, mostly lid outside.
    int64_t inside = 0, outside = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool in = x >= left && x < right && y >= top && y < bottom;
            (in ? inside : outside) += mask[static_cast<size_t>(y) * w + x];
        }
    const int64_t insideArea = static_cast<int64_t>(r.Width) * r.Height;
    const int64_t outsideArea = static_cast<int64_t>(w) * h - insideArea;
    if (inside < 0.8 * static_cast<double>(insideArea)) return std::nullopt;
    if (outsideArea > 0 && outside > 0.3 * static_cast<double>(outsideArea)) return std::nullopt;
    return r;
}

// The thumbnail's sheet in the page's pixels.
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

// A gray picture turned as TurnRows turns a page.
LumaImage TurnLuma(const LumaImage& img, double angle) {
    SheetRows rows;
    rows.Width = img.Width;
    rows.Samples = SheetSamples::Gray8;
    for (int32_t y = 0; y < img.Height; ++y) rows.Rows.push_back(img.Row(y));
    LumaImage out;
    out.Width = img.Width;
    out.Height = img.Height;
    out.Pixels.resize(img.Pixels.size());
    std::vector<uint8_t*> target;
    for (int32_t y = 0; y < out.Height; ++y) target.push_back(out.Row(y));
    TurnRows(rows, angle, target);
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

// --- blank

struct Component {
    int32_t Left, Top, Right, Bottom;  // cells, inclusive
    int64_t Dark;
};

// Groups the cells that hold marks into 8-connected components.
std::vector<Component> MarkComponents(const MarkCells& c) {
    const int32_t cols = c.Columns, rows = c.Rows;
    std::vector<int32_t> label(static_cast<size_t>(cols) * rows, -1);
    std::vector<int32_t> parent;
    auto find = [&](int32_t i) {
        while (parent[static_cast<size_t>(i)] != i) {
            parent[static_cast<size_t>(i)] = parent[static_cast<size_t>(parent[static_cast<size_t>(i)])];
            i = parent[static_cast<size_t>(i)];
        }
        return i;
    };
    auto unite = [&](int32_t a, int32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
    };
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            const size_t i = static_cast<size_t>(y) * cols + x;
            if (!c.Dark[i]) continue;
            int32_t mine = -1;
            const int32_t neighbours[4][2] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
            for (const auto& n : neighbours) {
                const int32_t nx = x + n[0], ny = y + n[1];
                if (nx < 0 || ny < 0 || nx >= cols) continue;
                const int32_t l = label[static_cast<size_t>(ny) * cols + nx];
                if (l < 0) continue;
                if (mine < 0) mine = l;
                else unite(mine, l);
            }
            if (mine < 0) {
                mine = static_cast<int32_t>(parent.size());
                parent.push_back(mine);
            }
            label[i] = mine;
        }
    std::vector<int32_t> index(parent.size(), -1);
    std::vector<Component> out;
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            const size_t i = static_cast<size_t>(y) * cols + x;
            if (label[i] < 0) continue;
            const int32_t root = find(label[i]);
            int32_t& k = index[static_cast<size_t>(root)];
            if (k < 0) {
                k = static_cast<int32_t>(out.size());
                out.push_back({x, y, x, y, 0});
            }
            Component& comp = out[static_cast<size_t>(k)];
            comp.Left = std::min(comp.Left, x);
            comp.Right = std::max(comp.Right, x);
            comp.Top = std::min(comp.Top, y);
            comp.Bottom = std::max(comp.Bottom, y);
            comp.Dark += c.Dark[i];
        }
    return out;
}

BlankVerdict BlankOfCells(const MarkCells& c, int32_t width, int32_t height, double dpi, const BlankOptions& options) {
    BlankVerdict verdict;
    const int64_t area = static_cast<int64_t>(c.Right - c.Left) * (c.Bottom - c.Top);
    if (area <= 0) {
        verdict.Blank = true;
        return verdict;
    }
    const double limit = options.CoveragePercent / 100.0 * static_cast<double>(area);
    int64_t marks = c.Total;
    // Specks and punch holes only ever lower the count: a page already under the limit needs no
    // closer look.
    if (static_cast<double>(marks) >= limit) {
        const double pxPerMm = dpi / kMmPerInch;
        const double edgeReach = 25 * pxPerMm;
        for (const Component& comp : MarkComponents(c)) {
            const int32_t cw = comp.Right - comp.Left + 1, ch = comp.Bottom - comp.Top + 1;
            const bool speck = cw <= 3 && ch <= 3;
            // A punch hole: a round dark disc of 4 to 9 mm near an edge of the page.
            const double wMm = cw * c.Cell / pxPerMm, hMm = ch * c.Cell / pxPerMm;
            const double fill = static_cast<double>(comp.Dark) / (static_cast<double>(cw) * ch * c.Cell * c.Cell);
            const double midX = c.Left + (comp.Left + comp.Right + 1) * c.Cell / 2.0;
            const double midY = c.Top + (comp.Top + comp.Bottom + 1) * c.Cell / 2.0;
            const bool nearEdge = midX < edgeReach || midY < edgeReach || width - midX < edgeReach || height - midY < edgeReach;
            const bool hole = wMm >= 4 && wMm <= 9.5 && hMm >= 4 && hMm <= 9.5 && wMm / hMm > 0.7 && wMm / hMm < 1.43 &&
                              fill > 0.55 && fill < 0.92 && nearEdge;
            if (speck || hole) marks -= comp.Dark;
        }
    }
    verdict.Coverage = 100.0 * static_cast<double>(marks) / static_cast<double>(area);
    verdict.Blank = static_cast<double>(marks) < limit;
    return verdict;
}

bool Valid(const SheetRows& s) {
    if (s.Width <= 0 || s.Height() <= 0) return false;
    for (const uint8_t* r : s.Rows)
        if (!r) return false;
    return true;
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

void TurnRows(const SheetRows& sheet, double angle, const std::vector<uint8_t*>& target) {
    if (!Valid(sheet) || target.size() != sheet.Rows.size()) return;
    switch (sheet.Samples) {
    case SheetSamples::Bilevel: TurnBilevel(sheet, angle, target); break;
    case SheetSamples::Gray8: TurnByShears<1>(sheet, angle, target); break;
    case SheetSamples::Gray16: TurnBilinear<uint16_t, 1>(sheet, angle, target); break;
    case SheetSamples::Rgb24:
    case SheetSamples::Bgr24: TurnByShears<3>(sheet, angle, target); break;
    case SheetSamples::Rgb48: TurnBilinear<uint16_t, 3>(sheet, angle, target); break;
    case SheetSamples::Bgrx32: TurnByShears<4>(sheet, angle, target); break;
    case SheetSamples::Indexed8: TurnNearest(sheet, angle, target); break;
    }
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
