#include "codecs/giflzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/iestreams.h"

namespace quirelle {

namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxWidth = 12;

// Where decoded pixels go: rows top first, or in the GIF pass order for interlaced images.
class PixelSink {
public:
    PixelSink(uint8_t* output, int32_t width, int32_t height, bool interlaced)
        : out_(output), width_(width), height_(height), interlaced_(interlaced) {
        done_ = !output || width <= 0 || height <= 0;
        row_ = out_;
    }

    bool Done() const { return done_; }
    int64_t Pixels() const { return pixels_; }

    // Writes count pixels from bytes, moving on through the rows; pixels past the last row are
    // dropped.
    void Put(const uint8_t* bytes, int32_t count) {
        while (count > 0 && !done_) {
            const int32_t n = std::min(count, width_ - column_);
            std::memcpy(row_ + column_, bytes, static_cast<size_t>(n));
            column_ += n;
            bytes += n;
            count -= n;
            pixels_ += n;
            if (column_ == width_) NextRow();
        }
    }

    // Room for n pixels in the current row: the place to write them, which then counts as
    // written; null when they do not fit (or the image is full).
    uint8_t* Take(int32_t n) {
        if (done_ || n > width_ - column_) return nullptr;
        uint8_t* place = row_ + column_;
        column_ += n;
        pixels_ += n;
        if (column_ == width_) NextRow();
        return place;
    }

    void PutOne(uint8_t value) {
        if (done_) return;
        row_[column_++] = value;
        ++pixels_;
        if (column_ == width_) NextRow();
    }

private:
    void NextRow() {
        column_ = 0;
        if (!interlaced_) {
            ++y_;
        } else {
            y_ += step_;
            // Passes: rows 0, 8, ...; 4, 12, ...; 2, 6, ...; 1, 3, ...
            static constexpr int32_t kStart[4] = {0, 4, 2, 1};
            static constexpr int32_t kStep[4] = {8, 8, 4, 2};
            while (y_ >= height_ && pass_ < 3) {
                ++pass_;
                y_ = kStart[pass_];
                step_ = kStep[pass_];
            }
        }
        if (y_ >= height_) {
            done_ = true;
            return;
        }
        row_ = out_ + static_cast<size_t>(y_) * static_cast<size_t>(width_);
    }

    uint8_t* out_;
    int32_t width_, height_;
    bool interlaced_;
    bool done_ = false;
    uint8_t* row_ = nullptr;
    int32_t y_ = 0, column_ = 0;
    int32_t pass_ = 0, step_ = 8;
    int64_t pixels_ = 0;
};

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
    if (size < 2 || size > 9) {
        setBack("the LZW minimum code size is outside 2 to 9");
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
    std::array<uint16_t, kMaxCodes> prefix{};
    std::array<uint8_t, kMaxCodes> suffix{};
    std::array<uint8_t, kMaxCodes> first{};   // first byte of each code's string
    std::array<uint16_t, kMaxCodes> length{};  // length of each code's string
    for (int i = 0; i < clear; ++i) {
        suffix[static_cast<size_t>(i)] = first[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        length[static_cast<size_t>(i)] = 1;
    }
    std::array<uint8_t, kMaxCodes> stack{};

    PixelSink sink(output, width, height, interlaced);
    CodeReader reader(data.data(), data.size());
    int codeWidth = size + 1;
    int next = eoi + 1;
    int limit = 1 << codeWidth;
    int previous = -1;  // none: the first code after the start or a Clear adds no entry

    // Writes a code's string: the table walk gives it last byte first, so it is written from its
    // end, straight into the row when it fits there, else through the stack.
    auto emit = [&](int code) {
        const int n = length[static_cast<size_t>(code)];
        if (uint8_t* place = sink.Take(n)) {
            for (int k = n, c = code; k > 0; c = prefix[static_cast<size_t>(c)]) place[--k] = suffix[static_cast<size_t>(c)];
            return;
        }
        int i = kMaxCodes;
        for (int c = code; i > kMaxCodes - n; c = prefix[static_cast<size_t>(c)])
            stack[static_cast<size_t>(--i)] = suffix[static_cast<size_t>(c)];
        sink.Put(stack.data() + i, n);
    };
    auto add = [&](int pre, uint8_t byte) {
        if (next >= kMaxCodes) return;
        prefix[static_cast<size_t>(next)] = static_cast<uint16_t>(pre);
        suffix[static_cast<size_t>(next)] = byte;
        first[static_cast<size_t>(next)] = first[static_cast<size_t>(pre)];
        length[static_cast<size_t>(next)] = static_cast<uint16_t>(length[static_cast<size_t>(pre)] + 1);
        ++next;
        if (next == limit && codeWidth < kMaxWidth) {
            limit <<= 1;
            ++codeWidth;
        }
    };

    int code = 0;
    if (!reader.Read(codeWidth, code)) {
        outcome.ending = GifLzwOutcome::DataEnded;
        outcome.pixels = sink.Pixels();
        return outcome;
    }
    for (;;) {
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
            sink.PutOne(static_cast<uint8_t>(code));
            previous = code;
        } else if (code < next) {
            emit(code);
            add(previous, first[static_cast<size_t>(code)]);
            previous = code;
        } else if (code == next) {
            add(previous, first[static_cast<size_t>(previous)]);
            emit(code);
            previous = code;
        } else {
            setBack("the LZW data holds an undefined code");
            break;
        }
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
    outcome.pixels = sink.Pixels();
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
