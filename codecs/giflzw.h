// LZW coding in the GIF flavour: codes packed least significant bit first into data sub-blocks
// (a length byte, then up to 255 bytes, ended by a zero length), a minimum code size from 1 to 11 (2 to 8 in the
// format's description; the others are read as giflib and the browsers read them),
// Clear = 2^size, end of information (EOI) = Clear + 1, code widths from size + 1 up to 12 bits,
// the width growing when the next free code passes the largest code of the current width (no
// early change). Once all 4096 codes are in use the decoder goes on with the full table until a
// Clear comes (a "deferred clear", which GIF89a allows).
//
// GifLzwDecode and GifLzwEncode have the signatures of the parameter set's GIF LZW hooks
// (GifLzwDecodeHook, GifLzwEncodeHook in params/ioparams.h); the engine installs them as the
// program-wide defaults.
#pragma once

#include <cstdint>

namespace quirelle {

class TStream;

// How one image's decoding ended.
struct GifLzwOutcome {
    enum Ending : uint8_t {
        EndCode,          // the end-of-information code was read
        DataEnded,        // the code data ran out before EOI
        SetBack,          // bad data; the stream was set back to where it started
    };
    Ending ending = SetBack;
    // The sub-block chain ended at the end of the stream instead of a zero-length block.
    bool chainCut = false;
    // Pixels written into the output (those past the last row are not counted).
    int64_t pixels = 0;
    // The reason for SetBack, for messages ("the LZW minimum code size is outside 1 to 11").
    const char* reason = "";
};

// Decodes one image from the stream, positioned at its minimum-code-size byte, into output
// (width x height bytes, one palette index per pixel, top row first; with interlaced set rows
// arrive in the GIF pass order 0, 8, 16 ...; 4, 12 ...; 2, 6 ...; 1, 3, 5 ... and are placed
// where they belong). Pixels past the last row are dropped; pixels not decoded keep what output
// held. Leaves the stream after the image's terminator block; on a minimum code size outside 1 to
// 11, a code above the next free code, or a Clear followed at once by EOI while data is left, it
// sets the stream back to where it started.
GifLzwOutcome GifLzwDecodeImage(TStream& stream, int32_t height, int32_t width, uint8_t* output, bool interlaced);

// GifLzwDecodeImage with the decoder hook's signature (the outcome is dropped).
void GifLzwDecode(TStream& stream, int32_t height, int32_t width, uint8_t* output, bool interlaced);

// Encodes width x height palette indexes of bitsPerPixel bits (rows top first; taken in the GIF
// pass order when interlaced): writes the minimum-code-size byte (bitsPerPixel, at least 2), the
// data in sub-blocks of at most 254 bytes, and the zero-length terminator. Indexes must be below
// 2^bitsPerPixel (higher bits are dropped). Stream failures raise through here.
void GifLzwEncode(TStream& stream, int32_t height, int32_t width, int32_t bitsPerPixel, const uint8_t* pixels,
                  bool interlaced);

}  // namespace quirelle
