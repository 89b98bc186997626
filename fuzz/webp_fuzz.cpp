// Fuzzes the WebP reader (libwebp glue): still images, alpha and animation frames. Seeds: files made with the library's
// own tools, in fuzz/corpus/webp. The library is loaded as the program loads it; a machine without it runs nothing.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "readers/iewebp.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzFrames(ReadWebp, data, size);
    return 0;
}
