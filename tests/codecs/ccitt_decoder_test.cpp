#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/ccittcodes.h"
#include "codecs/iebitreverse.h"
#include "codecs/tifccitt.h"
#include "tests/codecs/codectest.h"
#include "tests/codecs/faximages.h"

namespace quirelle {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FaxKind;

const std::string EOL = "000000000001";

// The ie1g row a decoder should give for an encoder row (1 = black): the bits inverted, ceil(width
// / 8) bytes, bits past the width white.
Bytes Ie1gOf(const test::FaxImage& image, size_t y) {
    Bytes row = image.PackedRow(y);
    for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
    if (image.Width % 8) row.back() |= static_cast<uint8_t>(0xFF >> (image.Width % 8));
    return row;
}

// Modified Huffman codes of one row (1 = black in the packed row), as bits.
std::string RunCodes(int colour, int32_t run) {
    const auto& table = colour ? CcittBlackCodes : CcittWhiteCodes;
    std::string bits;
    auto put = [&bits](const CcittCode& c) {
        for (int i = c.Length - 1; i >= 0; --i) bits += ((c.Code >> i) & 1) ? '1' : '0';
    };
    while (run >= 64) {
        const int32_t m = std::min(run / 64, 40);
        put(table[static_cast<size_t>(63 + m)]);
        run -= m * 64;
    }
    put(table[static_cast<size_t>(run)]);
    return bits;
}

std::string Row1D(const Bytes& packed, int32_t width) {
    std::string bits;
    int colour = 0;
    int32_t x = 0;
    while (x < width) {
        int32_t end = x;
        while (end < width && ((packed[static_cast<size_t>(end >> 3)] >> (7 - (end & 7))) & 1) == colour) ++end;
        bits += RunCodes(colour, end - x);
        x = end;
        colour ^= 1;
    }
    return bits;
}

Bytes Reversed(Bytes data) {
    for (uint8_t& b : data) b = ReversedBits[b];
    return data;
}

// Every page our G3 (2-D, EOL before every row) and G4 encoders write decodes back to its rows:
// odd widths, long runs, rows starting black, both fill orders.
TEST(CcittDecoder, DecodesWhatOurEncodersWrite) {
    for (int32_t width : {1, 7, 8, 9, 31, 32, 33, 100, 1728, 2481, 6000}) {
        std::vector<test::FaxImage> images = {test::FaxImage::Mixed(width, 43, static_cast<uint32_t>(width) * 7 + 3),
                                              test::FaxImage::Uniform(width, 3, true),
                                              test::FaxImage::Uniform(width, 2, false)};
        for (const test::FaxImage& image : images)
            for (FaxKind kind : {FaxKind::G3, FaxKind::G4})
                for (int32_t fillOrder : {1, 2}) {
                    SCOPED_TRACE(std::string(kind == FaxKind::G3 ? "G3" : "G4") + " width " + std::to_string(width) +
                                 " fill order " + std::to_string(fillOrder));
                    const Bytes data = test::EncodeFax(kind, image, fillOrder);
                    const size_t rowBytes = static_cast<size_t>((width + 7) / 8);
                    // Once with the reference row alone, once with the change list kept too.
                    for (bool keepChanges : {false, true}) {
                        Bytes reference(rowBytes, 0xFF), row(rowBytes);
                        CcittChanges changes;
                        int64_t position = 0;
                        for (size_t y = 0; y < image.Rows.size(); ++y) {
                            bool damaged = true;
                            position = CcittDecodeRow2D(row.data(), data.data(), static_cast<int64_t>(data.size()),
                                                        kind == FaxKind::G3, fillOrder, position, reference.data(), width,
                                                        &damaged, keepChanges ? &changes : nullptr);
                            ASSERT_EQ(row, Ie1gOf(image, y)) << "row " << y;
                            ASSERT_EQ(reference, row);
                            ASSERT_FALSE(damaged) << "row " << y;
                        }
                    }
                }
    }
}

// One-dimensional rows: with or without EOLs (and fill zeros before them), Modified Huffman rows
// on byte boundaries, and both fill orders give the same rows.
TEST(CcittDecoder, OneDimensionalForms) {
    const int32_t width = 1728;
    const test::FaxImage image = test::FaxImage::Mixed(width, 20, 99);
    struct Form {
        const char* name;
        std::string before;  // ahead of every row
        bool byteAligned;
    };
    const Form forms[] = {{"no EOLs", "", false},
                          {"EOL before every row", EOL, false},
                          {"EOL with 20 fill zeros", std::string(20, '0') + EOL, false},
                          {"two EOLs before every row", EOL + EOL, false},
                          {"Modified Huffman", "", true}};
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        std::string bits;
        for (size_t y = 0; y < image.Rows.size(); ++y) {
            bits += form.before + Row1D(image.PackedRow(y), width);
            if (form.byteAligned)
                while (bits.size() % 8) bits += '0';
        }
        const Bytes data = test::BytesOfBits(bits);
        for (int32_t fillOrder : {1, 2}) {
            const Bytes stored = fillOrder == 2 ? Reversed(data) : data;
            Bytes row((width + 7) / 8);
            int64_t position = 0;
            for (size_t y = 0; y < image.Rows.size(); ++y) {
                if (form.byteAligned) {
                    const int64_t used = CcittDecodeRowMH(row.data(), stored.data() + position,
                                                          static_cast<int64_t>(stored.size()) - position, fillOrder, width);
                    position += used;
                } else {
                    position = CcittDecodeRow1D(row.data(), stored.data(), static_cast<int64_t>(stored.size()), fillOrder,
                                                position, width);
                }
                ASSERT_EQ(row, Ie1gOf(image, y)) << "row " << y << " fill order " << fillOrder;
            }
        }
    }
}

