// The image codings of the two document writers, by name: the values of the parameter set's
// PdfImageCoding and PsImageCoding (one byte each, as documents and callers store them).
#pragma once

#include <cstdint>

namespace quirelle {

// PdfImageCoding. Values above Flate name no coding: such pages are written uncompressed.
enum class PdfCoding : uint8_t {
    None = 0,
    RunLength = 1,
    CcittG4 = 2,
    CcittG3 = 3,  // two-dimensional
    Jpeg = 4,     // colour pages; 1-bit pages get CcittG3
    Lzw = 5,
    Flate = 6,  // zlib, with PNG predictors on colour rows
};

// PsImageCoding. 1-bit pages take RunLength, CcittG4 or CcittG3 (Jpeg gives CcittG3); colour
// pages take Jpeg or RunLength (every other value).
enum class PsCoding : uint8_t {
    RunLength = 0,
    CcittG4 = 1,
    CcittG3 = 2,  // two-dimensional
    Jpeg = 3,
};

// The byte a coding is stored as.
constexpr uint8_t CodingCode(PdfCoding coding) { return static_cast<uint8_t>(coding); }
constexpr uint8_t CodingCode(PsCoding coding) { return static_cast<uint8_t>(coding); }

// The PDF coding a stored value names: None for values above Flate.
constexpr PdfCoding PdfCodingOf(uint8_t code) {
    return code <= CodingCode(PdfCoding::Flate) ? static_cast<PdfCoding>(code) : PdfCoding::None;
}

}  // namespace quirelle
