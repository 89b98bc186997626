/*
 * Checks the CCITT fax row encoders against bit strings built from T.4 code texts, and checks
 * their byte-level behaviour. Each test drives CcittEncodeRowG3 or CcittEncodeRowG4 one row at a
 * time through a shared CcittEncoderState, then calls it once with a null row to end the stream.
 * The helpers from codectest and faximages build the images, run that sequence and turn the output
 * bytes into '0'/'1' strings. The cases cover exact code sequences, rows that do not end on a byte
 * boundary, both fill orders, padding bits past the width, short writes and an image with no rows.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/iebitreverse.h"
#include "codecs/tifccitt.h"
#include "platform/iestreams.h"
#include "tests/codecs/codectest.h"
#include "tests/codecs/faximages.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BitString;
using test::FaxKind;

// Code texts as T.4 prints them, for the expected bit strings below.
const std::string EOL = "000000000001";
// V0 and VL2 are 2-D vertical modes: the changing element sits at the reference position, or two
// pixels to its left. HORIZONTAL is followed by one white and one black run code.
const std::string V0 = "1", VL2 = "000010", HORIZONTAL = "001";
const std::string WHITE0 = "00110101", WHITE2 = "0111", WHITE7 = "1111", WHITE56 = "01011001",
                  WHITE384 = "00110111", MAKEUP2560 = "000000011111";
const std::string BLACK1 = "010", BLACK56 = "000000101000", BLACK384 = "000000110100";

// Appends zero bits up to a whole byte, matching the zero fill written after the end codes. An
// empty string stays empty.
std::string Pad(std::string bits) {
    while (bits.size() % 8) bits += '0';
    return bits;
}

TEST(CcittEncoder, OneWhiteRowOfWidth8) {
    const test::FaxImage white = test::FaxImage::Uniform(8, 1, false);
    // A white G4 row codes as one V0 bit, followed by two EOLs. That is 1 + 24 = 25 bits, padded
    // to 32: 10000000 00001000 00000000 10000000, which is 80 08 00 80.
    EXPECT_EQ(test::EncodeFax(FaxKind::G4, white, 1), (Bytes{0x80, 0x08, 0x00, 0x80}));
    EXPECT_EQ(test::EncodeFax(FaxKind::G3, white, 1), (Bytes{0x00, 0x1C, 0xC0, 0x04}));
    // Fill order 2 stores the same bits least significant first.
    EXPECT_EQ(test::EncodeFax(FaxKind::G4, white, 2), (Bytes{0x01, 0x10, 0x00, 0x01}));
    EXPECT_EQ(test::EncodeFax(FaxKind::G3, white, 2), (Bytes{0x00, 0x38, 0x03, 0x20}));
}

TEST(CcittEncoder, CodeSequences) {
    struct Case {
        const char* name;
        FaxKind kind;
        int32_t width;
        std::vector<Bytes> rows;
        std::string bits;  // before the end codes and zero fill
    };
    // Rows are packed most significant bit first, with 1 for black. For G3 each expected string
    // starts with EOL and then tag bit 1, for a one-dimensional row.
    const Case cases[] = {
        {"1-D row starting black begins with white run 0", FaxKind::G3, 8, {{0x80, 0, 0, 0}},
         EOL + "1" + WHITE0 + BLACK1 + WHITE7},
        {"2-D first row starting black: horizontal, white 0, black run", FaxKind::G4, 16, {{0x80, 0x00, 0, 0}},
         HORIZONTAL + WHITE0 + BLACK1 + V0},
        {"2-D row starting black over a reference starting black: vertical", FaxKind::G4, 16,
         {{0x80, 0x00, 0, 0}, {0x80, 0x00, 0, 0}}, HORIZONTAL + WHITE0 + BLACK1 + V0 + V0 + V0 + V0},
        {"2-D black at 0 over a reference whose first black is at 2: VL2", FaxKind::G4, 16,
         {{0x20, 0x00, 0, 0}, {0xE0, 0x00, 0, 0}},
         HORIZONTAL + WHITE2 + BLACK1 + V0 + VL2 + V0 + V0},
        {"3000 white pixels: make-up 2560, make-up 384, terminating 56", FaxKind::G3, 3000, {Bytes(376, 0x00)},
         EOL + "1" + MAKEUP2560 + WHITE384 + WHITE56},
        {"3000 black pixels", FaxKind::G3, 3000, {Bytes(376, 0xFF)},
         EOL + "1" + WHITE0 + MAKEUP2560 + BLACK384 + BLACK56},
        {"a row of width 0 codes nothing", FaxKind::G3, 0, {Bytes(4, 0xFF)}, EOL + "1"},
    };
    // The 3000-pixel cases split their run as 2560 + 384 + 56. Their 376-byte rows hold one byte
    // more than the 375 the width needs, and that byte must not reach the output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FaxImage image;
        image.Width = c.width;
        image.Rows = c.rows;
        // G4 ends with two EOLs and G3 with one, so each case lists only the codes for its rows.
        const std::string end = c.kind == FaxKind::G4 ? EOL + EOL : EOL;
        EXPECT_EQ(BitString(test::EncodeFax(c.kind, image, 1)), Pad(c.bits + end));
    }
}

// Rows whose width is not a multiple of 8 continue in the byte where the row before ended; the
// state carries the bits in between, and nothing is left after the ending call.
TEST(CcittEncoder, RowsArePackedBackToBack) {
    const test::FaxImage image = test::FaxImage::Uniform(5, 2, false);
    for (FaxKind kind : {FaxKind::G3, FaxKind::G4}) {
        SCOPED_TRACE(kind == FaxKind::G3 ? "G3" : "G4");
        // Calls the row functions directly so the state can be inspected between rows.
        const auto encode = kind == FaxKind::G3 ? CcittEncodeRowG3 : CcittEncodeRowG4;
        TMemoryStream out;
        CcittEncoderState state;
        uint8_t cancel = 0;
        std::string expected;
        // G3: EOL, tag 1, white 5 (1100); then EOL, tag 0, V0. G4: V0 for each row.
        const std::string row1 = kind == FaxKind::G3 ? EOL + "1" + "1100" : V0;
        const std::string row2 = kind == FaxKind::G3 ? EOL + "0" + V0 : V0;
        encode(image.Rows[0].data(), 5, out, 1, &cancel, state);
        // Bits that do not fill a byte stay in the state. G3 row 1 is 12 + 1 + 4 = 17 bits, so two
        // bytes are written and one bit is pending.
        EXPECT_EQ(out.Size() * 8 + state.PendingBitCount, static_cast<int64_t>(row1.size()));
        encode(image.Rows[1].data(), 5, out, 1, &cancel, state);
        EXPECT_EQ(out.Size() * 8 + state.PendingBitCount, static_cast<int64_t>(row1.size() + row2.size()));
        // The first row is kept as the reference line for the next 2-D row.
        EXPECT_TRUE(state.ReferenceLine.has_value());
        // The null row ends the stream: it writes the end codes, zero-fills the pending bits into
        // a last byte and empties the state.
        encode(nullptr, 5, out, 1, &cancel, state);
        const std::string end = kind == FaxKind::G3 ? EOL : EOL + EOL;
        EXPECT_EQ(BitString(out.Bytes()), Pad(row1 + row2 + end));
        EXPECT_FALSE(state.ReferenceLine.has_value());
        EXPECT_EQ(state.PendingBitCount, 0);
        EXPECT_EQ(cancel, 0);
    }
}

TEST(CcittEncoder, PendingByteHoldsItsBitsByFillOrder) {
    const test::FaxImage image = test::FaxImage::Uniform(5, 1, false);
    for (int32_t fillOrder : {1, 2}) {
        TMemoryStream out;
        CcittEncoderState state;
        // A 5-wide white G4 row is the single bit V0, so nothing reaches the stream. Fill order 1
        // keeps that bit in bit 7 (0x80) and fill order 2 in bit 0 (0x01). No cancel flag is
        // passed here.
        CcittEncodeRowG4(image.Rows[0].data(), 5, out, fillOrder, nullptr, state);
        EXPECT_EQ(out.Size(), 0);
        EXPECT_EQ(state.PendingBitCount, 1);
        EXPECT_EQ(state.PendingByte, fillOrder == 1 ? 0x80 : 0x01);
    }
}

// Fill order 2 is fill order 1 with every byte's bits reversed, pending bits included.
TEST(CcittEncoder, FillOrder2ReversesTheBitsOfEveryByte) {
    for (int32_t width : {1, 13, 100, 1728}) {
        // The width doubles as the seed, so each width gets different but repeatable rows.
        const test::FaxImage image = test::FaxImage::Mixed(width, 30, static_cast<uint32_t>(width));
        for (FaxKind kind : {FaxKind::G3, FaxKind::G4}) {
            Bytes msbFirst = test::EncodeFax(kind, image, 1);
            for (auto& b : msbFirst) b = ReversedBits[b];
            EXPECT_EQ(test::EncodeFax(kind, image, 2), msbFirst) << width;
        }
    }
}

TEST(CcittEncoder, BitsPastTheWidthAreIgnored) {
    for (int32_t width : {3, 33, 70}) {
        // Mixed rows carry random bits past the width. clean zeroes them by rebuilding each row
        // from PackedRow at the same length.
        test::FaxImage image = test::FaxImage::Mixed(width, 21, 7);
        test::FaxImage clean = image;
        for (size_t y = 0; y < clean.Rows.size(); ++y) {
            const Bytes packed = clean.PackedRow(y);
            std::fill(clean.Rows[y].begin(), clean.Rows[y].end(), 0);
            std::copy(packed.begin(), packed.end(), clean.Rows[y].begin());
        }
        for (FaxKind kind : {FaxKind::G3, FaxKind::G4})
            EXPECT_EQ(test::EncodeFax(kind, image, 1), test::EncodeFax(kind, clean, 1)) << width;
    }
}

TEST(CcittEncoder, ShortWriteSetsTheCancelFlagAndCodingGoesOn) {
    const test::FaxImage image = test::FaxImage::Mixed(200, 10, 3);
    // Accepts 5 bytes in all, so later writes come back short.
    test::TShortWriteStream out(5);
    CcittEncoderState state;
    uint8_t cancel = 0;
    for (const auto& row : image.Rows) CcittEncodeRowG4(row.data(), 200, out, 1, &cancel, state);
    CcittEncodeRowG4(nullptr, 200, out, 1, &cancel, state);
    // A short write sets the flag to 1, but the remaining rows and the ending call still run and
    // leave the state reset.
    EXPECT_EQ(cancel, 1);
    EXPECT_EQ(out.Bytes().size(), 5u);
    EXPECT_FALSE(state.ReferenceLine.has_value());
    EXPECT_EQ(state.PendingBitCount, 0);
}

TEST(CcittEncoder, EndingWithoutRowsGivesOnlyTheEndCodes) {
    // With no rows only the ending call runs, so the output is the end codes alone.
    test::FaxImage empty;
    empty.Width = 100;
    EXPECT_EQ(BitString(test::EncodeFax(FaxKind::G3, empty, 1)), Pad(EOL));
    EXPECT_EQ(BitString(test::EncodeFax(FaxKind::G4, empty, 1)), Pad(EOL + EOL));
}

}  // namespace
}  // namespace quirelle
