#include "image/iedib.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <vector>

#include "image/iebitmap.h"
#include "image/ieconvert.h"
#include "platform/iebytes.h"

namespace quirelle {

namespace {

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }

// Bytes [offset, offset + length) of a block, clipped to it (empty when offset lies beyond).
std::span<const uint8_t> Clip(std::span<const uint8_t> block, uint64_t offset, uint64_t length) {
    if (offset >= block.size()) return {};
    return block.subspan(static_cast<size_t>(offset), static_cast<size_t>(std::min<uint64_t>(length, block.size() - offset)));
}

// Writes DIB rows into the buffer: stored row k is buffer row height - 1 - k (bottom-up) or k
// (top-down). Rows are only written, never read back from a temporary file.
class RowSink {
public:
    RowSink(TIEBitmap& bitmap, bool topDown)
        : bitmap_(bitmap), topDown_(topDown), height_(bitmap.Height()), mode_(bitmap.AccessMode) {
        bitmap.AccessMode = AccessWrite;
    }
    ~RowSink() {
        try {
            BitmapConverter::ReleaseRow(bitmap_);
        } catch (...) {
            // The write-back error of the last row already surfaced through Finish, or the import
            // is being abandoned by another error.
        }
        bitmap_.AccessMode = mode_;
    }
    RowSink(const RowSink&) = delete;
    RowSink& operator=(const RowSink&) = delete;

    // The buffer row for stored row k, its fill bytes cleared; null past the last row.
    uint8_t* Row(int64_t k, size_t used) {
        if (k < 0 || k >= height_) return nullptr;
        const auto y = static_cast<int32_t>(topDown_ ? k : height_ - 1 - k);
        uint8_t* row = bitmap_.RowAddress(y);
        if (!row) return nullptr;
        const auto length = static_cast<size_t>(bitmap_.RowLength());
        if (length > used) std::memset(row + used, 0, length - used);
        return row;
    }
    void Finish() { BitmapConverter::ReleaseRow(bitmap_); }

private:
    TIEBitmap& bitmap_;
    bool topDown_;
    int64_t height_;
    uint8_t mode_;
};

struct Layout {
    int64_t width = 0, height = 0, stride = 0;
    int bitCount = 0;
    bool topDown = false;
    std::array<BgrColor, 256> table{};
    int tableEntries = 0;  // entries actually inside the block
    std::span<const uint8_t> rows;
};

// Whether the rows hold the data of the whole image. Run-length data must be able to code every
// pixel at the format's densest rate (a two-byte run of 255 pixels); pixels it leaves unset are
// still filled, but a few bytes cannot stand for an image of any size. Other rows must be there
// in full, except the padding of the last one; depths and compressions that are not decoded are
// measured the same way, at no less than one bit per pixel. All sizes are compared by division,
// so that no product of header fields can overflow.
bool RowsArePresent(const Layout& dib, uint32_t compression) {
    const auto present = static_cast<uint64_t>(dib.rows.size());
    const auto width = static_cast<uint64_t>(dib.width), height = static_cast<uint64_t>(dib.height);
    if ((dib.bitCount == 8 && compression == BI_RLE8) || (dib.bitCount == 4 && compression == BI_RLE4)) {
        const uint64_t codable = present / 2 * 255;  // pixels
        return height <= codable / width;
    }
    const auto bits = static_cast<uint64_t>(std::max(dib.bitCount, 1));
    const uint64_t stride = (width * bits + 31) / 32 * 4;
    const uint64_t lastRow = (width * bits + 7) / 8;
    return present >= lastRow && (present - lastRow) / stride >= height - 1;
}

// Uncompressed rows: each stored row is decoded by decode(rowBytes, bufferRow) from a full copy
// of its stride (bytes beyond the block read as 0).
template <class Decode>
void ImportRows(const Layout& dib, RowSink& sink, size_t used, Decode decode) {
    std::vector<uint8_t> staging;  // for rows the block holds only part of (or none)
    const auto stride = static_cast<size_t>(dib.stride);
    for (int64_t k = 0; k < dib.height; ++k) {
        uint8_t* dst = sink.Row(k, used);
        if (!dst) break;
        const uint64_t start = static_cast<uint64_t>(k) * stride;
        const std::span<const uint8_t> present = Clip(dib.rows, start, stride);
        const uint8_t* src = present.data();
        if (present.size() < stride) {
            staging.assign(stride, 0);
            if (!present.empty()) std::memcpy(staging.data(), present.data(), present.size());
            src = staging.data();
        }
        decode(src, dst);
    }
}

// Run-length coded 8-bit (RLE8) or 4-bit (RLE4) indices. Pixels the data leaves unset (after a
// delta, an early end of line or end of bitmap, or truncated data) take colour-table entry 0.
void ImportRle(const Layout& dib, RowSink& sink, bool rle4) {
    const auto width = static_cast<size_t>(dib.width);
    const size_t used = width * 3;
    DecodeDibRle(dib.rows, dib.width, dib.height, rle4, [&](int64_t k, const uint8_t* idx) {
        if (uint8_t* dst = sink.Row(k, used))
            for (size_t i = 0; i < width; ++i) {
                const BgrColor& c = dib.table[idx[i]];
                dst[3 * i] = c.b, dst[3 * i + 1] = c.g, dst[3 * i + 2] = c.r;
            }
        return true;
    });
}

}  // namespace

