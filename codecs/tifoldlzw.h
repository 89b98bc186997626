// The LZW flavour of early TIFF writers (before TIFF 6.0 settled the coding): codes packed least
// significant bit first, and the code width growing only when the next free code needs it (no
// "early change"). Such data starts with a Clear code whose low bits come first, 00 01 ...,
// where the TIFF 6.0 flavour starts 80 ...
#pragma once

#include <cstdint>

namespace quirelle {

// True when a strip starts like old-style LZW data.
inline bool LooksLikeOldLzw(const uint8_t* data, int64_t length) { return length >= 2 && data[0] == 0 && (data[1] & 1); }

// Decodes data[0 .. length) into out[0 .. outSize). Returns the bytes produced (fewer than outSize
// when the data ends or meets the end-of-information code first), or -1 when the data is damaged
// (a code that is not yet defined, or a first code that is no byte).
int64_t DecodeOldLzw(const uint8_t* data, int64_t length, uint8_t* out, int64_t outSize);

}  // namespace quirelle
