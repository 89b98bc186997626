// Fuzzes the GIF loader (frame walk, frame decoding and composition). Byte 0 of the input picks
// the frame to load (0..3); the rest is the file. Seeds: fuzz/corpus/gif and the suites' files
// listed in fuzz/gif.seeds (there byte 0 is the file's own first byte, 'G', which selects frame 3).
#include <cstdint>

#include "codecs/giflzw.h"
#include "fuzz/fuzzsupport.h"
#include "readers/giffilter.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The engine installs the default LZW hooks at start-up; the fuzzer runs the reader alone.
    DefGifLzwDecoder = GifLzwDecode;
    test::ReaderRun run(LoadGif);
    fuzz::FuzzReader(run, data, size);
    if (size > 1) {
        test::ReaderRun frame(LoadGif);
        frame.params.SelectFrame(data[0] & 3);
        frame.ReadBytes(data + 1, size - 1);
        fuzz::TouchEveryPixel(frame.bitmap);
        if (frame.bitmap.HasAlphaPlane()) fuzz::TouchEveryPixel(*frame.bitmap.AlphaPlane());
    }
    return 0;
}
