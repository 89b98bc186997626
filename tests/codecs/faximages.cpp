/*
 * Builds 1-bit fax test images and runs the row encoders over them. Rows are CcittRowBytes(width)
 * bytes long, packed most significant bit first with 1 for black. Mixed fills the bits past the
 * width with random values so tests can check that the encoders ignore them, and PackedRow returns
 * a row with those bits removed. EncodeFax feeds every row through one encoder state and then ends
 * the stream with a null row.
 */
#include "tests/codecs/faximages.h"

#include <algorithm>

#include "platform/iestreams.h"

namespace quirelle::test {

namespace {

void SetPixel(std::vector<uint8_t>& row, int32_t x, bool black) {
    // Pixel x lives in byte x >> 3 under mask 0x80 >> (x & 7); x = 10 gives byte 1, mask 0x20.
    const auto mask = static_cast<uint8_t>(0x80 >> (x & 7));
    if (black) row[static_cast<size_t>(x >> 3)] |= mask;
    else row[static_cast<size_t>(x >> 3)] &= static_cast<uint8_t>(~mask);
}

void RandomPadding(std::vector<uint8_t>& row, int32_t width, std::mt19937& rng) {
    // Covers every bit from the width to the end of the row.
    for (int32_t x = width; x < static_cast<int32_t>(row.size()) * 8; ++x) SetPixel(row, x, rng() & 1);
}

}  // namespace

FaxImage FaxImage::Uniform(int32_t width, int32_t height, bool black) {
    FaxImage image;
    image.Width = width;
    image.Rows.assign(static_cast<size_t>(height),
                      std::vector<uint8_t>(static_cast<size_t>(CcittRowBytes(width)), black ? 0xFF : 0x00));
    return image;
}

FaxImage FaxImage::Mixed(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    FaxImage image;
    image.Width = width;
    const auto rowBytes = static_cast<size_t>(CcittRowBytes(width));
    std::vector<uint8_t> previous(rowBytes, 0);
    for (int32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row(rowBytes, 0);
        // Row kinds repeat every seven rows and every random choice comes from the seeded
        // generator, so the same seed gives the same image.
        switch (y % 7) {
            case 0:  // white
                break;
            case 1:  // black
                std::fill(row.begin(), row.end(), 0xFF);
                break;
            case 2:  // random bits
                for (auto& b : row) b = static_cast<uint8_t>(rng());
                break;
            case 3:  // text-like: the row above with stroke edges moved by up to 4 pixels, plus specks
            case 4: {
                row = previous;
                // Steps of 1 to 40 pixels place segments of 1 to 6 pixels, about two thirds of
                // them black.
                for (int32_t x = 0; x < width; x += 1 + static_cast<int32_t>(rng() % 40)) {
                    const int32_t len = 1 + static_cast<int32_t>(rng() % 6);
                    const bool black = rng() % 3 != 0;
                    for (int32_t k = 0; k < len && x + k < width; ++k) SetPixel(row, x + k, black);
                }
                break;
            }
            case 5: {  // long runs
                bool black = rng() & 1;
                for (int32_t x = 0; x < width;) {
                    // Runs of 1 to 4000 pixels alternate in colour.
                    const int32_t len = 1 + static_cast<int32_t>(rng() % 4000);
                    for (int32_t k = 0; k < len && x + k < width; ++k) SetPixel(row, x + k, black);
                    x += len;
                    black = !black;
                }
                break;
            }
            default:  // the row above again
                row = previous;
                break;
        }
        RandomPadding(row, width, rng);
        // previous keeps the padding too, so rows copied from it repeat the same padding bits.
        previous = row;
        image.Rows.push_back(row);
    }
    return image;
}

std::vector<uint8_t> FaxImage::PackedRow(size_t y) const {
    std::vector<uint8_t> packed(Rows[y].begin(), Rows[y].begin() + (Width + 7) / 8);
    // 0xFF00 >> (Width % 8) has the top Width % 8 bits set in its low byte. For Width 13 it is
    // 0x7F8, which casts to 0xF8.
    if (Width % 8) packed.back() &= static_cast<uint8_t>(0xFF00 >> (Width % 8));
    return packed;
}

std::vector<uint8_t> EncodeFax(FaxKind kind, const FaxImage& image, int32_t fillOrder,
                               CcittEncoderState* finalState) {
    TMemoryStream out;
    CcittEncoderState state;
    uint8_t cancel = 0;
    const auto encode = kind == FaxKind::G3 ? CcittEncodeRowG3 : CcittEncodeRowG4;
    for (const auto& row : image.Rows) encode(row.data(), image.Width, out, fillOrder, &cancel, state);
    // The null row ends the stream. The cancel flag is not passed back to the caller.
    encode(nullptr, image.Width, out, fillOrder, &cancel, state);
    if (finalState) *finalState = state;
    return out.Bytes();
}

}  // namespace quirelle::test
