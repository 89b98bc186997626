// Fuzzes the Targa reader, with its alpha mask. Seeds: fuzz/corpus/tga and the suites' files listed
// in fuzz/tga.seeds.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzzsupport.h"
#include "readers/ietga.h"

using namespace quirelle;

namespace {

std::unique_ptr<TIEBitmap> gMask;

void ReadTgaKeepingMask(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                        ProgressRecord& progress) {
    ReadTga(stream, bitmap, params, false, gMask, paramsOnly, progress);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::ReaderRun run(ReadTgaKeepingMask);
    fuzz::FuzzReader(run, data, size);
    if (gMask) {
        if (gMask->Width() != run.bitmap.Width() || gMask->Height() != run.bitmap.Height()) std::abort();
        fuzz::TouchEveryPixel(*gMask);
        gMask.reset();
    }
    return 0;
}
