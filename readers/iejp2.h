// JPEG 2000 reader over OpenJPEG (loaded on first use): JP2 files and raw J2K code streams.
#pragma once

#include <cstdint>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

class RuntimeLibrary;

// The image of the JP2 file (or J2K code stream) at the stream's position: gray, RGB, sYCC (turned
// into RGB as OpenJPEG's own decoder does), CMYK, each with alpha, of 1 to 16 bits per sample,
// subsampled components upsampled. Fills the sizes, ChannelBits (the deepest component),
// ChannelCount and the ICC profile. The buffer gets ie24RGB with an alpha plane when there is
// alpha; with NativePixelFormat, gray gives ie8g (or ie16gray beyond 8 bits) and deep RGB without
// alpha ieRGB48. Bad or truncated data, an image larger than the data could hold and a missing
// OpenJPEG set the cancel flag with a reason.
void ReadJpeg2000(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress);

RuntimeLibrary& OpenJpegLibrary();

}  // namespace quirelle
