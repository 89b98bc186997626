// CCITT fax coding (ITU-T T.4 and T.6) of bilevel rows.
//
// Rows are packed 1 bit per pixel, most significant bit first (bit 7 of byte 0 is pixel 0), as the
// ie1g pixel format stores them; a row buffer holds at least ((width + 31) / 32) x 4 bytes and bits
// beyond the width are ignored. A 0 bit is coded as a T.4 white pixel and a 1 bit as a T.4 black
// pixel, so a decoder told BlackIs1 returns the bits it was given.
//
// The encoders are called once per row from top to bottom with the same width and state, then once
// with no row to end the data. Rows are packed back to back (never byte-aligned) and the output of
// all calls is one bit string; nothing is left pending after the ending call.
//   CcittEncodeRowG3: T.4 two-dimensional coding, K = 1 in PDF/PostScript terms: an EOL and a tag
//     bit before every row, the first row one-dimensional (tag 1), every later row two-dimensional
//     against the row above (tag 0); the ending call writes one more EOL.
//   CcittEncodeRowG4: T.6 coding, K = -1: every row two-dimensional against the row above (an
//     all-white row before the first); the ending call writes the end-of-facsimile-block (two
//     EOLs).
// Neither emits uncompressed-mode codes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/ccittcodes.h"

namespace quirelle {

class TStream;

// Coder state owned by the caller and passed to every call of one image; starts empty.
struct CcittEncoderState {
    // A copy of the previous row, ((width + 31) / 32) x 4 bytes; none before the first row and
    // after the ending call.
    std::optional<std::vector<uint8_t>> ReferenceLine;
    // Coded bits not yet written because they do not fill a byte (0..7), held in PendingByte's
    // high-order bits (fill order 1) or low-order bits (fill order 2).
    int32_t PendingBitCount = 0;
    uint8_t PendingByte = 0;
};

// Codes one row (row != nullptr) or ends the data (row == nullptr) into output. Fill order 1 puts
// code bits into each byte from the most significant bit down, 2 from the least significant bit
// up (any other value counts as 1). When the stream stores fewer bytes than offered, *cancelFlag
// (if given) is set to 1 and coding goes on; streams that raise on failure raise through here.
// Running out of memory raises EIEOutOfMemory.
void CcittEncodeRowG3(const uint8_t* row, int32_t width, TStream& output, int32_t fillOrder, uint8_t* cancelFlag,
                      CcittEncoderState& state);
void CcittEncodeRowG4(const uint8_t* row, int32_t width, TStream& output, int32_t fillOrder, uint8_t* cancelFlag,
                      CcittEncoderState& state);

// Bytes a row buffer of the given width holds: ((width + 31) / 32) x 4.
constexpr int32_t CcittRowBytes(int32_t width) { return width > 0 ? static_cast<int32_t>((int64_t{width} + 31) / 32 * 4) : 0; }

// ---- Decoding
//
// The decoders turn T.4 / T.6 data held in memory back into rows of the ie1g convention: 1 is
// white, 0 black, most significant bit first; a row buffer holds at least (width + 7) / 8 bytes
// and bits past the width come back as 1. Positions in the data are bit positions from the
// first byte; fill order 2 reads the bits of every byte from the least significant (any other
// value reads them from the most significant). Nothing is read outside data[0 .. length).
//
// Decoding never fails: bit patterns that match no code are skipped one bit at a time, invalid
// codes are ignored, and a row ends at an EOL or at the end of the data; what a row could not
// decode stays white. Uncompressed-mode codes (T.4 Annex) are decoded, painting the pixels they
// carry. A horizontal-mode run that meets the end of the data, an EOL or no code ends the row
// there, the rest white. The optional damaged output tells whether the row met anything of that
// kind (or runs that do not add up to the width), for callers that report damaged data.
//
// Callers that also ask for quirk hear apart what encoders commonly do and libtiff reads with a
// warning: a row ended early by an EOL, and runs past the row's end (cut there); damaged then
// means bits that are no code and data that ends inside a row. A make-up code that fills the row
// followed by an EOL is neither. Without the quirk output, quirks count as damage.

// Entries of the run tables beyond the 104 codes: an EOL (with 0 to 20 fill zeros before it:
// entries 104 and 108..127), the 9- to 11-bit invalid codes (105..107).
inline constexpr int32_t kCcittEolEntry = 104;
// Results of CcittReadRun besides the table entries: the end of the data, and no code within the
// next 32 bits.
inline constexpr int32_t kCcittEndOfData = 127;
inline constexpr int32_t kCcittNoCode = 128;

// The entry index of the run code of the colour (0 white, 1 black) at the bit position:
// 0..63 terminating codes, 64..103 make-up codes (run (index - 63) x 64), 104..127 the extra
// entries above, kCcittEndOfData when the position (or the code found there) reaches the end of
// the data, kCcittNoCode when no code starts within 32 bits.
int32_t CcittReadRun(const uint8_t* data, int64_t length, int64_t bitPosition, int32_t fillOrder, int32_t colour);

// One-dimensional row (Modified Huffman codes, EOLs allowed) from the start bit: leading EOLs are
// skipped; an EOL after the first run ends the row (the EOL is left for the next row) and so does
// the end of the data, the rest of the row white. Returns the bit position after the row.
int64_t CcittDecodeRow1D(uint8_t* row, const uint8_t* data, int64_t length, int32_t fillOrder, int64_t start,
                         int32_t width, bool* damaged = nullptr, bool* quirk = nullptr);

// The bit position of the next EOL at or after start (the first of its zeros, fill zeros included),
// or the end of the data (length x 8) when there is none. Group 3 rows each begin with an EOL:
// decoders that lose their place in damaged data find the next row this way.
int64_t CcittFindEol(const uint8_t* data, int64_t length, int32_t fillOrder, int64_t start);

// One Modified Huffman row (TIFF compression 2) from bit 0; returns the bytes it used (every row
// starts on a byte boundary).
int64_t CcittDecodeRowMH(uint8_t* row, const uint8_t* data, int64_t length, int32_t fillOrder, int32_t width,
                         bool* damaged = nullptr, bool* quirk = nullptr);

// The changing elements of the last decoded row, kept between the rows of a strip. Some encoders
// write runs of length 0, which count as changes for the row below but leave no trace in the
// pixels; a caller that keeps this list decodes their data exactly. Starts invalid (the reference
// row's pixels are used).
struct CcittChanges {
    std::vector<int32_t> Positions;
    bool Valid = false;
};

// One two-dimensional row (T.4 2-D or T.6) against the reference row, from the start bit; returns
// the bit position after the row. reference (at least (width + 7) / 8 bytes, all white before
// the first row) receives the new row as well. An EOL as the first code is followed by the T.4
// tag bit: 1 decodes the row one-dimensionally. With eolFill, any number of zero fill bits may
// come before an EOL. An EOL after the first code ends the row and is left for the next row.
int64_t CcittDecodeRow2D(uint8_t* row, const uint8_t* data, int64_t length, bool eolFill, int32_t fillOrder,
                         int64_t start, uint8_t* reference, int32_t width, bool* damaged = nullptr,
                         CcittChanges* changes = nullptr, bool* quirk = nullptr);

}  // namespace quirelle
