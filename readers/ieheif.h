// HEIF (HEIC, with HEVC data) and AVIF (with AV1 data) reader over libheif (loaded on first use).
#pragma once

#include <cstdint>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

class RuntimeLibrary;

// Image MediaFrameIndex of the HEIF or AVIF file at the stream's position: 0 is the primary image,
// the others follow in the file's order of its top-level images (a collection's pictures). The
// image is turned and mirrored as the file says (libheif applies its transformations), with its
// alpha as the buffer's alpha plane. Fills the sizes (as shown), ChannelBits (the luma bits),
// ChannelCount, the image count (the top-level images), the Exif fields (orientation 1: the pixels
// are turned already) and the ICC profile. The buffer gets
// ie24RGB. Bad or truncated data, an image larger than the data could hold and a missing libheif
// set the cancel flag with a reason.
void ReadHeif(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress);

// An ISO base media file whose "ftyp" box names a HEIF brand (heic, heix, hevc, hevx, heim, heis,
// mif1, msf1) and no AVIF one.
bool IsHeifStream(TStream& stream);
// The same with an AVIF brand (avif, avis).
bool IsAvifStream(TStream& stream);

RuntimeLibrary& HeifLibrary();

}  // namespace quirelle
