// Runs a reader over bytes held in memory, with a cancel flag and a failure reason, as the loader
// calls readers. The tests and the fuzz targets share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle::test {

struct ReaderRun {
    using Reader = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, bool paramsOnly, ProgressRecord&);

    explicit ReaderRun(Reader r) : reader(r) {
        progress.CancelFlag = &cancel;
        progress.FailureReason = &reason;
        progress.Warnings = &warnings;
    }
    // True when the reader did not set the cancel flag.
    bool Read(const std::string& data, bool paramsOnly = false) { return ReadBytes(data.data(), data.size(), paramsOnly); }
    bool ReadBytes(const void* data, size_t size, bool paramsOnly = false) {
        MemoryReadStream stream(data, static_cast<int64_t>(size));
        return Read(stream, paramsOnly);
    }
    bool Read(TStream& stream, bool paramsOnly = false) {
        reader(stream, bitmap, params, paramsOnly, progress);
        return cancel == 0;
    }
    BgrColor Px(int32_t x, int32_t y) { return bitmap.PixelAsBgr(x, y); }
    // Row y of a 1-bit image as '#' (black) and '.' (white).
    std::string Row(int32_t y) {
        std::string s;
        for (int32_t x = 0; x < bitmap.Width(); ++x) s += bitmap.GetPixel1(x, y) ? '.' : '#';
        return s;
    }

    Reader reader;
    TIEBitmap bitmap;
    TIOParamsVals params;
    uint8_t cancel = 0;
    std::string reason;  // why the reader set the cancel flag, when it said
    std::vector<std::string> warnings;  // what it passed over in an image it read whole
    ProgressRecord progress;
};

}  // namespace quirelle::test
