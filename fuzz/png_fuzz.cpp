// Fuzzes the PNG reader (libpng glue). Seeds: PngSuite files in fuzz/corpus/png and the suites'
// files listed in fuzz/png.seeds.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "readers/iepng.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Headers of up to 16 M pixels over a little data load as truncated images by design; the
    // instrumented run spends its time on such sizes without reaching new code, so the full read
    // is left to images of up to 1 M pixels.
    test::ReaderRun probe(ReadPng);
    probe.ReadBytes(data, size, true);
    if (!probe.bitmap.IsEmpty()) std::abort();
    if (int64_t{probe.params.PixelWidth} * probe.params.PixelHeight > (int64_t{1} << 20)) return 0;
    for (const bool native : {false, true}) {
        test::ReaderRun run(ReadPng);
        run.params.NativePixelFormat = native;
        fuzz::FuzzReader(run, data, size);
        if (run.bitmap.HasAlphaPlane()) fuzz::TouchEveryPixel(*run.bitmap.AlphaPlane());
    }
    return 0;
}
