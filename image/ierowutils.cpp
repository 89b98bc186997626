/*
 * Holds byte-level helpers for image rows: copying a run of bits between any two bit offsets (most
 * significant bit first in each byte), inverting every byte of each bitmap row, and swapping the
 * first and third byte of each 3-byte pixel, either into another buffer or in place. InvertRows
 * opens the bitmap for reading and writing only while it works and puts the earlier access mode
 * back however it exits.
 */
#include "image/ierowutils.h"

#include <algorithm>
#include <cstring>

#include "image/iebitmap.h"
#include "image/ieconvert.h"

namespace quirelle {

void CopyBits(uint8_t* destination, const uint8_t* source, int32_t destinationBitOffset, int32_t sourceLength,
              int32_t bitCount, int32_t sourceBitOffset) {
    if (bitCount < 1 || destinationBitOffset < 0 || sourceBitOffset < 0 || sourceLength < 1) return;
    const uint8_t* src = source + (sourceBitOffset >> 3);
    const int srcShift = sourceBitOffset & 7;
    // Bits from the start bit to the end of the source clip the copy: sourceLength 2 with
    // sourceBitOffset 11 gives src one byte in, srcShift 3 and 13 bits available.
    const int64_t available = int64_t{sourceLength} * 8 - srcShift;
    int64_t remaining = std::min<int64_t>(bitCount, available);
    if (remaining <= 0) return;
    uint8_t* dst = destination + (destinationBitOffset >> 3);
    int dstBit = destinationBitOffset & 7;

    if (srcShift == 0 && dstBit == 0) {
        const auto whole = static_cast<size_t>(remaining >> 3);
        std::memcpy(dst, src, whole);
        const int tail = static_cast<int>(remaining & 7);
        if (tail) {
            // Keeps the top `tail` bits from the source and the rest of the destination byte: tail
            // 3 gives 0x1FE0, cut to 0xE0.
            const auto mask = static_cast<uint8_t>(0xFF00 >> tail);
            dst[whole] = static_cast<uint8_t>((dst[whole] & ~mask) | (src[whole] & mask));
        }
        return;
    }
    // Up to 8 bits at a time: as many as are left in the current destination byte.
    const auto length = static_cast<size_t>(sourceLength);
    int64_t consumed = 0;  // source bits already copied, counted from the first one
    while (remaining > 0) {
        const int take = static_cast<int>(std::min<int64_t>(8 - dstBit, remaining));
        const int64_t p = srcShift + consumed;
        const auto at = static_cast<size_t>(p >> 3);
        const int off = static_cast<int>(p & 7);
        // Two source bytes form a 16-bit window so a run that crosses a byte boundary comes out in
        // one shift; past the source's end the second byte reads as zero.
        const unsigned window = (static_cast<unsigned>(src[at]) << 8) | (at + 1 < length ? src[at + 1] : 0u);
        // With off 6 and take 4 the shift is 16 - 6 - 4 = 6, so bits 6 to 9 of the window (counted
        // from the top) land in the low four bits.
        const unsigned bits = (window >> (16 - off - take)) & ((1u << take) - 1);
        const int shift = 8 - dstBit - take;
        const auto mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
        *dst = static_cast<uint8_t>((*dst & ~mask) | ((bits << shift) & mask));
        consumed += take;
        remaining -= take;
        dstBit += take;
        if (dstBit == 8) dstBit = 0, ++dst;
    }
}

void InvertRows(TIEBitmap& bitmap) {
    const int32_t height = bitmap.Height();
    const auto length = static_cast<size_t>(bitmap.RowLength());
    const uint8_t mode = bitmap.AccessMode;
    // The Restore object's destructor puts the old mode back even if a row access throws.
    bitmap.AccessMode = AccessRead | AccessWrite;
    struct Restore {
        TIEBitmap& b;
        uint8_t mode;
        ~Restore() { b.AccessMode = mode; }
    } restore{bitmap, mode};
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = bitmap.RowAddress(y);
        if (!row) break;
        size_t i = 0;
        // Inverts eight bytes at a time; memcpy avoids unaligned 64-bit loads, and the loop below
        // handles the last length % 8 bytes.
        for (; i + 8 <= length; i += 8) {
            uint64_t v;
            std::memcpy(&v, row + i, 8);
            v = ~v;
            std::memcpy(row + i, &v, 8);
        }
        for (; i < length; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    }
    BitmapConverter::ReleaseRow(bitmap);
}

void CopySwapRB(uint8_t* destination, const uint8_t* source, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // All three bytes are read before any is written, so destination may be the same buffer as
        // source.
        const uint8_t first = source[3 * i], middle = source[3 * i + 1], third = source[3 * i + 2];
        destination[3 * i] = third;
        destination[3 * i + 1] = middle;
        destination[3 * i + 2] = first;
    }
}

void SwapRB(uint8_t* row, int32_t n) {
    for (int32_t i = 0; i < n; ++i) std::swap(row[3 * i], row[3 * i + 2]);
}

}  // namespace quirelle
