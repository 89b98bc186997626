// Windows icon (ICO) and cursor (CUR) files: the directory, then one entry's device-independent
// bitmap (colour rows followed by the 1-bit AND mask) or embedded PNG. The bitmap rows are
// decoded by the BMP reader's row decoder, PNG entries by the PNG reader. The AND mask and 32-bit
// alpha come back as a transparency mask (ie8g, 255 = opaque) that the loader turns into the
// alpha plane.
#pragma once

#include <memory>

#include "image/ieutils.h"
#include "params/iereader.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

// Reads entry IcoFrameIndex of an icon file (or, with BmpNoFileHeader, the single bitmap that
// starts at the stream's position; a stream that starts with "BM" is read as a bitmap file).
// Fills IcoSizes and IcoDepths from the directory. With noMask no mask is made; otherwise mask
// receives one unless every pixel is opaque. Bad data, and an entry index the file does not
// have, set the cancel flag with a reason.
void ReadIco(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool noMask, std::unique_ptr<TIEBitmap>& mask,
             ProgressRecord& progress, bool paramsOnly);

// Reads entry CurFrameIndex of a cursor file (with BmpNoFileHeader: a hot spot, then a single
// bitmap) and stores its hot spot in CurHotspotX and CurHotspotY. Transparent pixels of colour
// results take CurBackgroundColor; with noMask false the mask is always returned.
void ReadCur(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool noMask, std::unique_ptr<TIEBitmap>& mask,
             ProgressRecord& progress, bool paramsOnly);

// The format table's readers: the mask is wanted.
void ReadIcoStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   ProgressRecord& progress, ReaderExtra& extra);
void ReadCurStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   ProgressRecord& progress, ReaderExtra& extra);

}  // namespace quirelle
