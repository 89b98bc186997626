// Fuzzes the bitmap file reader (with alpha read, so the mask path runs too; the last byte
// switches NativePixelFormat). Seeds: the
// hand-made files in fuzz/corpus/bmp and the suites' files listed in fuzz/bmp.seeds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "readers/iebmp.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const bool paramsOnly : {true, false}) {
        TIEBitmap bitmap;
        TIOParamsVals params;
        params.BmpReadAlpha = true;
        params.NativePixelFormat = size > 0 && (data[size - 1] & 1);
        uint8_t cancel = 0;
        std::string reason;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        progress.FailureReason = &reason;
        ReaderExtra extra;
        extra.DataSize = static_cast<int64_t>(size);
        MemoryReadStream stream(data, static_cast<int64_t>(size));
        ReadBmpStream(stream, bitmap, params, paramsOnly, progress, extra);
        if (paramsOnly && (!bitmap.IsEmpty() || extra.Mask)) std::abort();
        // Headers of up to 16 M pixels over a few bytes load as truncated images by design; the
        // instrumented run spends its time on such sizes without reaching new code, so the full
        // read is left to images of up to 1 M pixels.
        if (paramsOnly && int64_t{params.PixelWidth} * params.PixelHeight > (int64_t{1} << 20)) return 0;
        fuzz::TouchEveryPixel(bitmap);
        if (extra.Mask) fuzz::TouchEveryPixel(*extra.Mask);
        if (cancel && reason.empty()) std::abort();
    }
    return 0;
}
