// What the readers that decode through a library (libheif, libwebp, OpenJPEG, LibRaw) share. The
// libraries are loaded with dlopen on first use (platform/ieruntimelibrary.h): every other format
// reads on a machine that lacks one of them; the formats of a missing library fail their loads
// with the reason, and the format table lists them as unreadable once the library is known to be
// missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ieruntimelibrary.h"

namespace quirelle {

class TStream;

// What a reader says when its library is missing: "HEIF files cannot be read here: libheif.so.1
// cannot be loaded (...)".
std::string MissingLibraryText(const char* formatName, const RuntimeLibrary& library);

// The bytes from the stream's position to its end (the stream is left at its end); empty when
// there are more than maxBytes.
std::vector<uint8_t> ReadStreamRest(TStream& stream, int64_t maxBytes = int64_t{1} << 32);

// True when a reader may allocate width x height pixels for an image whose compressed data is
// availableBytes long, given that no file of the format describes more than pixelsPerByte pixels
// per byte of data: images up to the truncated-file allowance always, larger ones only when the
// data could hold them. Checked before the library allocates anything for the image.
bool CompressedBodyAllowed(int64_t width, int64_t height, int64_t availableBytes, int64_t pixelsPerByte);

}  // namespace quirelle
