// Fuzz target for the GIF LZW codec. Byte 0 picks the interlace flag (bit 0) and the encoder's
// bits per pixel (bits 1-3), bytes 1 and 2 the image width (1..256); the rest is the image data
// that the decoder reads (minimum code size byte, then sub-blocks). Every output byte is read. The
// decoded indexes then go through the encoder and back through the decoder, which must return
// them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/giflzw.h"
#include "platform/iestreams.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool interlaced = data[0] & 1;
    const int32_t bits = 1 + ((data[0] >> 1) & 7);
    const int32_t width = 1 + data[1];
    const int32_t height = 1 + data[2] % 64;
    const std::vector<uint8_t> input(data + 3, data + size);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 0);
    MemoryReadStream stream(input.data(), static_cast<int64_t>(input.size()));
    const GifLzwOutcome outcome = GifLzwDecodeImage(stream, height, width, pixels.data(), interlaced);
    if (outcome.ending == GifLzwOutcome::SetBack && stream.Position() != 0) std::abort();
    if (outcome.pixels > static_cast<int64_t>(pixels.size())) std::abort();

    // Round trip: the indexes cut to the encoder's bits.
    for (uint8_t& p : pixels) p = static_cast<uint8_t>(p & ((1 << bits) - 1));
    TMemoryStream encoded;
    GifLzwEncode(encoded, height, width, bits, pixels.data(), interlaced);
    std::vector<uint8_t> back(pixels.size(), 0xEE);
    MemoryReadStream again(encoded.Memory(), encoded.Size());
    const GifLzwOutcome second = GifLzwDecodeImage(again, height, width, back.data(), interlaced);
    if (second.ending != GifLzwOutcome::EndCode || again.Position() != encoded.Size() || back != pixels) std::abort();
    return 0;
}
