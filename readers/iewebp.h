// WebP reader over libwebp (loaded on first use): lossy and lossless images, with alpha; an
// animation gives the frame MediaFrameIndex as it is shown (every frame composed on the canvas).
#pragma once

#include <cstdint>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

class RuntimeLibrary;

// The image (or frame MediaFrameIndex of an animation) of the WebP file at the stream's position.
// Fills the sizes, ChannelBits 8, ChannelCount 3 or 4, and the image count (the animation's
// frames, else 1). The buffer gets ie24RGB, with an alpha plane when the file has alpha. Bad or
// truncated data, an image larger than the data could hold, and a missing libwebp set the cancel
// flag with a reason.
void ReadWebp(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress);

// "RIFF", a size, "WEBP" and a first chunk libwebp knows (VP8, VP8L or VP8X).
bool IsWebpStream(TStream& stream);

// libwebp, with libwebpdemux for animations.
RuntimeLibrary& WebpLibrary();

}  // namespace quirelle
