#include "codecs/giflzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/iestreams.h"

namespace quirelle {

namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxWidth = 12;

// Reads codes least significant bit first from the joined sub-block data.
class CodeReader {
public:
    CodeReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

    // False when fewer than width bits are left.
    bool Read(int width, int& code) {
        while (bits_ < width) {
            if (position_ >= length_) return false;
            reservoir_ |= static_cast<uint32_t>(data_[position_++]) << bits_;
            bits_ += 8;
        }
        code = static_cast<int>(reservoir_ & ((1u << width) - 1));
        reservoir_ >>= width;
        bits_ -= width;
        return true;
    }

    // True while whole bytes of data are left unread.
    bool DataLeft() const { return position_ < length_; }

private:
    const uint8_t* data_;
    size_t length_;
    size_t position_ = 0;
    uint32_t reservoir_ = 0;
    int bits_ = 0;
};

}  // namespace

GifLzwOutcome GifLzwDecodeImage(TStream& stream, int32_t height, int32_t width, uint8_t* output, bool interlaced) {
    GifLzwOutcome outcome;
    const int64_t start = stream.Position();
    auto setBack = [&](const char* reason) {
        stream.Seek(start, soBeginning);
        outcome.ending = GifLzwOutcome::SetBack;
        outcome.reason = reason;
    };
    uint8_t size = 0;
    if (stream.Read(&size, 1) != 1) {
        setBack("the image data is missing");
        return outcome;
    }
    // Sizes 1, 10 and 11 are outside what the format describes, but giflib, Pillow and the
    // browsers read them (the first code width is one more, up to 12 bits), and files have them.
    if (size < 1 || size > 11) {
        setBack("the LZW minimum code size is outside 1 to 11");
        return outcome;
    }

    // Join the sub-blocks. The data grows only as the stream delivers it.
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t length = 0;
        if (stream.Read(&length, 1) != 1) {
            outcome.chainCut = true;
            break;
        }
        if (length == 0) break;
        const size_t old = data.size();
        data.resize(old + length);
        const int64_t got = stream.Read(data.data() + old, length);
        if (got < length) {
            data.resize(old + static_cast<size_t>(std::max<int64_t>(got, 0)));
            outcome.chainCut = true;
            break;
        }
    }

    const int clear = 1 << size;
    const int eoi = clear + 1;
    // Each table entry keeps where its string was first written: the pixels are decoded one after
    // the other (in arrival order, which for interlaced images is the pass order), so a string is
    // copied from there instead of being walked through the table.
    std::array<uint16_t, kMaxCodes> length{};  // length of each code's string
    std::array<int64_t, kMaxCodes> offset{};   // where each entry's string starts
    for (int i = 0; i < clear; ++i) length[static_cast<size_t>(i)] = 1;
    const int64_t total = output && width > 0 && height > 0 ? int64_t{width} * height : 0;
    uint8_t* out = output;
    std::unique_ptr<uint8_t[]> arrival;  // interlaced images arrive here, then go to their rows
    if (interlaced && total > 0) {
        try {
            arrival = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(total));
        } catch (const std::bad_alloc&) {
            setBack("there is not enough memory for the image");
            return outcome;
        }
        out = arrival.get();
    }
    int64_t pos = 0;  // pixels decoded, counting those past the end of the image

    CodeReader reader(data.data(), data.size());
    int codeWidth = size + 1;
    int next = eoi + 1;
    int limit = 1 << codeWidth;
    int previous = -1;       // none: the first code after the start or a Clear adds no entry
    int64_t previousAt = 0;  // where the previous code's string was written

    // Writes a code's string at pos; pixels past the image are dropped. The source lies before
    // pos, or overlaps it by its last byte (a code defined by itself), so a forward copy is right.
    auto emit = [&](int code) {
        const int n = length[static_cast<size_t>(code)];
        if (pos < total) {
            const int64_t count = std::min<int64_t>(n, total - pos);
            if (code < clear) {
                out[pos] = static_cast<uint8_t>(code);
            } else {
                const int64_t from = offset[static_cast<size_t>(code)];
                if (from + count <= pos) {
                    std::memcpy(out + pos, out + from, static_cast<size_t>(count));
                } else {
                    for (int64_t k = 0; k < count; ++k) out[pos + k] = out[from + k];
                }
            }
        }
        pos += n;
    };
    // The new entry is the previous string, written at previousAt, and the byte written after it
    // (the first byte of the current string).
    auto add = [&](int pre) {
        if (next >= kMaxCodes) return;
        length[static_cast<size_t>(next)] = static_cast<uint16_t>(length[static_cast<size_t>(pre)] + 1);
        offset[static_cast<size_t>(next)] = previousAt;
        ++next;
    };
    // The width grows once the next free code no longer fits it. Checked after every code, not
    // only after an added entry: with minimum code size 1 the first free code (4) already needs
    // 3 bits, and the code after the first one is read at that width (as giflib reads it).
    auto widen = [&] {
        while (next >= limit && codeWidth < kMaxWidth) {
            limit <<= 1;
            ++codeWidth;
        }
    };

    int code = 0;
    bool ended = !reader.Read(codeWidth, code);
    if (ended) outcome.ending = GifLzwOutcome::DataEnded;
    while (!ended) {
        if (code == eoi) {
            outcome.ending = GifLzwOutcome::EndCode;
            break;
        }
        if (code == clear) {
            codeWidth = size + 1;
            next = eoi + 1;
            limit = 1 << codeWidth;
            previous = -1;
        } else if (previous < 0) {
            // The first code after the start or a Clear is a literal; an undefined one counts as 0.
            if (code >= next) code = 0;
            previousAt = pos;
            emit(code);
            previous = code;
        } else if (code < next) {
            const int64_t at = pos;
            emit(code);
            add(previous);
            previousAt = at;
            previous = code;
        } else if (code == next) {
            add(previous);
            const int64_t at = pos;
            emit(code);
            previousAt = at;
            previous = code;
        } else {
            setBack("the LZW data holds an undefined code");
            break;
        }
        if (previous >= 0) widen();
        if (!reader.Read(codeWidth, code)) {
            outcome.ending = GifLzwOutcome::DataEnded;
            break;
        }
        // A full table without a Clear after it (a "deferred clear") is kept as it is: the codes
        // that follow use it and add nothing until the next Clear.
        // After a Clear a second Clear is read as such; EOI right after a Clear with data left
        // over is bad data.
        if (previous < 0 && code == eoi && reader.DataLeft()) {
            setBack("the LZW data ends right after a Clear code although data follows");
            break;
        }
    }
    const int64_t decoded = std::min(pos, total);
    if (arrival) {
        // Rows arrived in the pass order 0, 8, 16 ...; 4, 12 ...; 2, 6 ...; 1, 3, 5 ...
        static constexpr int32_t kStart[4] = {0, 4, 2, 1};
        static constexpr int32_t kStep[4] = {8, 8, 4, 2};
        int64_t at = 0;
        for (int pass = 0; pass < 4 && at < decoded; ++pass)
            for (int32_t y = kStart[pass]; y < height && at < decoded; y += kStep[pass]) {
                const int64_t n = std::min<int64_t>(width, decoded - at);
                std::memcpy(output + static_cast<size_t>(y) * static_cast<size_t>(width), out + at,
                            static_cast<size_t>(n));
                at += width;
            }
    }
    outcome.pixels = decoded;
    return outcome;
}

