// Fuzzes the wireless bitmap reader. Seeds: the hand-made files in fuzz/corpus/wbmp and the
// suites' files listed in fuzz/wbmp.seeds.
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "readers/iewbmp.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::ReaderRun run(ReadWbmp);
    fuzz::FuzzReader(run, data, size);
    return 0;
}
