// Camera RAW reader over LibRaw (loaded on first use): DNG and the makers' raw files LibRaw reads
// (Canon CR2, CR3 and CRW, Nikon NEF, Sony ARW, Olympus ORF, Panasonic RW2, Fujifilm RAF, Pentax
// PEF and others).
#pragma once

#include <cstdint>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

class RuntimeLibrary;

// The raw image at the stream's position, developed with LibRaw's defaults and the camera's white
// balance (sRGB, 8 bits per sample), turned as the camera recorded it. Fills the sizes (as
// shown), ChannelBits 8, ChannelCount 3, the Exif make, model, date and exposure fields. The
// buffer gets ie24RGB. Files LibRaw cannot read, damaged or truncated data, an image larger than
// the data could hold and a missing LibRaw set the cancel flag with a reason.
void ReadCameraRaw(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress);

RuntimeLibrary& LibRawLibrary();

}  // namespace quirelle