void GifLzwDecode(TStream& stream, int32_t height, int32_t width, uint8_t* output, bool interlaced) {
    GifLzwDecodeImage(stream, height, width, output, interlaced);
}

// ---------------------------------------------------------------------------------------------
// Encoder

namespace {

constexpr int kHashSize = 5003;  // prime, about 80% above the largest number of entries
constexpr int kHashShift = 4;
constexpr int kBlock = 254;

struct GifEncoder {
    TStream& stream;
    int initialWidth;
    int clear, eoi;
    int codeWidth;
    int largestCode;
    int next;
    bool clearPending = false;
    uint32_t accumulator = 0;
    int accumulatedBits = 0;
    std::array<uint8_t, kBlock + 1> block{};  // length byte, then the data
    int blockCount = 0;
    std::array<int32_t, kHashSize> hashKey{};
    std::array<uint16_t, kHashSize> hashCode{};

    GifEncoder(TStream& s, int size)
        : stream(s), initialWidth(size + 1), clear(1 << size), eoi((1 << size) + 1), codeWidth(size + 1),
          largestCode((1 << (size + 1)) - 1), next((1 << size) + 2) {
        hashKey.fill(-1);
    }

    void FlushBlock() {
        if (blockCount == 0) return;
        block[0] = static_cast<uint8_t>(blockCount);
        stream.WriteBuffer(block.data(), blockCount + 1);
        blockCount = 0;
    }
    void PutByte(uint8_t b) {
        block[static_cast<size_t>(++blockCount)] = b;
        if (blockCount == kBlock) FlushBlock();
    }

