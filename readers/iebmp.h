// Windows and OS/2 bitmap files (BMP, DIB, RLE): the 12-byte OS/2 core header and the Windows
// info headers of every size (40, 52, 56, 64, 108, 124 bytes), 1, 2, 4, 8, 16, 24 and 32 bits per
// pixel, bit fields in any position, RLE8 and RLE4, bottom-up and top-down rows. The stored-row
// decoding is shared with the icon and cursor reader.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "image/ieutils.h"
#include "params/iereader.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

// Turns stored rows of one bitmap layout into buffer rows: palette indices (1, 2, 4 or 8 bits),
// bit-field pixels (16 or 32 bits) or blue-green-red triplets (24 bits, 32 bits without masks).
// The output format is ie1g (1 bit only: the row copied, inverted when asked), ie8p (indices,
// up to 8 bits) or ie24RGB.
class BmpRowDecoder {
public:
    // table: the colour table (256 entries; indices beyond the file's table read its zeros).
    // masks: red, green, blue, alpha bit fields for 16 and 32 bits, or null for the plain
    // layouts (5-5-5 for 16 bits, blue-green-red-alpha bytes for 32 bits).
    BmpRowDecoder(int32_t bits, int32_t width, PixelFormatCode output, const BgrColor* table,
                  const uint32_t* masks = nullptr, bool invert1 = false);
    // Decodes one stored row (StoredRowLength bytes) into dst; with alpha not null, 16- and 32-bit
    // rows also give each pixel's alpha byte (255 where the layout has none).
    void Decode(const uint8_t* src, uint8_t* dst, uint8_t* alpha = nullptr) const;
    // Whether the layout carries alpha (32 bits, or a non-zero alpha bit field).
    bool HasAlpha() const { return hasAlpha_; }
    int64_t StoredRowLength() const { return (int64_t{width_} * bits_ + 31) / 32 * 4; }

private:
    int32_t bits_, width_;
    PixelFormatCode output_;
    const BgrColor* table_;
    uint32_t masks_[4] = {0, 0, 0, 0};
    bool plainMasks_, invert1_, hasAlpha_;
    std::array<uint32_t, 256> packed_{};  // 8-bit tables as blue, green, red, 0 in memory order
};

// Reads a bitmap from the stream's position into the buffer and fills the parameter set.
// availableSize: bytes of the bitmap in the stream (0 or less: unknown, the file header's size
// is used). skipAlpha false: 32-bit (and alpha bit-field) pixels give a transparency mask in
// mask (ie8g, 255 = opaque), unless every alpha value is 0 or every one is 255. headerless (or
// BmpNoFileHeader): the stream starts with the info header. Bad data sets the cancel flag with
// a reason; rows decoded before it are kept and the rest is white (index 0 for RLE data and
// ie8p buffers).
void ReadBmp(TStream& stream, TIEBitmap& bitmap, int64_t availableSize, bool skipAlpha,
             std::unique_ptr<TIEBitmap>& mask, bool headerless, bool paramsOnly, ProgressRecord& progress,
             TIOParamsVals& params);

// The format table's reader: ReadBmp with the loader's data size, alpha as BmpReadAlpha asks.
void ReadBmpStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   ProgressRecord& progress, ReaderExtra& extra);

// Dots per inch for a pixels-per-metre value, rounded to nearest (ties to even); values that give
// less than 1 give DefaultDpi.
int32_t DpiFromPixelsPerMetre(int64_t value);

}  // namespace quirelle
