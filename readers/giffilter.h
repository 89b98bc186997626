// GIF87a and GIF89a images: the frame reader that walks a GIF stream's blocks, counts its frames
// and decodes one of them, and the loader that composes the frames of an animation on a canvas
// of the logical screen.
#pragma once

#include <cstdint>
#include <memory>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

// Reads the GIF stream from its position, counting its frames into frameCount (and the
// parameter set's image counts), and decodes the frame params.GifFrameIndex at the frame's own
// size: ie1g when its colour table is exactly black then white, ie8p with NativePixelFormat,
// ie24RGB otherwise. Unless noMask is set, a frame with transparent pixels gets mask (an ie8g
// buffer, 0 where transparent, 255 elsewhere); a frame without any has none. With paramsOnly the
// frame's data is skipped and bitmap is left alone; so it is when the file has no such frame.
// LZW data is decoded by params.GifLzwDecoder, or the program-wide default when that is empty.
// Bad data sets the cancel flag with a reason; a frame whose data is cut keeps the pixels decoded.
void ReadGif(TStream& stream, TIEBitmap& bitmap, int32_t& frameCount, bool noMask, std::unique_ptr<TIEBitmap>& mask,
             bool paramsOnly, ProgressRecord& progress, TIOParamsVals& params);

// The GIF loader. A single-frame file gives its frame as decoded (its own size and offsets, its
// transparency as the alpha plane). A multi-frame file gives frame params.GifFrameIndex (or the
// last frame, when the index is beyond it) composed over the frames before it on the logical
// screen, honouring each frame's disposal, with an alpha plane that is 0 where no frame covered
// the screen. The frame count goes into the image-count fields (GifImageCount). With paramsOnly
// only the parameters of the selected frame and the frame count are read.
void LoadGif(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress);

}  // namespace quirelle
