// The shapes of image readers, writers and format probes, as the format table and the registry
// hold them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quirelle {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct ProgressRecord;

// Reads an image (or, with paramsOnly, only its parameters) from the stream's current position.
// Bad data sets the progress record's cancel flag, with a reason (ProgressRecord::Fail), and keeps
// the rows decoded so far.
using ReaderFn = std::function<void(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                                    ProgressRecord& progress)>;
// Writes the buffer's image at the stream's position.
using WriterFn = std::function<void(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, ProgressRecord& progress)>;
// True when the stream, from its current position, holds the format with this id.
using ProbeFn = std::function<bool(TStream& stream, int32_t formatId)>;

// What a reader may hand back besides the image, and what the loader tells it.
struct ReaderExtra {
    // Bytes of image data available from the stream position (the engine header's length for
    // headed streams; otherwise the rest of the stream).
    int64_t DataSize = 0;
    // A transparency mask the reader made: ie1g (1 = opaque) or ie8g (255 = opaque), of the
    // image's size. Where the format's loading rules say so, the loader copies it into the
    // buffer's alpha plane.
    std::unique_ptr<TIEBitmap> Mask;
};

// The same as ReaderFn, for readers that need the data size or deliver a transparency mask.
using ReaderExFn = std::function<void(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                                      ProgressRecord& progress, ReaderExtra& extra)>;

}  // namespace quirelle