// Rows that end early, damaged codes and uncompressed mode, on a 16-pixel row.
TEST(CcittDecoder, EarlyEndsAndSpecialCodes) {
    const std::string W0 = "00110101", W2 = "0111", W4 = "1011", W5 = "1100", W8 = "10011", W10 = "00111",
                      W16 = "101010", B2 = "11", B3 = "10",
                      B4 = "011";
    struct Case {
        const char* name;
        bool twoD;
        std::string bits;
        Bytes expected;  // ie1g row
        int64_t position = -1;  // expected end position, -1: not checked
    };
    const Case cases[] = {
        {"EOL while black: white to the end (as libtiff), EOL left for the next row", false, W4 + EOL, {0xFF, 0xFF}, 4},
        {"EOL while white: white to the end", false, W4 + B2 + EOL, {0xF3, 0xFF}, 6},
        {"data ends while black: white to the end", false, W5 + B3 + W2, {0xF8, 0xFF}},
        {"data ends while white: white to the end", false, W2 + B3, {0xC7, 0xFF}},
        {"leading EOLs are skipped", false, EOL + EOL + W16, {0xFF, 0xFF}},
        {"an invalid code is ignored", false, "000000001" + W4 + B2 + W10, {0xF3, 0xFF}},
        {"1-D uncompressed mode: 0001 01 1, exit with 2 whites, black next", false,
         W2 + "000000001111" + "0001" + "01" + "1" + "000000001" "1" + B3 + W2, {0xFA, 0x63}},
        {"2-D: horizontal run cut by the end of the data ends the row white", true, "001" + W4 + "0000", {0xFF, 0xFF}},
        {"2-D: data ends in the middle of the row, the rest white", true, "001" + W2 + B2 + "001" + W2, {0xCF, 0xFF}},
        {"2-D: an EOL after the first code ends the row", true, "001" + W4 + B4 + EOL + "1", {0xF0, 0xFF}, 10},
        {"2-D: EOL and tag 1 first: a 1-D row", true, EOL + "1" + W4 + B4 + W8, {0xF0, 0xFF}},
        {"2-D uncompressed mode: 3 black pixels, exit to white, then horizontal", true,
         "0000001111" + std::string("111") + "0000001" "0" + "001" + W0 + B2, {0x07, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = test::BytesOfBits(c.bits);
        Bytes row(2), reference(2, 0xFF);
        int64_t end;
        if (c.twoD)
            end = CcittDecodeRow2D(row.data(), data.data(), static_cast<int64_t>(data.size()), false, 1, 0,
                                   reference.data(), 16);
        else
            end = CcittDecodeRow1D(row.data(), data.data(), static_cast<int64_t>(data.size()), 1, 0, 16);
        EXPECT_EQ(row, c.expected);
        if (c.position >= 0) {
            EXPECT_EQ(end, c.position);
        }
    }
}

// What encoders commonly do, and libtiff reads with a warning, is told apart from damage: a row
// ended early by an EOL and runs past the row's end are quirks; bits that are no code and data
// that ends inside a row are damage; a make-up code that fills the row before an EOL is neither.
// A caller that does not ask about quirks hears of them as damage.
TEST(CcittDecoder, QuirksAreToldApartFromDamage) {
    const std::string W2 = "0111", W4 = "1011", W10 = "00111", W64 = "11011", B2 = "11", B3 = "10", B8 = "000101";
    const struct {
        const char* name;
        int32_t width;
        std::string bits;
        bool damaged, quirk;
    } cases[] = {
        {"a make-up code that fills the row, then an EOL", 64, W64 + EOL, false, false},
        {"a row ended early by an EOL", 16, W4 + B2 + EOL, false, true},
        {"a run past the row's end", 16, W10 + B8 + EOL, false, true},
        {"data ending inside a row", 16, W2 + B3, true, false},
        {"bits that are no code", 16, "000000001" + W4 + B2 + W10, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = test::BytesOfBits(c.bits);
        Bytes row(static_cast<size_t>((c.width + 7) / 8));
        bool damaged = false, quirk = false;
        CcittDecodeRow1D(row.data(), data.data(), static_cast<int64_t>(data.size()), 1, 0, c.width, &damaged, &quirk);
        EXPECT_EQ(damaged, c.damaged);
        EXPECT_EQ(quirk, c.quirk);
        bool alone = false;
        CcittDecodeRow1D(row.data(), data.data(), static_cast<int64_t>(data.size()), 1, 0, c.width, &alone);
        EXPECT_EQ(alone, c.damaged || c.quirk);
    }
}

TEST(CcittDecoder, ReadRunEntries) {
    struct Case {
        std::string bits;
        int colour;
        int32_t entry;
    };
    const Case cases[] = {
        {"00110101", 0, 0},
        {"0000110111", 1, 0},
        {"11011", 0, 64},
        {"000000011111", 1, 103},
        {EOL, 0, 104},
        {"000000001", 1, 105},
        {"0" + EOL, 0, 108},
        {std::string(20, '0') + EOL, 1, 127},
        {std::string(40, '0') + "1", 0, 128},
        {"0000", 0, 127},  // the data ends inside a code
    };
    for (const Case& c : cases) {
        const Bytes data = test::BytesOfBits(c.bits);
        EXPECT_EQ(CcittReadRun(data.data(), static_cast<int64_t>(data.size()), 0, 1, c.colour), c.entry) << c.bits;
    }
    const Bytes one = {0x35};
    EXPECT_EQ(CcittReadRun(one.data(), 1, 8, 1, 0), 127);
}

}  // namespace
}  // namespace quirelle
