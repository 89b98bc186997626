// Fuzzes the JPEG 2000 reader (OpenJPEG glue): JP2 files and J2K code streams. Seeds: files made with the library's own
// tools, in fuzz/corpus/jpeg2000. The library is loaded as the program loads it; a machine without it runs nothing.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "readers/iejp2.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzFrames(ReadJpeg2000, data, size);
    return 0;
}