DibRleEnd DecodeDibRle(std::span<const uint8_t> data, int64_t width, int64_t height, bool rle4,
                       const std::function<bool(int64_t, const uint8_t*)>& row) {
    if (width < 1 || height < 1) return DibRleEnd::Complete;
    const auto w = static_cast<size_t>(width);
    std::vector<uint8_t> indices(w, 0);
    int64_t k = 0, written = 0;
    size_t x = 0;
    bool decoding = true;
    const std::vector<uint8_t> blank(w, 0);
    // Hands stored rows up to k to the caller: the rows skipped before k as entry 0, then row k.
    auto flush = [&] {
        for (; decoding && written < k && written < height; ++written) decoding = row(written, blank.data());
        if (decoding && k < height && written == k) {
            decoding = row(k, indices.data());
            ++written;
        }
        std::fill(indices.begin(), indices.end(), uint8_t{0});
    };
    auto emit = [&](uint8_t index) {
        if (x < w) indices[x] = index;
        ++x;
    };
    DibRleEnd end = DibRleEnd::DataEnded;
    size_t pos = 0;
    while (decoding && k < height) {
        if (pos + 2 > data.size()) break;
        const uint8_t count = data[pos], value = data[pos + 1];
        pos += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i) emit(rle4 ? ((i & 1) ? value & 15 : value >> 4) : value);
            continue;
        }
        if (value == 0) {  // end of line
            flush();
            ++k;
            x = 0;
        } else if (value == 1) {  // end of bitmap
            end = DibRleEnd::Complete;
            break;
        } else if (value == 2) {  // delta: dx pixels to the right of the current column, dy rows up
            if (pos + 2 > data.size()) break;
            const uint8_t dx = data[pos], dy = data[pos + 1];
            pos += 2;
            if (dy > 0) {
                flush();
                k += dy;
                if (k >= height) {
                    end = DibRleEnd::LeftImage;
                    break;
                }
            }
            x += dx;
        } else {  // absolute run of `value` pixels, padded to an even number of bytes
            const size_t bytes = rle4 ? (value + 1u) / 2 : value;
            const size_t present = std::min(bytes, data.size() - pos);
            for (size_t i = 0; i < value; ++i) {
                const size_t at = rle4 ? i / 2 : i;
                if (at >= present) break;
                const uint8_t b = data[pos + at];
                emit(rle4 ? ((i & 1) ? b & 15 : b >> 4) : b);
            }
            pos = std::min(data.size(), pos + bytes + (bytes & 1));
        }
    }
    // Every row ended (the last one by its end of line, or by holding a full row of pixels).
    if (end == DibRleEnd::DataEnded && (k >= height || (k == height - 1 && x >= w))) end = DibRleEnd::Complete;
    if (decoding)
        flush();  // the row in progress
    else
        end = DibRleEnd::Stopped;
    for (; written < height; ++written) row(written, blank.data());
    return end;
}

