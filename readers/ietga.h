// Truevision Targa images: colour-mapped, true-colour and gray, stored or run-length coded, with
// the version 2 footer and extension area.
#pragma once

#include <memory>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

// Reads the Targa image that starts at the stream's position and ends at the end of the stream.
// 1-bit images load as ie1g, all others as ie24RGB. Unless skipAlpha is set, alpha from 32-bit
// pixels, 32-bit colour maps or 16-bit gray-and-alpha pixels comes back in mask (an ie8g buffer,
// 255 = opaque); an image whose alpha is 0 everywhere is taken as opaque and gets none. An
// unsupported image type or pixel depth sets the cancel flag without allocating; data that ends
// early keeps the rows decoded, leaves the rest white and sets the cancel flag.
void ReadTga(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool skipAlpha,
             std::unique_ptr<TIEBitmap>& mask, bool paramsOnly, ProgressRecord& progress);

}  // namespace quirelle
