// Shared pieces of the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "image/ieutils.h"
#include "tests/support/readerrun.h"

namespace quirelle::fuzz {

// Reads every byte of the image's rows (the part the pixels use), so that the sanitizers see
// any byte a reader or conversion left out; a row that cannot be reached aborts the run.
inline void TouchEveryPixel(TIEBitmap& bitmap) {
    if (bitmap.IsEmpty()) return;
    const auto used = static_cast<size_t>((int64_t{bitmap.Width()} * bitmap.BitsPerPixel() + 7) / 8);
    uint8_t sum = 0;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.RowAddress(y);
        if (!row) std::abort();
        for (size_t i = 0; i < used; ++i) sum = static_cast<uint8_t>(sum + row[i]);
    }
    volatile uint8_t sink = sum;
    (void)sink;
}

// Reads the data with params-only set; a reader that touches the buffer anyway aborts the run.
inline void CheckParamsOnly(test::ReaderRun::Reader reader, const uint8_t* data, size_t size) {
    test::ReaderRun run(reader);
    run.ReadBytes(data, size, true);
    if (!run.bitmap.IsEmpty()) std::abort();
}

// The whole check of a reader: a params-only read, then a full read whose every pixel is touched.
// A reader that sets the cancel flag must say why. The full run is left in run.
inline void FuzzReader(test::ReaderRun& run, const uint8_t* data, size_t size) {
    CheckParamsOnly(run.reader, data, size);
    run.ReadBytes(data, size);
    TouchEveryPixel(run.bitmap);
    if (run.cancel && run.reason.empty()) std::abort();
}

// The check of a reader of a format with several images (animations, collections): frame 0 as
// stored and in colour, and a frame the last byte picks, with every alpha pixel touched too.
inline void FuzzFrames(test::ReaderRun::Reader reader, const uint8_t* data, size_t size) {
    const int32_t extra = size > 0 ? data[size - 1] & 3 : 0;
    for (const int32_t frame : {0, extra}) {
        for (const bool native : {false, true}) {
            test::ReaderRun run(reader);
            run.params.SelectFrame(frame);
            run.params.NativePixelFormat = native;
            FuzzReader(run, data, size);
            if (run.bitmap.HasAlphaPlane()) TouchEveryPixel(*run.bitmap.AlphaPlane());
        }
        if (extra == 0) break;
    }
}

}  // namespace quirelle::fuzz
