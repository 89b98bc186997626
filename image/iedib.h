// Import of packed device-independent bitmaps (DIBs): a BITMAPINFOHEADER, an optional colour
// table or colour masks, then the pixel rows, as Windows programs hand images to one another (the
// TWAIN native transfer delivers one). 1-bit DIBs become ie1g, every other depth ie24RGB.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/ieglobalmem.h"

namespace quirelle {

class TIEBitmap;

// The Windows bitmap information header, 40 bytes little-endian, from its documented layout.
// biHeight > 0: rows stored bottom-up; < 0: top-down.
struct BITMAPINFOHEADER {
    uint32_t biSize = 0;  // the header's own size: the colour table or masks start this far in
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 0;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
inline constexpr uint32_t BITMAPINFOHEADER_SIZE = 40;
inline constexpr uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3;

// One colour channel under a bit-field mask: the mask's lowest run of set bits, scaled to 8 bits
// (narrower channels end up in the high bits, wider ones keep their top 8 bits). Bitmap files and
// DIBs share it.
struct DibBitField {
    uint32_t mask = 0;
    int shift = 0, width = 0;
    explicit DibBitField(uint32_t m) : mask(m) {
        if (!m) return;
        shift = std::countr_zero(m);
        width = std::countr_one(m >> shift);
    }
    uint8_t Of(uint32_t v) const {
        if (!mask) return 0;
        const uint32_t bits = (v & mask) >> shift;
        return static_cast<uint8_t>(width >= 8 ? bits >> (width - 8) : bits << (8 - width));
    }
};

// How run-length decoding ended.
enum class DibRleEnd {
    Complete,   // an end-of-bitmap code, or every row ended
    DataEnded,  // the data ran out before the last row
    LeftImage,  // a delta moved past the last row
    Stopped,    // the row callback asked to stop
};

// Decodes RLE8 (or, with rle4, RLE4) data of a width x height image. row(k, indices) receives
// stored row k (0 = the first row stored) as width palette indices, for every k from 0 to
// height - 1 in order, whatever the data holds: pixels the data leaves unset (skipped by a delta,
// an early end of line or end of bitmap, or missing) are index 0. A false return stops decoding;
// the remaining rows still come, as index 0. A delta counts dx from the current column. Pixels
// beyond the width are dropped.
DibRleEnd DecodeDibRle(std::span<const uint8_t> data, int64_t width, int64_t height, bool rle4,
                       const std::function<bool(int64_t, const uint8_t*)>& row);

// Reads the header from the block's first 40 bytes; false when the block is shorter.
bool ReadBitmapInfoHeader(std::span<const uint8_t> block, BITMAPINFOHEADER& header);
// Writes the header's 40 bytes (for building DIBs).
void WriteBitmapInfoHeader(const BITMAPINFOHEADER& header, uint8_t* out);

// Decodes the DIB that starts at the block's first byte into bitmap and returns its biBitCount.
// bits, when not null, holds the rows instead of the bytes after the header and colour table.
// Returns 0, leaving bitmap untouched, for a missing block or one too short for the header (or
// whose biSize is below 40). A zero or negative width, a zero height, or rows that the block (or
// bits) does not hold in full leave bitmap empty: the image is bounded by the data present, not by
// the header, and Allocate places a large one in the temporary file. Only the padding of the last
// stored row may be missing (it reads as 0); run-length data must be long enough to code every
// pixel in runs of 255, and pixels it leaves unset take colour-table entry 0. Top-down DIBs
// (negative biHeight) and RLE8/RLE4 data are decoded. A 1-bit DIB whose table is white then black
// is inverted into the ie1g sense (bit set = white). Nothing outside the block (or bits) is ever
// read: table entries beyond it read as black, masks beyond it as absent (the default layout).
// Depths and compressions that are not decoded (packed video formats among them) leave the
// allocated image black.
int32_t ImportDib(std::span<const uint8_t> block, TIEBitmap& bitmap, std::span<const uint8_t> bits = {});
// The same for a global-memory block, locked for the duration (its size bounds the reads).
int32_t ImportDib(HGLOBAL block, TIEBitmap& bitmap, std::span<const uint8_t> bits = {});

}  // namespace quirelle