bool ReadBitmapInfoHeader(std::span<const uint8_t> block, BITMAPINFOHEADER& h) {
    if (!block.data() || block.size() < BITMAPINFOHEADER_SIZE) return false;
    const uint8_t* p = block.data();
    h.biSize = LoadLe32(p);
    h.biWidth = static_cast<int32_t>(LoadLe32(p + 4));
    h.biHeight = static_cast<int32_t>(LoadLe32(p + 8));
    h.biPlanes = LoadLe16(p + 12);
    h.biBitCount = LoadLe16(p + 14);
    h.biCompression = LoadLe32(p + 16);
    h.biSizeImage = LoadLe32(p + 20);
    h.biXPelsPerMeter = static_cast<int32_t>(LoadLe32(p + 24));
    h.biYPelsPerMeter = static_cast<int32_t>(LoadLe32(p + 28));
    h.biClrUsed = LoadLe32(p + 32);
    h.biClrImportant = LoadLe32(p + 36);
    return true;
}

void WriteBitmapInfoHeader(const BITMAPINFOHEADER& h, uint8_t* out) {
    PutU32(out, h.biSize);
    PutU32(out + 4, static_cast<uint32_t>(h.biWidth));
    PutU32(out + 8, static_cast<uint32_t>(h.biHeight));
    PutU16(out + 12, h.biPlanes);
    PutU16(out + 14, h.biBitCount);
    PutU32(out + 16, h.biCompression);
    PutU32(out + 20, h.biSizeImage);
    PutU32(out + 24, static_cast<uint32_t>(h.biXPelsPerMeter));
    PutU32(out + 28, static_cast<uint32_t>(h.biYPelsPerMeter));
    PutU32(out + 32, h.biClrUsed);
    PutU32(out + 36, h.biClrImportant);
}

