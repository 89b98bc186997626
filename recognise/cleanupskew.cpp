// The skew of a page: the shear at which its dark pixels line up best in rows.
#include "recognise/cleanupparts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quirelle::cleanup {

namespace {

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
    StripProjection(const DarkPixels& d, int32_t stripWidth, double largestSlope)
        : width_(d.Width), strip_(stripWidth) {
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
    PixelProjection(const DarkPixels& d, double largestSlope) : height_(d.Height) {
        const double half = d.Width / 2.0;
        reach_ = static_cast<int32_t>(std::ceil(std::abs(largestSlope) * half)) + 2;
        first_ = reach_;
        last_ = d.Height - reach_;
        // Every pixel's distance from the middle column, of every few columns on a busy page.
        const uint16_t every = static_cast<uint16_t>(std::min<size_t>(8, (d.X.size() + kMostPixels - 1) / kMostPixels));
        rowStart_.reserve(static_cast<size_t>(d.Height) + 1);
        offsets_.reserve(d.X.size() / every + 1);
        for (int32_t y = 0; y < d.Height; ++y) {
            rowStart_.push_back(static_cast<int32_t>(offsets_.size()));
            for (int32_t i = d.RowStart[static_cast<size_t>(y)]; i < d.RowStart[static_cast<size_t>(y) + 1]; ++i) {
                const uint16_t x = d.X[static_cast<size_t>(i)];
                if (x % every == 0) offsets_.push_back(static_cast<float>(x - half));
            }
        }
        rowStart_.push_back(static_cast<int32_t>(offsets_.size()));
    }

    bool Usable() const { return last_ - first_ > 8; }

    double Score(double slope) {
        const float k = static_cast<float>(slope);
        // Where a pixel lands and what lands a row further are summed apart (and alternate
        // pixels into two copies), so that neighbouring pixels, which mostly land on the same
        // row, do not wait on each other's sums.
        const size_t n = static_cast<size_t>(height_ + 2 * reach_ + 2);
        sums_.assign(4 * n, 0.0f);
        float* at[2] = {sums_.data(), sums_.data() + n};
        float* next[2] = {sums_.data() + 2 * n, sums_.data() + 3 * n};
        for (int32_t y = 0; y < height_; ++y) {
            const float base = static_cast<float>(y + reach_);
            const int32_t end = rowStart_[static_cast<size_t>(y) + 1];
            int copy = 0;
            for (int32_t i = rowStart_[static_cast<size_t>(y)]; i < end; ++i) {
                const float r = base + offsets_[static_cast<size_t>(i)] * k;  // never below 0
                const int32_t whole = static_cast<int32_t>(r);
                const float part = r - static_cast<float>(whole);
                at[copy][whole] += 1.0f - part;
                next[copy][whole] += part;
                copy ^= 1;
            }
        }
        auto total = [&](size_t r) {
            return static_cast<double>(at[0][r]) + at[1][r] + next[0][r - 1] + next[1][r - 1];
        };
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
    static constexpr size_t kMostPixels = 60000;
    int32_t height_, reach_ = 0, first_ = 0, last_ = 0;
    std::vector<int32_t> rowStart_;
    std::vector<float> offsets_;
    std::vector<float> sums_;
};

// The peak of a parabola through three equally spaced scores, as an offset in steps from the
// middle one (-0.5..0.5).
double ParabolaPeak(double left, double middle, double right) {
    const double denominator = left - 2 * middle + right;
    if (denominator >= 0) return 0;
    return std::clamp(0.5 * (left - right) / denominator, -0.5, 0.5);
}

}  // namespace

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
        if (scores[static_cast<size_t>(i + fineSteps)] > scores[static_cast<size_t>(bestFine + fineSteps)])
            bestFine = i;
    }
    double angle = base + bestFine * fineStep;
    if (std::abs(bestFine) < fineSteps) {
        const size_t m = static_cast<size_t>(bestFine + fineSteps);
        angle += fineStep * ParabolaPeak(scores[m - 1], scores[m], scores[m + 1]);
    }
    result.Angle = angle;
    return result;
}

}  // namespace quirelle::cleanup
