// Portable Network Graphics (PNG) over libpng: every colour type and bit depth, interlaced or
// not. Images load as ie24RGB (blue, green, red) with alpha and transparency chunks in the alpha
// plane, 1-bit gray as ie1g, and with NativePixelFormat 8- and 16-bit gray and 8-bit palette
// images keep their samples (ie8g, ie16gray, ie8p). Text chunks, bKGD, pHYs and PLTE go into the
// parameter set.
#pragma once

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

// Reads a PNG image from the stream's position. libpng's errors (a bad signature, CRC or data
// errors, a truncated file) set the progress record's cancel flag with libpng's message as the
// reason; the rows read before keep their pixels and the rest is white. With paramsOnly only
// the parameter set is filled.
void ReadPng(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress);

}  // namespace quirelle