    void WriteCode(int code) {
        accumulator |= static_cast<uint32_t>(code) << accumulatedBits;
        accumulatedBits += codeWidth;
        while (accumulatedBits >= 8) {
            PutByte(static_cast<uint8_t>(accumulator));
            accumulator >>= 8;
            accumulatedBits -= 8;
        }
        if (clearPending) {
            clearPending = false;
            codeWidth = initialWidth;
            largestCode = (1 << codeWidth) - 1;
        } else if (next > largestCode) {
            ++codeWidth;
            largestCode = codeWidth == kMaxWidth ? kMaxCodes : (1 << codeWidth) - 1;
        }
        if (code == eoi) {
            if (accumulatedBits > 0) PutByte(static_cast<uint8_t>(accumulator));
            accumulator = 0;
            accumulatedBits = 0;
            FlushBlock();
        }
    }
};

}  // namespace

void GifLzwEncode(TStream& stream, int32_t height, int32_t width, int32_t bitsPerPixel, const uint8_t* pixels,
                  bool interlaced) {
    const int size = std::clamp(bitsPerPixel, 2, 8);
    const uint8_t sizeByte = static_cast<uint8_t>(size);
    stream.WriteBuffer(&sizeByte, 1);
    auto encoder = std::make_unique<GifEncoder>(stream, size);
    GifEncoder& e = *encoder;
    const int mask = (1 << size) - 1;
    e.WriteCode(e.clear);

    int prefix = -1;
    auto encodeRow = [&](const uint8_t* row) {
        int32_t x = 0;
        if (prefix < 0) prefix = row[x++] & mask;
        int ent = prefix;
        for (; x < width; ++x) {
            const int c = row[x] & mask;
            const int32_t key = (c << 12) + ent;
            int index = (c << kHashShift) ^ ent;
            if (e.hashKey[static_cast<size_t>(index)] == key) {
                ent = e.hashCode[static_cast<size_t>(index)];
                continue;
            }
            if (e.hashKey[static_cast<size_t>(index)] >= 0) {
                const int step = index == 0 ? 1 : kHashSize - index;
                bool found = false;
                do {
                    index -= step;
                    if (index < 0) index += kHashSize;
                    if (e.hashKey[static_cast<size_t>(index)] == key) {
                        found = true;
                        break;
                    }
                } while (e.hashKey[static_cast<size_t>(index)] >= 0);
                if (found) {
                    ent = e.hashCode[static_cast<size_t>(index)];
                    continue;
                }
            }
            e.WriteCode(ent);
            ent = c;
            if (e.next > kMaxCodes - 1) {
                e.hashKey.fill(-1);
                e.next = e.clear + 2;
                e.clearPending = true;
                e.WriteCode(e.clear);
            } else {
                e.hashKey[static_cast<size_t>(index)] = key;
                e.hashCode[static_cast<size_t>(index)] = static_cast<uint16_t>(e.next++);
            }
        }
        prefix = ent;
    };

    if (pixels && width > 0 && height > 0) {
        auto rowOf = [&](int32_t y) { return pixels + static_cast<size_t>(y) * static_cast<size_t>(width); };
        if (!interlaced) {
            for (int32_t y = 0; y < height; ++y) encodeRow(rowOf(y));
        } else {
            static constexpr int32_t kStart[4] = {0, 4, 2, 1};
            static constexpr int32_t kStep[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int32_t y = kStart[pass]; y < height; y += kStep[pass]) encodeRow(rowOf(y));
        }
    }
    if (prefix >= 0) e.WriteCode(prefix);
    e.WriteCode(e.eoi);
    const uint8_t terminator = 0;
    stream.WriteBuffer(&terminator, 1);
}

}  // namespace quirelle
