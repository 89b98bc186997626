// Fuzzes the camera raw reader (LibRaw glue). Seeds: files made with the library's own tools, in fuzz/corpus/raw.
// The library is loaded as the program loads it; a machine without it runs nothing.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "readers/ieraw.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzFrames(ReadCameraRaw, data, size);
    return 0;
}
