// Fuzzes the PCX reader and the DCX reader over the same bytes. Seeds: fuzz/corpus/pcx and the
// suites' files listed in fuzz/pcx.seeds.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "readers/pcxfilter.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::ReaderRun pcx(ReadPcxStream);
    fuzz::FuzzReader(pcx, data, size);
    if (pcx.bitmap.HasAlphaPlane()) fuzz::TouchEveryPixel(*pcx.bitmap.AlphaPlane());
    test::ReaderRun dcx(ReadDcx);
    fuzz::FuzzReader(dcx, data, size);
    return 0;
}
