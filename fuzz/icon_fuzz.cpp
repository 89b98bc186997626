// Fuzzes the icon and cursor reader (directory, bitmap and PNG entries, AND masks). The first
// byte's low bits choose icon or cursor, the entry index and NativePixelFormat; the rest is the
// file. Seeds: the hand-made files in fuzz/corpus/icon and the suites' files listed in
// fuzz/icon.seeds (their first byte, 0, reads entry 0 as an icon).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "readers/ieicon.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const bool cursor = control & 1, native = control & 2;
    const int32_t index = (control >> 2) & 3;
    for (const bool paramsOnly : {true, false}) {
        TIEBitmap bitmap;
        TIOParamsVals params;
        params.NativePixelFormat = native;
        params.IcoFrameIndex = params.CurFrameIndex = index;
        uint8_t cancel = 0;
        std::string reason;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        progress.FailureReason = &reason;
        ReaderExtra extra;
        MemoryReadStream stream(data, static_cast<int64_t>(size));
        // The whole input is the file for seeds that start with 0 (a directory's reserved word).
        if (control != 0) stream.Seek(1, soBeginning);
        if (cursor)
            ReadCurStream(stream, bitmap, params, paramsOnly, progress, extra);
        else
            ReadIcoStream(stream, bitmap, params, paramsOnly, progress, extra);
        if (paramsOnly && (!bitmap.IsEmpty() || extra.Mask)) std::abort();
        if (paramsOnly && int64_t{params.PixelWidth} * params.PixelHeight > (int64_t{1} << 20)) return 0;
        fuzz::TouchEveryPixel(bitmap);
        if (bitmap.HasAlphaPlane()) fuzz::TouchEveryPixel(*bitmap.AlphaPlane());
        if (extra.Mask) fuzz::TouchEveryPixel(*extra.Mask);
        if (cancel && reason.empty()) std::abort();
    }
    return 0;
}
