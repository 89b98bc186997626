// Fuzzes the HEIF and AVIF reader (libheif glue): the primary image and the other images of a collection. Seeds: files
// made with the library's own tools, in fuzz/corpus/heif. The library is loaded as the program loads it; a machine
// without it runs nothing.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "readers/ieheif.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzFrames(ReadHeif, data, size);
    return 0;
}