int32_t ImportDib(std::span<const uint8_t> block, TIEBitmap& bitmap, std::span<const uint8_t> bits) {
    BITMAPINFOHEADER h;
    if (!ReadBitmapInfoHeader(block, h) || h.biSize < BITMAPINFOHEADER_SIZE) return 0;
    const int32_t bitCount = h.biBitCount;
    const PixelFormatCode format = bitCount == 1 ? ie1g : ie24RGB;

    Layout dib;
    dib.bitCount = bitCount;
    dib.width = h.biWidth;
    dib.topDown = h.biHeight < 0;
    dib.height = dib.topDown ? -static_cast<int64_t>(h.biHeight) : h.biHeight;
    dib.stride = (dib.width * bitCount + 31) / 32 * 4;

    // Bit-field masks: after a 40-byte header, or the header's own mask fields in the longer
    // header versions (which put them at the same offset).
    uint64_t offset = h.biSize;
    const bool bitFields = h.biCompression == BI_BITFIELDS && (bitCount == 16 || bitCount == 32);
    uint32_t masks[3] = {0, 0, 0};
    if (bitFields) {
        const uint64_t at = h.biSize >= 52 ? 40 : h.biSize;
        for (int i = 0; i < 3; ++i) {
            const std::span<const uint8_t> m = Clip(block, at + 4u * i, 4);
            if (m.size() == 4) masks[i] = LoadLe32(m.data());
        }
        if (h.biSize < 52) offset += 12;
    }
    if (!masks[0] && !masks[1] && !masks[2]) {
        if (bitCount == 16)
            masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
        else
            masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }

    // Colour table: biClrUsed entries, or 2, 16, 256 for 1, 4, 8 bits when that is 0. Deeper
    // images may carry one too (for display); their rows follow it.
    const uint64_t entries =
        bitCount <= 8 && h.biClrUsed == 0 ? (uint64_t{1} << std::clamp(bitCount, 0, 8)) : h.biClrUsed;
    const std::span<const uint8_t> table = Clip(block, offset, 4 * entries);
    dib.tableEntries = static_cast<int>(std::min<size_t>(table.size() / 4, 256));
    for (int i = 0; i < dib.tableEntries; ++i) {
        const uint8_t* q = table.data() + 4 * i;
        dib.table[static_cast<size_t>(i)] = BgrColor{q[0], q[1], q[2]};
    }
    offset += 4 * entries;
    dib.rows = bits.data() ? bits : Clip(block, offset, UINT64_MAX);

    // The image is allocated only when its size is valid and its rows are there: the buffer can
    // then never be larger than the data could describe, whatever the header claims, and
    // Allocate is left to decide between memory and the temporary file. A refusal leaves the
    // buffer empty, like an allocation that fails.
    if (dib.width < 1 || dib.height < 1 || dib.height > INT32_MAX || !RowsArePresent(dib, h.biCompression)) {
        bitmap.Allocate(0, 0, format);
        return bitCount;
    }
    if (!bitmap.Allocate(h.biWidth, static_cast<int32_t>(dib.height), format)) return bitCount;

    RowSink sink(bitmap, dib.topDown);
    const auto width = static_cast<size_t>(dib.width);
    const uint32_t compression = h.biCompression;
    if (bitCount == 1 && compression == BI_RGB) {
        // The rows are ie1g rows already; a table of white then black means 1 = black.
        const bool invert = dib.tableEntries >= 2 && dib.table[0] == BgrColor{255, 255, 255} &&
                            dib.table[1] == BgrColor{0, 0, 0};
        const auto length = std::min<size_t>(static_cast<size_t>(dib.stride), static_cast<size_t>(bitmap.RowLength()));
        ImportRows(dib, sink, length, [&](const uint8_t* src, uint8_t* dst) {
            std::memcpy(dst, src, length);
            if (invert)
                for (size_t i = 0; i < length; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
        });
    } else if (bitCount == 4 && compression == BI_RGB) {
        ImportRows(dib, sink, width * 3, [&](const uint8_t* src, uint8_t* dst) {
            for (size_t x = 0; x < width; ++x) {
                const uint8_t index = (x & 1) ? src[x >> 1] & 15 : src[x >> 1] >> 4;
                const BgrColor& c = dib.table[index];
                dst[3 * x] = c.b, dst[3 * x + 1] = c.g, dst[3 * x + 2] = c.r;
            }
        });
    } else if (bitCount == 8 && compression == BI_RGB) {
        ImportRows(dib, sink, width * 3, [&](const uint8_t* src, uint8_t* dst) {
            for (size_t x = 0; x < width; ++x) {
                const BgrColor& c = dib.table[src[x]];
                dst[3 * x] = c.b, dst[3 * x + 1] = c.g, dst[3 * x + 2] = c.r;
            }
        });
    } else if ((bitCount == 8 && compression == BI_RLE8) || (bitCount == 4 && compression == BI_RLE4)) {
        ImportRle(dib, sink, bitCount == 4);
    } else if ((bitCount == 16 || bitCount == 32) && (compression == BI_RGB || compression == BI_BITFIELDS)) {
        const DibBitField red(masks[0]), green(masks[1]), blue(masks[2]);
        const bool plain32 = bitCount == 32 && masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF;
        ImportRows(dib, sink, width * 3, [&](const uint8_t* src, uint8_t* dst) {
            if (plain32) {
                for (size_t x = 0; x < width; ++x)
                    dst[3 * x] = src[4 * x], dst[3 * x + 1] = src[4 * x + 1], dst[3 * x + 2] = src[4 * x + 2];
                return;
            }
            for (size_t x = 0; x < width; ++x) {
                const uint32_t v = bitCount == 16 ? LoadLe16(src + 2 * x) : LoadLe32(src + 4 * x);
                dst[3 * x] = blue.Of(v), dst[3 * x + 1] = green.Of(v), dst[3 * x + 2] = red.Of(v);
            }
        });
    } else if (bitCount == 24 && compression == BI_RGB) {
        ImportRows(dib, sink, width * 3, [&](const uint8_t* src, uint8_t* dst) { std::memcpy(dst, src, width * 3); });
    } else {
        // Depths and compressions this import does not decode (packed video formats among them)
        // leave the image black.
        for (int64_t k = 0; k < dib.height; ++k) sink.Row(k, 0);
    }
    sink.Finish();
    return bitCount;
}

int32_t ImportDib(HGLOBAL block, TIEBitmap& bitmap, std::span<const uint8_t> bits) {
    void* address = GlobalLock(block);
    if (!address) return 0;
    struct Unlock {
        HGLOBAL block;
        ~Unlock() { GlobalUnlock(block); }
    } unlock{block};
    return ImportDib(std::span<const uint8_t>(static_cast<const uint8_t*>(address), GlobalSize(block)), bitmap, bits);
}

}  // namespace quirelle
