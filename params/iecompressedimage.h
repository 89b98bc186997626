// Compressed image data that a document carries unchanged: a JPEG file's data, a TIFF page's
// CCITT fax data, a PNG file's zlib data. The document writers take it as it is; the analysis
// that decides whether an input can pass through is in io/iepassthrough.h.
#pragma once

#include <cstdint>
#include <vector>

namespace quirelle {

struct CompressedImage {
    enum class Kind : uint8_t {
        Jpeg,      // a whole JPEG file (baseline or progressive), for DCTDecode
        Ccitt,     // CCITT fax data, for CCITTFaxDecode with CcittK
        PngFlate,  // the zlib stream of a PNG file's IDAT chunks, rows with PNG filter bytes
    };
    Kind Type = Kind::Jpeg;
    int32_t Width = 0;
    int32_t Height = 0;
    // Colour components per pixel: 1 (gray, or palette indexes when Palette is set), 3 (RGB) or
    // 4 (CMYK, JPEG only).
    int32_t Components = 3;
    int32_t BitsPerComponent = 8;
    // Dots per inch as the data's own header gives them (JFIF density, PNG pHYs, TIFF
    // resolution); 0 when it gives none.
    int32_t ResolutionX = 0;
    int32_t ResolutionY = 0;
    // JPEG: CMYK data stored inverted, as Adobe applications write it (Decode 1 0 ... in the
    // document). Every four-component JPEG is taken so, marked or not, as the decoders take it.
    bool InvertedCmyk = false;
    // PNG palette images: red, green, blue per entry.
    std::vector<uint8_t> Palette;
    // CCITT: the K parameter (-1 Group 4, 0 Group 3 one-dimensional, 1 Group 3 two-dimensional),
    // and whether black is stored as 1 (false: the fax convention, 0 is black once decoded).
    int32_t CcittK = -1;
    bool CcittBlackIs1 = false;
    bool CcittByteAlign = false;  // every coded row starts on a byte boundary (Group 3 fill bits)
    std::vector<uint8_t> Data;
    // Where Data lies in the input as one piece (-1 when it was gathered from several places), so
    // that a writer may copy it from the input file itself instead of holding it.
    int64_t DataOffset = -1;
};

}  // namespace quirelle
