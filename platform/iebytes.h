// Byte-order loads and a bounds-checked reader over bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quirelle {

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// A cursor over a block of bytes that never reads outside it. A read that does not fit returns
// zeros (or false), leaves the position where it was and marks the reader failed; Ok() tells
// afterwards whether every read so far was whole, so a header can be parsed field by field and
// checked once.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
    explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}

    size_t Size() const { return size_; }
    size_t Position() const { return pos_; }
    size_t Remaining() const { return size_ - pos_; }
    bool Ok() const { return ok_; }

    // Moves to an absolute position (up to the end); false (and failed) beyond it.
    bool Seek(size_t position) {
        if (position > size_) return Fail();
        pos_ = position;
        return true;
    }
    bool Skip(size_t count) { return count <= Remaining() ? (pos_ += count, true) : Fail(); }

    // Copies count bytes out; false (nothing copied) when they are not all there.
    bool Read(void* out, size_t count) {
        if (count > Remaining()) return Fail();
        if (count) std::memcpy(out, data_ + pos_, count);
        pos_ += count;
        return true;
    }
    // The next count bytes in place; empty (and failed) when they are not all there.
    std::span<const uint8_t> Bytes(size_t count) {
        if (count > Remaining()) {
            Fail();
            return {};
        }
        std::span<const uint8_t> out(data_ + pos_, count);
        pos_ += count;
        return out;
    }

    uint8_t U8() { return Take<1>() ? data_[pos_ - 1] : 0; }
    uint16_t Le16() { return Take<2>() ? LoadLe16(data_ + pos_ - 2) : 0; }
    uint32_t Le32() { return Take<4>() ? LoadLe32(data_ + pos_ - 4) : 0; }
    uint16_t Be16() { return Take<2>() ? LoadBe16(data_ + pos_ - 2) : 0; }
    uint32_t Be32() { return Take<4>() ? LoadBe32(data_ + pos_ - 4) : 0; }

private:
    bool Fail() {
        ok_ = false;
        return false;
    }
    template <size_t N>
    bool Take() {
        if (N > Remaining()) return Fail();
        pos_ += N;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace quirelle
