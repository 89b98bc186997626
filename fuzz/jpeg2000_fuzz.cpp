// Fuzzes the JPEG 2000 reader (OpenJPEG glue): JP2 files and J2K code streams. Seeds: files made with the library's own tools, in fuzz/corpus/jpeg2000.
// The library is loaded as the program loads it; a machine without it runs nothing.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "readers/iejp2.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Frame 0 natively and in colour; the last byte picks one more frame (animations,
    // collections).
    const int32_t extra = size > 0 ? data[size - 1] & 3 : 0;
    for (const int32_t frame : {0, extra}) {
        for (const bool native : {false, true}) {
            test::ReaderRun run(ReadJpeg2000);
            run.params.SelectFrame(frame);
            run.params.NativePixelFormat = native;
            fuzz::FuzzReader(run, data, size);
            if (run.bitmap.HasAlphaPlane()) fuzz::TouchEveryPixel(*run.bitmap.AlphaPlane());
        }
        if (extra == 0) break;
    }
    return 0;
}
