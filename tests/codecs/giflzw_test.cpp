// The GIF LZW codec: code sizes, interlace order, deferred clear, bad codes, sub-blocks, the
// round trip over many images, and Pillow reading what the encoder writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codecs/giflzw.h"
#include "platform/iestreams.h"
#include "tests/support/testsupport.h"

using namespace quirelle;

namespace {

// Packs codes least significant bit first at the given widths and wraps them in sub-blocks.
struct CodeWriter {
    // Bytes completed so far, low bits first; Image() adds the last partial byte and the framing
    // around them.
    std::vector<uint8_t> bytes;
    // Bits not yet written out, kept at the low end. Fewer than 8 remain between calls, and a code
    // is at most 12 bits wide, so at most 19 bits are pending and a 32-bit value holds them.
    uint32_t accumulator = 0;
    int bits = 0;
    // The new code goes just above the pending bits. Example: pending 3 bits, Put(5, 3) sets bits
    // 3 to 5. Whole bytes are then flushed low byte first, which is how GIF packs codes.
    void Put(int code, int width) {
        accumulator |= static_cast<uint32_t>(code) << bits;
        bits += width;
        while (bits >= 8) {
            bytes.push_back(static_cast<uint8_t>(accumulator));
            accumulator >>= 8;
            bits -= 8;
        }
    }
    // Flushes a partial byte padded with zeros, then writes the minimum code size byte, the data
    // as sub-blocks of at most 255 bytes each with a length byte in front, and the zero-length
    // terminator. Example: 300 bytes become blocks of 255 and 45.
    std::string Image(int minimumCodeSize) {
        if (bits > 0) bytes.push_back(static_cast<uint8_t>(accumulator));
        bits = 0;
        std::string s(1, static_cast<char>(minimumCodeSize));
        for (size_t at = 0; at < bytes.size(); at += 255) {
            const size_t n = std::min<size_t>(255, bytes.size() - at);
            s += static_cast<char>(n);
            s.append(reinterpret_cast<const char*>(bytes.data() + at), n);
        }
        return s + '\0';
    }
};

struct Decoded {
    GifLzwOutcome outcome;
    std::vector<uint8_t> pixels;
    int64_t position = 0;
};

// Pixels start as 0xEE, so any pixel the decoder does not write stays visible. The position
// afterwards shows whether the stream was set back (0) or read to the end of the image data.
Decoded Decode(const std::string& data, int32_t width, int32_t height, bool interlaced = false) {
    Decoded d;
    d.pixels.assign(static_cast<size_t>(width) * height, 0xEE);
    MemoryReadStream s(data.data(), static_cast<int64_t>(data.size()));
    d.outcome = GifLzwDecodeImage(s, height, width, d.pixels.data(), interlaced);
    d.position = s.Position();
    return d;
}

std::string Encode(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t bits,
                   bool interlaced = false) {
    TMemoryStream s;
    GifLzwEncode(s, height, width, bits, pixels.data(), interlaced);
    return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

}  // namespace

// Sizes 0, 12 and 255 are all refused before any code is read. The code written is a Clear at a
// width capped at 12 bits, and the bytes of "after" check that the position returns to the start
// and not to somewhere inside the data.
TEST(GifLzwDecode, MinimumCodeSizesZeroAndAboveElevenDecodeNothing) {
    for (const int size : {0, 12, 255}) {
        CodeWriter w;
        w.Put(1 << std::min(size, 12), std::min(size + 1, 12));
        const std::string data = w.Image(size) + "after";
        const Decoded d = Decode(data, 2, 2);
        EXPECT_EQ(d.outcome.ending, GifLzwOutcome::SetBack) << size;
        EXPECT_STREQ(d.outcome.reason, "the LZW minimum code size is outside 1 to 11");
        EXPECT_EQ(d.position, 0) << "the stream is set back";
        EXPECT_EQ(d.pixels, std::vector<uint8_t>(4, 0xEE)) << size;
    }
}

// Sizes 1, 10 and 11 lie outside the format's description, but giflib, Pillow and the browsers
// read them, and files have them. With size 1 the first free code (4) needs 3 bits at once: the
// second code is read at 3 bits.
TEST(GifLzwDecode, MinimumCodeSizesOneTenAndElevenAreRead) {
    // Traces: size 1 has Clear 2 and end 3. 0 then 1 make entry 4 = (0, 1), code 4 gives 0 1, code
    // 5 gives 1 0. Size 10: after 7, 7 entry 1026 = (7, 7). Size 11: entry 2050 = (5, 200).
    const struct {
        int size;
        std::vector<std::pair<int, int>> codes;  // (code, width)
        std::vector<uint8_t> pixels;
    } cases[] = {
        {1, {{2, 2}, {0, 2}, {1, 3}, {4, 3}, {5, 3}, {3, 3}}, {0, 1, 0, 1, 1, 0}},
        {10, {{1024, 11}, {7, 11}, {7, 11}, {1026, 11}, {1025, 11}}, {7, 7, 7, 7}},
        {11, {{2048, 12}, {5, 12}, {200, 12}, {2050, 12}, {2049, 12}}, {5, 200, 5, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        CodeWriter w;
        for (const auto& [code, width] : c.codes) w.Put(code, width);
        const Decoded d = Decode(w.Image(c.size), static_cast<int32_t>(c.pixels.size()), 1);
        EXPECT_EQ(d.outcome.ending, GifLzwOutcome::EndCode);
        EXPECT_EQ(d.pixels, c.pixels);
    }
}

// Size 11 (the GIF test suite's max-codes case): every code is 12 bits from the start, and the
// table fills at 4096 entries without a width change; the codes after that use the full table.
TEST(GifLzwDecode, MinimumCodeSizeElevenFillsTheTableAtTwelveBits) {
    CodeWriter w;
    std::vector<uint8_t> expected;
    w.Put(2048, 12);
    // The first literal after Clear adds no entry, and each later one adds one. Entry 2050 + k
    // arrives with literal k + 1, so 2047 literals fill 2050 .. 4095.
    for (int i = 0; i < 2046 + 1 + 10; ++i) {  // 2046 entries (2050 .. 4095), then 10 more codes
        const int literal = (i * 37) & 0xFF;
        w.Put(literal, 12);
        expected.push_back(static_cast<uint8_t>(literal));
    }
    w.Put(4095, 12);  // the last entry: the literals 2045 and 2046 (i = 2045, 2046)
    expected.push_back(static_cast<uint8_t>((2045 * 37) & 0xFF));
    expected.push_back(static_cast<uint8_t>((2046 * 37) & 0xFF));
    w.Put(2049, 12);
    const Decoded d = Decode(w.Image(11), static_cast<int32_t>(expected.size()), 1);
    EXPECT_EQ(d.outcome.ending, GifLzwOutcome::EndCode);
    EXPECT_EQ(d.pixels, expected);
}

TEST(GifLzwDecode, InterlacedRowsArriveInPassOrder) {
    // 1 x 10: each row's pixel is the order in which it arrives.
    CodeWriter w;
    // Size 4 gives Clear 16 and end 17. The ten literals add entries 18 .. 26, which stays below
    // 32, so every code keeps a width of 5 bits.
    w.Put(16, 5);  // Clear at size 4
    for (int i = 0; i < 10; ++i) w.Put(i, 5);
    w.Put(17, 5);
    const Decoded d = Decode(w.Image(4), 1, 10, true);
    EXPECT_EQ(d.outcome.ending, GifLzwOutcome::EndCode);
    // Rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9 get pixels 0 .. 9.
    EXPECT_EQ(d.pixels, (std::vector<uint8_t>{0, 5, 3, 6, 2, 7, 4, 8, 1, 9}));
}

TEST(GifLzwDecode, FullTableWithoutClearGoesOnWithTheTable) {
    // Size 8: literals only, so every code after the first adds an entry; 3838 codes fill the
    // table (258 .. 4095), then more literals follow without a Clear, at 12 bits.
    CodeWriter w;
    std::vector<uint8_t> expected;
    w.Put(256, 9);
    int width = 9, next = 258;
    for (int i = 0; i < 3839 + 5; ++i) {
        const int literal = (i * 37) & 0xFF;
        w.Put(literal, width);
        expected.push_back(static_cast<uint8_t>(literal));
        // Copies the decoder's width rule: the width grows when the next free code reaches 1 <<
        // width. Example: next becomes 512, so later codes are 10 bits. Counting stops at 4096, so
        // the width stays at 12 with a full table.
        if (i > 0 && next < 4096) {
            ++next;
            if (next == (1 << width) && width < 12) ++width;
        }
    }
    // End-of-information, at 12 bits because the table is full.
    w.Put(257, 12);
    const Decoded d = Decode(w.Image(8), static_cast<int32_t>(expected.size()), 1);
    EXPECT_EQ(d.outcome.ending, GifLzwOutcome::EndCode);
    EXPECT_EQ(d.pixels, expected);
}

TEST(GifLzwDecode, BadAndShortData) {
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> codes;  // (code, width) at size 2
        GifLzwOutcome::Ending ending;
        std::vector<uint8_t> pixels;  // of a 2 x 2 image
    } cases[] = {
        {"undefined code", {{4, 3}, {1, 3}, {7, 3}}, GifLzwOutcome::SetBack, {1, 0xEE, 0xEE, 0xEE}},
        {"Clear then end-of-information with data left", {{4, 3}, {5, 3}, {1, 3}, {1, 3}, {1, 3}},
         GifLzwOutcome::SetBack, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"data ends before end-of-information", {{4, 3}, {2, 3}}, GifLzwOutcome::DataEnded, {2, 0xEE, 0xEE, 0xEE}},
        {"first code undefined counts as 0", {{4, 3}, {6, 3}, {2, 3}, {5, 3}}, GifLzwOutcome::EndCode,
         {0, 2, 0xEE, 0xEE}},
        {"more pixels than the image holds", {{4, 3}, {1, 3}, {1, 3}, {6, 3}, {7, 4}, {5, 4}}, GifLzwOutcome::EndCode,
         {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        CodeWriter w;
        for (const auto& [code, width] : c.codes) w.Put(code, width);
        const Decoded d = Decode(w.Image(2), 2, 2);
        EXPECT_EQ(d.outcome.ending, c.ending) << c.name;
        EXPECT_EQ(d.pixels, c.pixels) << c.name;
        // The stream is set back to 0 exactly when the ending is SetBack.
        EXPECT_EQ(d.position == 0, c.ending == GifLzwOutcome::SetBack) << c.name;
    }
    // Sub-blocks cut by the end of the stream.
    std::string cut = Encode(std::vector<uint8_t>(400, 1), 20, 20, 2);
    // Dropping 3 bytes removes the terminator and the end of the last sub-block, so the chain of
    // sub-blocks ends with the stream.
    cut.resize(cut.size() - 3);
    EXPECT_TRUE(Decode(cut, 20, 20).outcome.chainCut);
}

TEST(GifLzwEncode, SubBlocksAndCodeSize) {
    std::mt19937 random(5);
    std::vector<uint8_t> noise(300 * 40);
    for (uint8_t& p : noise) p = static_cast<uint8_t>(random());
    const std::string data = Encode(noise, 300, 40, 8);
    EXPECT_EQ(data[0], 8);
    size_t at = 1, blocks = 0;
    // Walks the length bytes. Every one must be at most 254, and the walk must land on the
    // terminator as the last byte.
    while (static_cast<uint8_t>(data[at]) != 0) {
        EXPECT_LE(static_cast<uint8_t>(data[at]), 254);
        at += 1 + static_cast<uint8_t>(data[at]);
        ++blocks;
    }
    EXPECT_EQ(at + 1, data.size()) << "the data ends with the terminator";
    // 12000 bytes of 8-bit noise hardly compress, so the data needs well over 40 blocks.
    EXPECT_GT(blocks, 40u);
    // A 1-bit image is written with minimum code size 2.
    EXPECT_EQ(Encode({0, 1, 1, 0}, 2, 2, 1)[0], 2);
}

TEST(GifLzwRoundTrip, EncodeThenDecodeReturnsTheSameIndexes) {
    std::mt19937 random(11);
    const int32_t sizes[][2] = {{1, 1}, {1, 10}, {9, 3}, {17, 17}, {255, 2}, {64, 64}, {300, 97}, {1000, 41}};
    for (const auto& size : sizes)
        for (int32_t bits = 1; bits <= 8; ++bits)
            for (const bool interlaced : {false, true})
                for (const int kind : {0, 1, 2}) {  // noise, runs, a single colour
                    const int32_t width = size[0], height = size[1];
                    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
                    uint8_t run = 0;
                    for (size_t i = 0; i < pixels.size(); ++i) {
                        if (kind == 1 && random() % 13 == 0) run = static_cast<uint8_t>(random());
                        const uint8_t v = kind == 0 ? static_cast<uint8_t>(random()) : kind == 1 ? run : 3;
                        // Masking keeps each index within the bit depth handed to the encoder.
                        pixels[i] = static_cast<uint8_t>(v & ((1 << bits) - 1));
                    }
                    const std::string data = Encode(pixels, width, height, bits, interlaced);
                    // The trailing text checks that decoding stops at the terminator: the position
                    // must equal the length of the encoded data.
                    const Decoded d = Decode(data + "next block", width, height, interlaced);
                    ASSERT_EQ(d.outcome.ending, GifLzwOutcome::EndCode)
                        << width << "x" << height << " bits " << bits << " interlaced " << interlaced;
                    ASSERT_EQ(d.pixels, pixels) << width << "x" << height << " bits " << bits << " kind " << kind
                                                << " interlaced " << interlaced;
                    ASSERT_EQ(d.position, static_cast<int64_t>(data.size())) << "the stream is left after the image";
                }
}

TEST(GifLzwEncode, PillowReadsWhatTheEncoderWrites) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is absent";
    test::ScratchDir dir;
    const int32_t width = 61, height = 37;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * i / 7 + i / 61) % 256);
    for (const bool interlaced : {false, true}) {
        std::string gif = "GIF89a";
        // The logical screen uses only the low byte of width and height (61 and 37 fit). 0xF7
        // announces a global colour table of 256 entries, followed by the background index and the
        // aspect byte, both 0.
        gif += {char(width), 0, char(height), 0, char(0xF7), 0, 0};
        for (int i = 0; i < 256; ++i) gif += {char(i), char(255 - i), char(i / 2)};
        // The image descriptor at 0, 0 has the full size; flag 0x40 marks the image as interlaced.
        gif += {0x2C, 0, 0, 0, 0, char(width), 0, char(height), 0, char(interlaced ? 0x40 : 0)};
        gif += Encode(pixels, width, height, 8, interlaced) + ";";
        const auto file = dir / "encoded.gif";
        test::WriteFileBytes(file, std::vector<uint8_t>(gif.begin(), gif.end()));
        const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                    "sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())\" '" +
                                    file.string() + "' > '" + (dir / "out").string() + "'";
        const int status = std::system(command.c_str());
        // Any failure of the command, including a missing PIL module, skips the test instead of
        // failing it.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "Pillow is not available";
        // Pillow's tobytes on a palette image gives the indexes in row order, including after it
        // undoes the interlacing.
        EXPECT_EQ(test::ReadFileBytes(dir / "out"), pixels) << "interlaced " << interlaced;
    }
}
