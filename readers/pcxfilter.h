// PC Paintbrush images (PCX) and multi-page DCX files (a table of page offsets followed by PCX
// images).
#pragma once

#include <cstdint>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

// Reads one PCX image that starts at the stream's position and occupies byteCount bytes (bounded
// by what the stream holds): 1, 2, 4 or 8 bits per pixel in 1 to 4 planes, stored or run-length
// coded. One plane of 1 bit loads as ie1g; everything else as ie24RGB (8 bits in 4 planes also
// give the alpha plane). A bad header sets the cancel flag without allocating; data that ends
// early keeps the rows decoded, leaves the rest white and sets the cancel flag.
void ReadPcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress,
             int64_t byteCount);

// ReadPcx over the rest of the stream.
void ReadPcxStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   ProgressRecord& progress);

// Reads page params.DcxPageIndex (clamped to the pages there are, and stored back with
// SelectFrame) of a DCX file; the page count goes into the image-count fields (DcxImageCount).
void ReadDcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress);

}  // namespace quirelle
