#include "image/ieorient.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "image/iebitmap.h"

namespace quirelle {

namespace {

// The stored pixel shown at (x, y) of the upright image, for stored size w x h.
struct SourceMap {
    int32_t orientation, w, h;
    void At(int32_t x, int32_t y, int32_t& sx, int32_t& sy) const {
        switch (orientation) {
            case 2: sx = w - 1 - x; sy = y; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sx = x; sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            default: sx = x; sy = y; break;
        }
    }
};

bool GetBit(const uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Builds the upright image of source into target (already allocated with the upright size).
// Whole stored rows are taken through a table of row pointers, so the buffer's row access runs
// once per stored row, not once per pixel.
void Rearrange(TIEBitmap& source, TIEBitmap& target, int32_t orientation) {
    const int32_t w = source.Width(), h = source.Height();
    const SourceMap map{orientation, w, h};
    const int32_t bits = source.BitsPerPixel();
    const bool swaps = OrientationSwapsAxes(orientation);
    if (!swaps) {
        // Rows stay rows: copy (or mirror) one stored row into one upright row.
        const size_t bytes = static_cast<size_t>(bits / 8);
        std::vector<uint8_t> row(static_cast<size_t>(source.RowLength()));
        for (int32_t y = 0; y < h; ++y) {
            int32_t sx, sy;
            map.At(0, y, sx, sy);
            std::memcpy(row.data(), source.RowAddress(sy), row.size());
            uint8_t* out = target.RowAddress(y);
            const bool mirror = orientation == 2 || orientation == 3;
            if (!mirror) {
                std::memcpy(out, row.data(), row.size());
            } else if (bits == 1) {
                std::memset(out, 0, static_cast<size_t>(target.RowLength()));
                for (int32_t x = 0; x < w; ++x)
                    if (GetBit(row.data(), w - 1 - x)) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            } else {
                for (int32_t x = 0; x < w; ++x)
                    std::memcpy(out + static_cast<size_t>(x) * bytes, row.data() + static_cast<size_t>(w - 1 - x) * bytes, bytes);
            }
        }
        return;
    }
    // Columns become rows. The source is read a band of stored rows at a time into memory
    // (the buffer may live in a temporary file), and each band fills its span of every upright
    // row.
    const int32_t outH = w;
    const size_t srcRow = static_cast<size_t>(source.RowLength());
    const int32_t band = std::max<int32_t>(1, static_cast<int32_t>((size_t{8} << 20) / std::max<size_t>(srcRow, 1)));
    std::vector<uint8_t> rows;
    const size_t bytes = static_cast<size_t>(bits / 8);
    for (int32_t first = 0; first < h; first += band) {
        const int32_t count = std::min(band, h - first);
        rows.resize(srcRow * static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) std::memcpy(rows.data() + srcRow * i, source.RowAddress(first + i), srcRow);
        // Upright row y shows stored column sx; the stored rows of this band fill one span of it.
        const bool downward = orientation == 5 || orientation == 8;  // sy = x, else sy = h - 1 - x
        const int32_t x0 = downward ? first : h - first - count;
        for (int32_t y = 0; y < outH; ++y) {
            uint8_t* out = target.RowAddress(y);
            const int32_t sx = orientation == 5 || orientation == 6 ? y : w - 1 - y;
            for (int32_t x = x0; x < x0 + count; ++x) {
                const int32_t sy = downward ? x : h - 1 - x;
                const uint8_t* in = rows.data() + srcRow * static_cast<size_t>(sy - first);
                if (bits == 1) {
                    const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
                    if (GetBit(in, sx))
                        out[x >> 3] |= mask;
                    else
                        out[x >> 3] &= static_cast<uint8_t>(~mask);
                } else {
                    std::memcpy(out + static_cast<size_t>(x) * bytes, in + static_cast<size_t>(sx) * bytes, bytes);
                }
            }
        }
    }
}

}  // namespace

bool OrientationSwapsAxes(int32_t orientation) { return orientation >= 5 && orientation <= 8; }

bool OrientBitmap(TIEBitmap& bitmap, int32_t orientation) {
    if (orientation < 2 || orientation > 8 || bitmap.IsEmpty()) return true;
    const int32_t bits = bitmap.BitsPerPixel();
    if (bits != 1 && (bits == 0 || bits % 8 != 0)) return false;
    const bool swaps = OrientationSwapsAxes(orientation);
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    TIEBitmap upright;
    upright.AssignSettings(bitmap);
    if (!upright.Allocate(swaps ? h : w, swaps ? w : h, bitmap.Format())) return false;
    bitmap.CopyPaletteTo(upright);
    Rearrange(bitmap, upright, orientation);
    std::unique_ptr<TIEBitmap> alpha;
    if (bitmap.HasAlphaPlane()) {
        TIEBitmap& plane = *bitmap.AlphaPlane();
        alpha = std::make_unique<TIEBitmap>();
        alpha->AssignSettings(plane);
        if (!alpha->Allocate(swaps ? h : w, swaps ? w : h, plane.Format())) return false;
        Rearrange(plane, *alpha, orientation);
        alpha->IsFullyOpaque = plane.IsFullyOpaque;
    }
    upright.MoveTo(bitmap);
    if (alpha) bitmap.ReplaceAlphaPlane(std::move(alpha));
    return true;
}

}  // namespace quirelle
