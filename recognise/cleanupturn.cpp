// Turning a page straight: bilevel rows by shears of whole pixels, 8-bit rows by blending shears,
// other rows bilinearly or by the nearest pixel.
#include "recognise/cleanupparts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace quirelle::cleanup {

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
        const uint8_t mask = static_cast<uint8_t>(static_cast<uint8_t>(0xFF00 >> n) >> shiftDown);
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

namespace {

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
        if (!p.empty() && p.back().Shift == shift)
            p.back().Mask |= bit;
        else
            p.push_back({shift, bit});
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

// --- blending rows, 16 bytes at a time (GCC and Clang vector extensions: SSE2 on x86-64, NEON
// on ARM, plain code elsewhere). The vectors are kept inside the functions: passing 32-byte
// vectors between functions would depend on AVX.

using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Words16 = uint16_t __attribute__((vector_size(32)));

// out[i] = a[i] and b[i] mixed in the proportion (256 - weight) : weight, rounded; no lane
// exceeds 255 x 256 + 128.
void BlendRows(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t weight, size_t n) {
    size_t i = 0;
    const uint16_t wb = static_cast<uint16_t>(weight), wa = static_cast<uint16_t>(256 - weight);
    for (; i + 16 <= n; i += 16) {
        Bytes16 x, y;
        std::memcpy(&x, a + i, 16);
        std::memcpy(&y, b + i, 16);
        const Words16 r =
            (__builtin_convertvector(x, Words16) * wa + __builtin_convertvector(y, Words16) * wb + 128) >> 8;
        const Bytes16 o = __builtin_convertvector(r, Bytes16);
        std::memcpy(out + i, &o, 16);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>((a[i] * wa + b[i] * wb + 128) >> 8);
}

// The same with a weight per byte.
void BlendRowsWeighted(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint16_t* weight, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Bytes16 x, y;
        Words16 w;
        std::memcpy(&x, a + i, 16);
        std::memcpy(&y, b + i, 16);
        std::memcpy(&w, weight + i, 32);
        const Words16 r =
            (__builtin_convertvector(x, Words16) * (256 - w) + __builtin_convertvector(y, Words16) * w + 128) >> 8;
        const Bytes16 o = __builtin_convertvector(r, Bytes16);
        std::memcpy(out + i, &o, 16);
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
    auto pixel = [&](int32_t i, int k) -> uint32_t {
        return i >= 0 && i < width ? row[static_cast<size_t>(i) * N + k] : 255;
    };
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
    const int32_t w1 = w + 2 * padX;  // the sheared rows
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
            ShiftRow<N>(ring.data() + static_cast<size_t>(made % ringRows) * w1Bytes, w1,
                        s.Rows[static_cast<size_t>(made)], w, SplitOffset(a * (made - cy) - padX));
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
    const uint8_t white = static_cast<uint8_t>(
        std::max_element(luma.begin(), luma.begin() + std::clamp(s.PaletteCount, 1, 256)) - luma.begin());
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
}  // namespace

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

}  // namespace quirelle::cleanup

namespace quirelle {

using namespace cleanup;

void TurnRows(const SheetRows& sheet, double angle, const std::vector<uint8_t*>& target) {
    if (!Valid(sheet) || target.size() != sheet.Rows.size()) return;
    // The shears grow without bound towards half a turn; pages are never skewed that far.
    if (!(std::abs(angle) <= MaxTurnDegrees)) {
        const size_t bytes = SheetRowBytes(sheet.Samples, sheet.Width);
        for (size_t y = 0; y < target.size(); ++y) std::memcpy(target[y], sheet.Rows[y], bytes);
        return;
    }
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

}  // namespace quirelle
