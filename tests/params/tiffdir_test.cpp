/*
 * Tests the TIFF directory reader on bytes built by TiffBuilder. ReadTiffHeader finds the byte
 * order and the first IFD offset. TiffIfd::Read then loads one directory's entries, and Value,
 * Values, Rational and Text fetch a tag's data from the same stream, whether the values sit inline
 * or out of line. ReadTiffIfdChain follows the next-IFD offsets to a page by its index and can
 * count the pages. Every offset is taken from a base position, and bad headers, cut-off entries,
 * oversized counts and looping chains must be refused or stopped.
 */
#include "params/ietiffdir.h"

#include <gtest/gtest.h>

#include "platform/iestreams.h"
#include "tests/support/tiffbuilder.h"

namespace quirelle {
namespace {

using test::TiffBuilder;
using test::TiffField;

// Image supplies width 256 and height 257, and the extra entries cover every value type the reader
// handles. The ASCII value ends in 0, which Text must leave out. RATIONAL 283 is 11811 / 100 =
// 118.11.
std::vector<TiffField> SampleFields() {
    return TiffBuilder::Image(640, 480, {{258, 3, {8, 8, 8}},           // SHORT array out of line
                                         {262, 3, {2}},                 // SHORT inline
                                         {273, 4, {1000, 2000}},        // LONG array out of line
                                         {277, 3, {3}},
                                         {282, 5, {300, 1}},            // RATIONAL
                                         {283, 5, {11811, 100}},
                                         {305, 2, {'q', 'u', 'i', 'r', 0}},
                                         {50706, 1, {1, 4, 0, 0}}});    // BYTE x4 inline
}

// The parameter is the byte order: true builds and expects a little-endian file.
class TiffDirByteOrder : public ::testing::TestWithParam<bool> {};

TEST_P(TiffDirByteOrder, ReadsTheSameValuesInBothByteOrders) {
    TiffBuilder builder(GetParam());
    builder.AddIfd(SampleFields());
    const auto bytes = builder.Build();
    MemoryReadStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    TiffHeader header;
    ASSERT_TRUE(ReadTiffHeader(stream, 0, header));
    EXPECT_EQ(header.LittleEndian, GetParam());
    // The first IFD follows directly after the 8-byte header.
    EXPECT_EQ(header.FirstIfdOffset, 8u);
    TiffIfd ifd;
    ASSERT_TRUE(ifd.Read(stream, 0, header.FirstIfdOffset, header.LittleEndian));
    EXPECT_EQ(ifd.Value(stream, 256, -1), 640);
    EXPECT_EQ(ifd.Value(stream, 257, -1), 480);
    EXPECT_EQ(ifd.Value(stream, 262, -1), 2);
    // The last argument picks one element of an array. Tag 258 holds three values, so index 2 is
    // the last one and index 3 falls back to the default.
    EXPECT_EQ(ifd.Value(stream, 258, -1, 2), 8);
    EXPECT_EQ(ifd.Value(stream, 258, -1, 3), -1) << "index beyond the count";
    EXPECT_EQ(ifd.Values(stream, 273), (std::vector<uint32_t>{1000, 2000}));
    EXPECT_EQ(ifd.Values(stream, 50706), (std::vector<uint32_t>{1, 4, 0, 0}));
    EXPECT_DOUBLE_EQ(ifd.Rational(stream, 282, 0), 300.0);
    EXPECT_DOUBLE_EQ(ifd.Rational(stream, 283, 0), 118.11);
    EXPECT_EQ(ifd.Text(stream, 305), "quir");
    EXPECT_EQ(ifd.Value(stream, 999, 7), 7) << "absent tag gives the default";
    // Value reads only integer types, so asking it for a RATIONAL tag returns the default.
    EXPECT_EQ(ifd.Value(stream, 282, 7), 7) << "a RATIONAL is no integer";
    // There is only one directory, so the next offset is 0.
    EXPECT_EQ(ifd.NextIfdOffset(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, TiffDirByteOrder, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Intel") : std::string("Motorola"); });

TEST(TiffDir, RefusesBadHeadersAndIfdsThatDoNotFit) {
    const std::vector<uint8_t> notTiff = {'X', 'X', 42, 0, 8, 0, 0, 0};
    MemoryReadStream s1(notTiff.data(), 8);
    TiffHeader header;
    // The first two bytes are neither byte-order mark, so the header is refused.
    EXPECT_FALSE(ReadTiffHeader(s1, 0, header));
    // From offset 4 only 4 bytes remain, fewer than a header needs.
    EXPECT_FALSE(ReadTiffHeader(s1, 4, header)) << "short";

    TiffBuilder builder(true);
    builder.AddIfd(SampleFields());
    auto bytes = builder.Build();
    TiffIfd ifd;
    {
        // Entries cut off by the end of the stream.
        MemoryReadStream cut(bytes.data(), 40);
        // Entries start at 10, and 40 bytes hold only (40 - 10) / 12 = 2 whole entries of the
        // sample's several. The read fails, and Entries() shows that no partial list is kept.
        EXPECT_FALSE(ifd.Read(cut, 0, 8, true));
        EXPECT_TRUE(ifd.Entries().empty());
    }
    {
        MemoryReadStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
        EXPECT_FALSE(ifd.Read(s, 0, 0xFFFFFFF0u, true)) << "offset outside the stream";
    }
    {
        // An entry count above the cap is refused even when the stream is large enough.
        std::vector<uint8_t> big(8 + 2 + 5000 * 12 + 4, 0);
        big[0] = big[1] = 'I';
        big[4] = 8;
        big[8] = 5000 & 0xFF;
        big[9] = 5000 >> 8;
        MemoryReadStream s(big.data(), static_cast<int64_t>(big.size()));
        EXPECT_FALSE(ifd.Read(s, 0, 8, true));
        big[8] = 0;
        big[9] = 0;
        // A count of zero is refused as well.
        EXPECT_FALSE(ifd.Read(s, 0, 8, true)) << "an empty IFD";
    }
}

// Each entry is 12 bytes from offset 10: a tag in bytes 0 to 1, a count in bytes 4 to 7 and a
// value or offset in bytes 8 to 11.
TEST(TiffDir, ValuesOutsideTheStreamReadAsAbsent) {
    TiffBuilder builder(true);
    builder.AddIfd(TiffBuilder::Image(10, 10, {{273, 4, {1, 2, 3}}, {282, 5, {300, 1}}}));
    auto bytes = builder.Build();
    // Point both out-of-line values far beyond the end.
    MemoryReadStream probe(bytes.data(), static_cast<int64_t>(bytes.size()));
    TiffIfd ifd;
    ASSERT_TRUE(ifd.Read(probe, 0, 8, true));
    for (size_t i = 0; i < 4; ++i) {
        const size_t entry = 8 + 2 + 12 * i;
        const uint16_t tag = static_cast<uint16_t>(bytes[entry] | bytes[entry + 1] << 8);
        // Byte 11 is the high byte of a little-endian offset, so 0x7F moves the value to at least
        // 0x7F000000, far past the buffer.
        if (tag == 273 || tag == 282) bytes[entry + 11] = 0x7F;
    }
    MemoryReadStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(ifd.Read(stream, 0, 8, true));
    EXPECT_TRUE(ifd.Values(stream, 273).empty());
    // Index 1 of the moved array falls back to the default too, not only the whole list.
    EXPECT_EQ(ifd.Value(stream, 273, -5, 1), -5);
    EXPECT_DOUBLE_EQ(ifd.Rational(stream, 282, -1.0), -1.0);
    // A count so large that the values could not fit in any stream of this size.
    std::vector<uint8_t> huge = bytes;
    for (size_t i = 0; i < 4; ++i) {
        const size_t entry = 8 + 2 + 12 * i;
        // Byte 7 is the high byte of the count. 0x40 makes it at least 0x40000000 LONGs, about 4
        // GiB. The tag must read as absent while tag 256 still reads 10.
        if ((huge[entry] | huge[entry + 1] << 8) == 273) huge[entry + 7] = 0x40;
    }
    MemoryReadStream hugeStream(huge.data(), static_cast<int64_t>(huge.size()));
    ASSERT_TRUE(ifd.Read(hugeStream, 0, 8, true));
    EXPECT_TRUE(ifd.Values(hugeStream, 273).empty());
    EXPECT_EQ(ifd.Value(hugeStream, 256, 0), 10);
}

// lastNext is written as the last IFD's next offset; -2 is rebuilt below as a self-pointer. In
// every case the walk must stop at the distinct pages already found and still succeed for pages it
// reached.
TEST(TiffDir, ChainWalkCountsPagesAndStopsAtLoops) {
    struct Case {
        const char* name;
        int ifds;
        int64_t lastNext;  // -1: end of chain
        int32_t expectedCount;
    };
    const Case cases[] = {
        {"three pages", 3, -1, 3},
        {"last IFD points to itself", 2, -2, 2},
        {"last IFD points back to the first", 3, 8, 3},
        {"next offset below the header", 2, 4, 2},
        {"next offset past the end", 2, 0x7FFFFFFF, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder builder(false);
        // IFD i has width 10 + i, so the page at index 1 is recognised by width 11.
        for (int i = 0; i < c.ifds; ++i) builder.AddIfd(TiffBuilder::Image(10 + i, 20));
        // For the self-loop the chain is first built with a normal end, so its last IFD can be
        // found by walking.
        auto bytes = builder.Build(c.lastNext == -2 ? -1 : c.lastNext);
        if (c.lastNext == -2) {
            // Find the last IFD's own offset by walking, then make it point to itself.
            MemoryReadStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
            TiffHeader h;
            ASSERT_TRUE(ReadTiffHeader(s, 0, h));
            uint32_t offset = h.FirstIfdOffset, last = offset;
            TiffIfd ifd;
            // The loop stops on a zero next offset or a failed read. last then holds the offset of
            // the final IFD read.
            while (offset && ifd.Read(s, 0, offset, false)) {
                last = offset;
                offset = ifd.NextIfdOffset();
            }
            // The next-offset field follows the 2-byte count and the 12-byte entries. It is
            // written big-endian, as the builder here uses that order.
            const size_t nextAt = last + 2 + ifd.Entries().size() * 12;
            bytes[nextAt] = static_cast<uint8_t>(last >> 24);
            bytes[nextAt + 1] = static_cast<uint8_t>(last >> 16);
            bytes[nextAt + 2] = static_cast<uint8_t>(last >> 8);
            bytes[nextAt + 3] = static_cast<uint8_t>(last);
        }
        MemoryReadStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
        TiffHeader header;
        ASSERT_TRUE(ReadTiffHeader(stream, 0, header));
        TiffIfd page;
        int32_t count = -1;
        EXPECT_TRUE(ReadTiffIfdChain(stream, 0, header, 1, page, &count));
        EXPECT_EQ(count, c.expectedCount);
        EXPECT_EQ(page.Value(stream, 256, 0), 11);
        // Index 7 lies past every chain in the table, so the call must fail.
        EXPECT_FALSE(ReadTiffIfdChain(stream, 0, header, 7, page, &count));
    }
}

TEST(TiffDir, OffsetsAreRelativeToTheBase) {
    TiffBuilder builder(true);
    builder.AddIfd(SampleFields());
    // Six prefix bytes come before the TIFF data, so every offset inside it, out-of-line values
    // included, must be added to base 6.
    std::vector<uint8_t> bytes = {'E', 'x', 'i', 'f', 0, 0};
    const auto tiff = builder.Build();
    bytes.insert(bytes.end(), tiff.begin(), tiff.end());
    MemoryReadStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    TiffHeader header;
    ASSERT_TRUE(ReadTiffHeader(stream, 6, header));
    TiffIfd ifd;
    ASSERT_TRUE(ReadTiffIfdChain(stream, 6, header, 0, ifd));
    EXPECT_EQ(ifd.Values(stream, 273), (std::vector<uint32_t>{1000, 2000}));
    EXPECT_EQ(ifd.Text(stream, 305), "quir");
}

}  // namespace
}  // namespace quirelle
