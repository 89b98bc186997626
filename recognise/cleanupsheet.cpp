// Finding a light sheet lying on a darker flatbed lid.
#include "recognise/cleanupparts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace quirelle::cleanup {

namespace {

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

// Each pixel replaced by the lightest within reach pixels across and down (a square).
LumaImage Lightest(const LumaImage& img, int32_t reach) {
    LumaImage across = img, out = img;
    for (int32_t y = 0; y < img.Height; ++y) {
        const uint8_t* in = img.Row(y);
        uint8_t* o = across.Row(y);
        for (int32_t x = 0; x < img.Width; ++x) {
            uint8_t m = 0;
            for (int32_t k = std::max(0, x - reach); k <= std::min(img.Width - 1, x + reach); ++k)
                m = std::max(m, in[k]);
            o[x] = m;
        }
    }
    for (int32_t y = 0; y < img.Height; ++y) {
        uint8_t* o = out.Row(y);
        std::memcpy(o, across.Row(y), static_cast<size_t>(img.Width));
        for (int32_t k = std::max(0, y - reach); k <= std::min(img.Height - 1, y + reach); ++k) {
            const uint8_t* in = across.Row(k);
            for (int32_t x = 0; x < img.Width; ++x) o[x] = std::max(o[x], in[x]);
        }
    }
    return out;
}

}  // namespace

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
    // Pixels near the lid's level are lid; everything else (paper, the sheet's shadow) belongs to
    // the sheet. Print on the sheet can be as gray as the lid at this scale, so each pixel is
    // judged by the lightest pixel within a millimetre: paper shows between letters and lines,
    // while the lid is even. This widens the sheet by that millimetre on each side, taken off
    // again below.
    const int32_t reach = std::max(1, static_cast<int32_t>(std::lround(pxPerMm)));
    const LumaImage light = Lightest(img, reach);
    const int32_t tolerance = std::max(10, static_cast<int32_t>(0.4 * contrast));
    auto isSheet = [&](uint8_t v) { return std::abs(static_cast<int32_t>(v) - lid) > tolerance; };
    std::vector<uint8_t> mask(img.Pixels.size());
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = isSheet(light.Pixels[i]) ? 1 : 0;
    auto columns = [&](int32_t top, int32_t bottom) {
        std::vector<int32_t> counts(static_cast<size_t>(w), 0);
        for (int32_t y = top; y < bottom; ++y)
            for (int32_t x = 0; x < w; ++x) counts[static_cast<size_t>(x)] += mask[static_cast<size_t>(y) * w + x];
        return LongestFullRun(counts);
    };
    auto rows = [&](int32_t left, int32_t right) {
        std::vector<int32_t> counts(static_cast<size_t>(h), 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = left; x < right; ++x)
                counts[static_cast<size_t>(y)] += mask[static_cast<size_t>(y) * w + x];
        return LongestFullRun(counts);
    };
    auto [left, right] = columns(0, h);
    auto [top, bottom] = rows(left, right);
    std::tie(left, right) = columns(top, bottom);
    std::tie(top, bottom) = rows(left, right);
    // The widening comes off where the sheet meets lid, and half a millimetre more, so that no
    // sliver of lid (or of the sheet's shadow) is left along a cut edge.
    const int32_t cut = reach + std::max(1, static_cast<int32_t>(std::lround(0.5 * pxPerMm)));
    if (left > 0) left = std::min(left + cut, right);
    if (top > 0) top = std::min(top + cut, bottom);
    if (right < w) right = std::max(right - cut, left);
    if (bottom < h) bottom = std::max(bottom - cut, top);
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
}  // namespace quirelle::cleanup
