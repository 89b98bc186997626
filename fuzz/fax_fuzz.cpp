// Fuzzes the CCITT fax decoder alone. Byte 0 picks the coding (bits 0-1: Modified Huffman, G3 1-D,
// G3 2-D, G4), the fill order (bit 2) and the EOL-fill switch (bit 3); bytes 1 and 2 the width
// (1..8192); the rest is the strip, decoded row by row (at most 1024 rows, 256 Kpx). Every decoded
// row is then coded with our G4 encoder and decoded again, which must give the same rows.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/tifccitt.h"
#include "platform/iestreams.h"

using namespace quirelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int coding = data[0] & 3;
    const int32_t fillOrder = (data[0] & 4) ? 2 : 1;
    const bool eolFill = (data[0] & 8) != 0;
    const int32_t width = 1 + (data[1] | (data[2] << 8)) % 8192;
    const std::vector<uint8_t> strip(data + 3, data + size);  // exactly the strip: no slack to read
    static const uint8_t nothing = 0;
    const uint8_t* bits = strip.empty() ? &nothing : strip.data();
    const int64_t length = static_cast<int64_t>(strip.size());
    const size_t rowBytes = static_cast<size_t>((width + 7) / 8);

    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t> reference(rowBytes, 0xFF), row(rowBytes);
    CcittChanges changes;
    int64_t position = 0;
    const int maxRows = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(1024, (int64_t{1} << 18) / width)));
    for (int y = 0; y < maxRows; ++y) {
        const int64_t before = position;
        bool damaged = false;
        switch (coding) {
            case 0: {
                const int64_t at = std::min(position, length);
                position += CcittDecodeRowMH(row.data(), bits + at, length - at, fillOrder, width, &damaged);
                break;
            }
            case 1: position = CcittDecodeRow1D(row.data(), bits, length, fillOrder, position, width, &damaged); break;
            default:
                position = CcittDecodeRow2D(row.data(), bits, length, coding == 2 || eolFill, fillOrder, position,
                                            reference.data(), width, &damaged, &changes);
                break;
        }
        if (position < before) std::abort();  // rows never move backwards
        rows.push_back(row);
        if (coding >= 2 && reference != row) std::abort();
        if (position >= length * 8 + 8) break;
    }

    // Our G4 coding of the decoded rows reads back to them (1 = white in the decoded rows, 1 =
    // black for the encoder).
    TMemoryStream coded;
    CcittEncoderState state;
    std::vector<uint8_t> input(static_cast<size_t>(CcittRowBytes(width)));
    for (const std::vector<uint8_t>& r : rows) {
        for (size_t i = 0; i < rowBytes; ++i) input[i] = static_cast<uint8_t>(~r[i]);
        CcittEncodeRowG4(input.data(), width, coded, 1, nullptr, state);
    }
    CcittEncodeRowG4(nullptr, width, coded, 1, nullptr, state);
    std::vector<uint8_t> again(rowBytes), ref2(rowBytes, 0xFF);
    position = 0;
    for (const std::vector<uint8_t>& r : rows) {
        position = CcittDecodeRow2D(again.data(), coded.Memory(), coded.Size(), false, 1, position, ref2.data(), width);
        for (size_t i = 0; i < rowBytes; ++i) {
            const uint8_t mask = (i + 1 == rowBytes && width % 8) ? static_cast<uint8_t>(0xFF00 >> (width % 8)) : 0xFF;
            if ((again[i] ^ r[i]) & mask) std::abort();
        }
    }
    return 0;
}
