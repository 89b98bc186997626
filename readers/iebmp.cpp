/*
 * Reads a Windows bitmap (with or without its 14-byte file header, with a 12-byte core header or
 * an info header of 16 bytes or more) into a TIEBitmap. ReadBmp parses the headers into a
 * BmpHeader, sets the parameter set (resolution, colour map, sizes, channels) and returns there
 * when paramsOnly is set. Otherwise it checks the data size, allocates an ie1g, ie8p or ie24RGB
 * buffer and fills it, either through DecodeDibRle for run-length data or row by row, in place or
 * through BmpRowDecoder. Alpha goes to a separate ie8g mask, which is dropped when it is uniform.
 * Missing data is painted white and reported through progress.Fail; ReadBmpStream adapts
 * ReaderExtra to ReadBmp.
 */
#include "readers/iebmp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/iedib.h"
#include "params/iereadlimits.h"
#include "platform/iebytes.h"
#include "platform/ieexception.h"

namespace quirelle {

namespace {

// The info header's compression codes; 0 means uncompressed.
constexpr uint32_t kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6;
constexpr BgrColor kWhite{255, 255, 255}, kBlack{0, 0, 0};

// Reports progress per row, calling the notifier only when the percentage changes.
struct RowProgress {
    ProgressRecord& progress;
    // Starts at -1 so that the first row always notifies, even at 0%.
    int32_t last = -1;
    void Row(int64_t done) {
        // With PercentPerUnit = 100 / height, a 50-row image notifies on every row, while a
        // 1000-row image notifies about once every ten rows.
        const auto percent = static_cast<int32_t>(std::nearbyint(static_cast<double>(done) * progress.PercentPerUnit));
        if (percent != last) {
            last = percent;
            progress.Notify(percent);
        }
    }
};

// Writes white (or, for ie8p, index 0) from pixel `from` to the end of a buffer row.
void BlankFrom(uint8_t* row, PixelFormatCode format, int64_t width, int64_t from, int32_t rowLength) {
    // A null row, as RowAddress may return, is ignored, and so is a start at or past the row's
    // end.
    if (!row || from >= width) return;
    switch (format) {
        case ie1g: {
            int64_t x = from;
            // Sets single bits until x is byte-aligned, then fills whole bytes to rowLength,
            // padding included. For example, from = 5 sets bits 5 to 7 of byte 0 and then fills
            // from byte 1 onward.
            for (; x < width && (x & 7); ++x) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            if (x < width) std::memset(row + (x >> 3), 0xFF, static_cast<size_t>(rowLength - (x >> 3)));
            break;
        }
        case ie8p: std::memset(row + from, 0, static_cast<size_t>(width - from)); break;
        // Any other format is treated as three bytes per pixel; ReadBmp uses only ie24RGB here.
        default: std::memset(row + 3 * from, 0xFF, static_cast<size_t>(3 * (width - from))); break;
    }
}

// The header fields the decoding needs, whichever header they came from.
struct BmpHeader {
    // These are 64-bit so that the magnitude of a negative 32-bit height, up to 2^31, fits.
    int64_t width = 0, height = 0;
    bool topDown = false, core = false;
    int32_t bits = 0;
    uint32_t compression = 0;
    // In the order red, green, blue, alpha.
    uint32_t masks[4] = {0, 0, 0, 0};
    bool hasMasks = false;
};

// An alpha bit field scaled to the full 0-255 range (a 1-bit alpha is 0 or 255, not 0 or 128).
uint8_t FullRange(const DibBitField& field, uint32_t v) {
    if (field.width >= 8) return field.Of(v);
    // The caller passes only nonzero alpha masks, so width is at least 1 and the divisor is never
    // 0. For a 2-bit field, the value 2 gives 2 * 255 / 3 = 170.
    const uint32_t bits = (v & field.mask) >> field.shift;
    return static_cast<uint8_t>(bits * 255 / ((1u << field.width) - 1));
}

}  // namespace

BmpRowDecoder::BmpRowDecoder(int32_t bits, int32_t width, PixelFormatCode output, const BgrColor* table,
                             const uint32_t* masks, bool invert1)
    : bits_(bits), width_(width), output_(output), table_(table), invert1_(invert1) {
    // Mask order is red, green, blue, alpha.
    if (masks) std::copy(masks, masks + 4, masks_);
    // No masks, or all colour masks zero, fall back to 5-5-5 for 16 bits and 8-8-8 otherwise. The
    // alpha mask is kept when masks were given; without masks it defaults to the top byte for 32
    // bits.
    if (!masks || (!masks_[0] && !masks_[1] && !masks_[2])) {
        if (bits == 16)
            masks_[0] = 0x7C00, masks_[1] = 0x03E0, masks_[2] = 0x001F;
        else
            masks_[0] = 0xFF0000, masks_[1] = 0xFF00, masks_[2] = 0xFF;
        masks_[3] = masks ? masks_[3] : (bits == 32 ? 0xFF000000u : 0);
    }
    // A byte-aligned blue, green, red, alpha layout, which Decode copies byte by byte instead of
    // extracting fields.
    plainMasks_ = bits == 32 && masks_[0] == 0xFF0000 && masks_[1] == 0xFF00 && masks_[2] == 0xFF &&
                  (masks_[3] == 0xFF000000u || masks_[3] == 0);
    // Alpha exists only for 16- and 32-bit data that has an alpha mask.
    hasAlpha_ = (bits == 32 || bits == 16) && masks_[3] != 0;
    if (bits == 8 && table)
        for (size_t i = 0; i < 256; ++i) {
            const BgrColor& c = table[i];
            const uint8_t bytes[4] = {c.b, c.g, c.r, 0};
            // Each palette entry is packed as four bytes, blue, green, red and 0, so one 4-byte
            // store writes one output pixel.
            std::memcpy(&packed_[i], bytes, 4);
        }
}

void BmpRowDecoder::Decode(const uint8_t* src, uint8_t* dst, uint8_t* alpha) const {
    const auto width = static_cast<size_t>(width_);
    // The rows are copied or inverted as whole bytes, (width + 7) / 8 of them; ReadBmp picks ie1g
    // only for 1-bit data.
    if (output_ == ie1g) {
        const size_t length = (width + 7) / 8;
        if (invert1_)
            for (size_t i = 0; i < length; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
        else
            std::memcpy(dst, src, length);
        return;
    }
    if (bits_ <= 8) {
        const int bits = bits_;
        const int perByte = 8 / bits;
        const unsigned valueMask = (1u << bits) - 1;
        auto index = [&](size_t x) -> uint8_t {
            if (bits == 8) return src[x];
            // Pixels are packed from the most significant bits. For 4 bits and x = 3, perByte is 2
            // and shift = 8 - 4 - 1 * 4 = 0, so the value is the low nibble of byte 1. For 2 bits
            // and x = 1, shift is 4.
            const size_t shift = 8 - bits - (x % static_cast<size_t>(perByte)) * static_cast<size_t>(bits);
            return static_cast<uint8_t>((src[x / static_cast<size_t>(perByte)] >> shift) & valueMask);
        };
        if (output_ == ie8p) {
            if (bits == 8)
                std::memcpy(dst, src, width);
            else
                for (size_t x = 0; x < width; ++x) dst[x] = index(x);
            return;
        }
        if (bits == 8 && width > 0) {
            // Four-byte stores from a packed table, each overlapping the next pixel's first byte.
            for (size_t x = 0; x + 1 < width; ++x) std::memcpy(dst + 3 * x, &packed_[src[x]], 4);
            // The last pixel is written byte by byte, so that the 4-byte store cannot write one
            // byte past 3 * width. The ascending order of the loop lets each store's trailing 0 be
            // overwritten by the next pixel.
            const BgrColor& c = table_[src[width - 1]];
            uint8_t* last = dst + 3 * (width - 1);
            last[0] = c.b, last[1] = c.g, last[2] = c.r;
            return;
        }
        for (size_t x = 0; x < width; ++x) {
            const BgrColor& c = table_[index(x)];
            dst[3 * x] = c.b, dst[3 * x + 1] = c.g, dst[3 * x + 2] = c.r;
        }
        return;
    }
    // The 24-bit bytes are stored blue, green, red, as in the buffer, so rows copy unchanged.
    if (bits_ == 24) {
        std::memcpy(dst, src, width * 3);
        return;
    }
    if (plainMasks_) {
        for (size_t x = 0; x < width; ++x) {
            dst[3 * x] = src[4 * x], dst[3 * x + 1] = src[4 * x + 1], dst[3 * x + 2] = src[4 * x + 2];
        }
        if (alpha) {
            if (masks_[3])
                for (size_t x = 0; x < width; ++x) alpha[x] = src[4 * x + 3];
            else
                std::memset(alpha, 255, width);
        }
        return;
    }
    // The general path: each 16- or 32-bit little-endian value is split with its four masks.
    // Without an alpha mask, the alpha is 255.
    const DibBitField red(masks_[0]), green(masks_[1]), blue(masks_[2]), opacity(masks_[3]);
    for (size_t x = 0; x < width; ++x) {
        const uint32_t v = bits_ == 16 ? LoadLe16(src + 2 * x) : LoadLe32(src + 4 * x);
        dst[3 * x] = blue.Of(v), dst[3 * x + 1] = green.Of(v), dst[3 * x + 2] = red.Of(v);
        if (alpha) alpha[x] = masks_[3] ? FullRange(opacity, v) : 255;
    }
}

int32_t DpiFromPixelsPerMetre(int64_t value) {
    // Pixels per metre times 0.0254. For example, 2835 gives 72.009, which rounds to 72, and 3780
    // gives 96.
    const double dpi = std::nearbyint(static_cast<double>(value) / 100.0 * 2.54);
    // Zero, negative and tiny values that round below 1 (such as 19, which gives 0.48) fall back
    // to DefaultDpi.
    if (!(dpi >= 1)) return DefaultDpi;
    return dpi > INT32_MAX ? INT32_MAX : static_cast<int32_t>(dpi);
}

void ReadBmp(TStream& stream, TIEBitmap& bitmap, int64_t availableSize, bool skipAlpha,
             std::unique_ptr<TIEBitmap>& mask, bool headerless, bool paramsOnly, ProgressRecord& progress,
             TIOParamsVals& params) {
    // All offsets, including the file header's data offset, are relative to this starting
    // position.
    const int64_t start = stream.Position();
    const int64_t streamSize = stream.Size();
    uint32_t fileSize = 0, dataOffset = 0;
    // Without a file header, the file size is taken as the rest of the stream, clamped to 32 bits,
    // and the data offset stays 0.
    if (headerless || params.BmpNoFileHeader) {
        fileSize = static_cast<uint32_t>(std::clamp<int64_t>(streamSize - start, 0, UINT32_MAX));
    } else {
        uint8_t fh[14];
        if (stream.Read(fh, 14) != 14) {
            progress.Fail("the file is too short for a bitmap file header");
            return;
        }
        if (LoadLe16(fh) != 0x4D42) {
            progress.Fail("not a Windows bitmap (no \"BM\" signature)");
            return;
        }
        fileSize = LoadLe32(fh + 2);
        dataOffset = LoadLe32(fh + 10);
    }
    // A caller's positive size takes precedence; otherwise the file header's size is used. With
    // neither, the stream's end is the bitmap's end.
    if (availableSize <= 0 && fileSize != 0) availableSize = fileSize;
    // The bitmap ends at the stream's end or where the caller says, whichever comes first.
    const int64_t end = availableSize > 0 ? std::min(streamSize, start + availableSize) : streamSize;

    uint8_t sizeBytes[4];
    // The size field is peeked at and the stream is rewound, so that the header read below starts
    // with this field again.
    const int64_t headerStart = stream.Position();
    if (stream.Read(sizeBytes, 4) != 4) {
        progress.Fail("the bitmap's info header is missing");
        return;
    }
    const uint32_t headerSize = LoadLe32(sizeBytes);
    stream.Seek(headerStart, soBeginning);
    params.ClearColorMap();

    BmpHeader h;
    std::array<BgrColor, 256> table{};
    if (headerSize == 12) {
        uint8_t core[12];
        if (stream.Read(core, 12) != 12) {
            progress.Fail("the bitmap's core header is cut short");
            return;
        }
        h.core = true;
        // Core dimensions are 16-bit, and the height is never read as negative here. Offset 8, the
        // plane count, is not used.
        h.width = LoadLe16(core + 4);
        h.height = LoadLe16(core + 6);
        h.bits = LoadLe16(core + 10);
        params.BmpVersion = 2;
        params.SetResolutionX(DefaultDpi);
        params.SetResolutionY(DefaultDpi);
        // A core colour table has three bytes per entry and always 2^bits entries. The map is set
        // even when the table is cut short, with the missing entries left as zero-initialised.
        if (h.bits <= 8) {
            const int32_t entries = 1 << std::max(h.bits, 0);
            std::vector<uint8_t> raw(static_cast<size_t>(3 * entries));
            const int64_t got = stream.Read(raw.data(), static_cast<int64_t>(raw.size()));
            const int32_t present = static_cast<int32_t>(std::max<int64_t>(got, 0) / 3);
            for (int32_t i = 0; i < present; ++i) table[static_cast<size_t>(i)] = {raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]};
            params.SetColorMap(table.data(), entries);
            if (present < entries) {
                progress.Fail("the bitmap's colour table is cut short");
                return;
            }
        }
    } else {
        // The header must lie within the bitmap's end, which rejects sizes that would make later
        // reads run past it.
        if (headerSize < 16 || headerSize > static_cast<uint64_t>(end - headerStart)) {
            progress.Fail(FormatText("the bitmap's info header size %u is not valid", headerSize));
            return;
        }
        // Only the first 64 bytes are used. A shorter header, such as a 16-byte one, leaves the
        // remaining fields at 0 (compression 0, no resolution, no colour count).
        uint8_t info[64] = {};
        const auto taken = static_cast<int64_t>(std::min<uint32_t>(64, headerSize));
        if (stream.Read(info, taken) != taken) {
            progress.Fail("the bitmap's info header is cut short");
            return;
        }
        // Longer headers, such as the 108- and 124-byte ones, are skipped to their end, so that
        // masks or a colour table read next start at the right place.
        if (headerSize > 64) stream.Seek(headerStart + headerSize, soBeginning);
        params.BmpVersion = headerSize == 40 ? 1 : headerSize == 64 ? 3 : 0;
        const auto rawHeight = static_cast<int32_t>(LoadLe32(info + 8));
        h.width = static_cast<int32_t>(LoadLe32(info + 4));
        h.topDown = rawHeight < 0;
        // A negative height marks rows stored top to bottom. INT32_MIN becomes 2^31, which is
        // refused later unless paramsOnly is set.
        h.height = h.topDown ? -int64_t{rawHeight} : rawHeight;
        h.bits = LoadLe16(info + 14);
        h.compression = LoadLe32(info + 16);
        params.SetResolutionX(DpiFromPixelsPerMetre(static_cast<int32_t>(LoadLe32(info + 24))));
        params.SetResolutionY(DpiFromPixelsPerMetre(static_cast<int32_t>(LoadLe32(info + 28))));
        // Bit-field masks: inside the longer headers; after a 40-byte header (red, green, blue,
        // and alpha for the alpha variant), before any colour table.
        if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
            h.hasMasks = true;
            // Headers of 52 bytes or more carry the red, green and blue masks at offset 40.
            // Shorter ones are followed by 12 mask bytes, or 16 with alpha.
            if (headerSize >= 52) {
                for (int i = 0; i < 3; ++i) h.masks[i] = LoadLe32(info + 40 + 4 * i);
            } else {
                const int count = h.compression == kAlphaBitFields ? 4 : 3;
                uint8_t m[16] = {};
                if (stream.Read(m, 4 * count) != 4 * count) {
                    progress.Fail("the bitmap's colour masks are cut short");
                    return;
                }
                for (int i = 0; i < count; ++i) h.masks[i] = LoadLe32(m + 4 * i);
            }
        }
        // The alpha mask at offset 52 is read from any header of 56 bytes or more, whatever the
        // compression.
        if (headerSize >= 56) h.masks[3] = LoadLe32(info + 52);
        uint32_t colours = LoadLe32(info + 32);
        // A colour count above 256 is treated as absent; an absent count means the full 2^bits for
        // 1 to 8 bits. For example, 4-bit data with a count of 0 reads 16 four-byte entries.
        if (colours > 256) colours = 0;
        if (colours == 0 && h.bits >= 1 && h.bits <= 8) colours = 1u << h.bits;
        if (colours) {
            std::vector<uint8_t> raw(4 * size_t{colours});
            const int64_t got = stream.Read(raw.data(), static_cast<int64_t>(raw.size()));
            const auto present = static_cast<uint32_t>(std::max<int64_t>(got, 0) / 4);
            for (uint32_t i = 0; i < present; ++i) table[i] = {raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
            params.SetColorMap(table.data(), static_cast<int32_t>(colours));
            if (present < colours) {
                progress.Fail("the bitmap's colour table is cut short");
                return;
            }
        }
    }

    // For example, 16 bits give 5 bits per channel and 3 channels, and 32 bits give 8 bits and 4
    // channels.
    params.ChannelBits = h.bits == 16 ? 5 : h.bits == 24 || h.bits == 32 ? 8 : h.bits;
    params.ChannelCount = h.bits == 16 || h.bits == 24 ? 3 : h.bits == 32 ? 4 : 1;
    params.PixelWidth = params.StoredWidth = static_cast<int32_t>(std::min<int64_t>(std::abs(h.width), INT32_MAX));
    params.PixelHeight = params.StoredHeight = static_cast<int32_t>(std::min<int64_t>(h.height, INT32_MAX));
    params.SetImageCount(1);
    // Other compression codes leave BmpCompression unchanged.
    if (h.compression == 0 || h.compression == kBitFields) params.BmpCompression = 0;
    if (h.compression == kRle8 || h.compression == kRle4) params.BmpCompression = 1;

    // With no data offset, the pixel data is taken to follow whatever was read last (header, masks
    // or colour table).
    if (dataOffset != 0) stream.Seek(start + dataOffset, soBeginning);
    const int64_t dataStart = stream.Position();
    const int64_t dataLength = std::max<int64_t>(0, end - dataStart);

    if (h.width < 0) {
        progress.Fail(FormatText("the bitmap's width %lld is negative", static_cast<long long>(h.width)));
        return;
    }
    // These checks run before the paramsOnly return, so even a parameters-only read fails on them.
    if (h.width == 0 || h.height == 0) {
        progress.Fail("the bitmap has no pixels (its width or height is 0)");
        return;
    }
    if (paramsOnly) return;
    // Only a raw height of INT32_MIN, whose magnitude is 2^31, gets here.
    if (h.height > INT32_MAX) {
        progress.Fail("the bitmap's height is out of range");
        return;
    }

    // What the data is and how it is decoded.
    const bool rle = (h.bits == 8 && h.compression == kRle8) || (h.bits == 4 && h.compression == kRle4);
    bool supported = false;
    switch (h.bits) {
        case 1:
        case 2: supported = h.compression == 0; break;
        case 4: supported = h.compression == 0 || h.compression == kRle4; break;
        case 8: supported = h.compression == 0 || h.compression == kRle8; break;
        case 16: supported = true; break;  // compressions without masks read as 5-5-5
        case 24:
        case 32:
            supported = h.compression != kRle8 && h.compression != kRle4 && h.compression != kJpeg && h.compression != kPng;
            break;
        default: break;
    }
    if (h.core && h.compression != 0) supported = false;
    if (!supported) {
        progress.Fail(FormatText("bitmaps with %d bits per pixel and compression %u are not supported", h.bits,
                                 h.compression));
        return;
    }
    // Run-length rows run bottom to top only, so a negative height with RLE is refused.
    if (rle && h.topDown) {
        progress.Fail("a top-down bitmap cannot be run-length coded");
        return;
    }

    bool invert1 = false;
    PixelFormatCode format = ie24RGB;
    if (h.bits == 1) {
        // ie1g keeps 1 = white: a black-then-white table is the buffer's own sense, white-then-black
        // is inverted, and other colours go through the table.
        if (table[0] == kBlack && table[1] == kWhite) {
            format = ie1g;
        } else if (table[0] == kWhite && table[1] == kBlack) {
            format = ie1g;
            invert1 = true;
        }
    } else if (h.bits <= 8 && params.NativePixelFormat) {
        // Native indexed output applies to 2, 4 and 8 bits; 1-bit data stays ie1g or ie24RGB.
        format = ie8p;
    }

    const int64_t width = h.width, height = h.height;
    // Rows are padded to 4 bytes. At 10 pixels of 24 bits, a row is (240 + 31) / 32 * 4 = 32
    // bytes, of which lastRow is 30.
    const int64_t stride = (width * h.bits + 31) / 32 * 4;
    const int64_t lastRow = (width * h.bits + 7) / 8;
    // The least data that can code the image: whole rows (the last one without its padding), or
    // for run-length data a two-byte run of 255 pixels at best.
    const int64_t needed = rle                                          ? (width * height + 254) / 255 * 2
                           : height - 1 > (INT64_MAX - lastRow) / stride ? INT64_MAX
                                                                         : stride * (height - 1) + lastRow;
    // The overflow guard above makes needed INT64_MAX rather than wrapping, so both checks must
    // pass before any memory is allocated. For RLE, 1000 pixels need at least (1000 + 254) / 255 *
    // 2 = 8 bytes.
    if (!RowLengthFits(width, format) || !BodyAllocationAllowed(width, height, needed, dataLength)) {
        progress.Fail(FormatText("the bitmap header announces %lld x %lld pixels, more than the file holds",
                                 static_cast<long long>(width), static_cast<long long>(height)));
        return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), format)) {
        progress.Fail(FormatText("not enough memory for a %lld x %lld image", static_cast<long long>(width),
                                 static_cast<long long>(height)));
        return;
    }
    // All 256 entries are copied, so indices beyond the file's table map to zero-initialised
    // entries.
    if (format == ie8p) {
        for (int32_t i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, table[static_cast<size_t>(i)]);
    }
    const int32_t rowLength = bitmap.RowLength();
    progress.PercentPerUnit = 100.0 / static_cast<double>(height);
    RowProgress report{progress};
    // File row k is buffer row k for top-down data and is mirrored otherwise. With a height of 4,
    // file row 0 of a bottom-up file is buffer row 3.
    auto bufferRow = [&](int64_t k) { return static_cast<int32_t>(h.topDown ? k : height - 1 - k); };

    if (rle) {
        // All remaining data is read at once and trimmed to what the stream actually returned, so
        // DecodeDibRle sees the true end.
        std::vector<uint8_t> data(static_cast<size_t>(dataLength));
        const int64_t got = stream.Read(data.data(), dataLength);
        data.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
        const auto w = static_cast<size_t>(width);
        const DibRleEnd result = DecodeDibRle(
            data, width, height, h.bits == 4, [&](int64_t k, const uint8_t* indices) {
                uint8_t* dst = bitmap.RowAddress(bufferRow(k));
                // Returning false stops the decoding, both for an unwritable row and on
                // cancellation.
                if (!dst) return false;
                if (format == ie8p) {
                    std::memcpy(dst, indices, w);
                } else {
                    for (size_t x = 0; x < w; ++x) {
                        const BgrColor& c = table[indices[x]];
                        dst[3 * x] = c.b, dst[3 * x + 1] = c.g, dst[3 * x + 2] = c.r;
                    }
                }
                report.Row(k + 1);
                return !progress.Cancelled();
            });
        if (result == DibRleEnd::DataEnded)
            progress.Fail("the run-length data ends before the last row");
        else if (result == DibRleEnd::LeftImage)
            progress.Fail("a run-length delta moves outside the image");
        return;
    }

    // Masks are passed only when the header had them or gave an alpha mask; otherwise the decoder
    // uses its defaults.
    const BmpRowDecoder decoder(h.bits, static_cast<int32_t>(width), format, table.data(),
                                h.hasMasks || h.masks[3] ? h.masks : nullptr, invert1);
    // The mask's allocation may fail; the image then loads without alpha rather than failing.
    const bool wantAlpha = !skipAlpha && decoder.HasAlpha() && (h.bits == 32 || h.masks[3] != 0);
    TIEBitmap* alphaMask = nullptr;
    if (wantAlpha) {
        if (!mask) mask = std::make_unique<TIEBitmap>();
        if (!mask->Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), ie8g)) {
            mask.reset();
        } else {
            alphaMask = mask.get();
        }
    }
    // Only the alpha values actually read are checked, so a load that read no alpha keeps allZero
    // true, and the mask is dropped.
    bool allZero = true, allOpaque = true;
    // Rows whose layout is the buffer's are read in place; the others through one row buffer.
    const bool direct = format != ie1g && !invert1 && (h.bits == 24 || (h.bits == 8 && format == ie8p)) &&
                        stride <= rowLength;
    // Reading stride bytes directly into a row is possible only when the row holds them, so the
    // padding cannot spill into the next row.
    const bool direct1 = format == ie1g && !invert1 && stride <= rowLength;
    std::vector<uint8_t> staging(static_cast<size_t>(stride));
    std::vector<uint8_t> alphaRow(alphaMask ? static_cast<size_t>(width) : 0);
    for (int64_t k = 0; k < height; ++k) {
        const int32_t y = bufferRow(k);
        uint8_t* dst = bitmap.RowAddress(y);
        uint8_t* a = alphaMask ? alphaMask->RowAddress(y) : nullptr;
        if (!dst) {
            progress.Fail("the image buffer cannot be written");
            return;
        }
        int64_t got = 0;
        if (!progress.Cancelled()) {
            if (direct || direct1) {
                got = std::max<int64_t>(0, stream.Read(dst, stride));
                // A short 1-bit row is finished with 0xFF, which is white. Other direct formats
                // are blanked by BlankFrom below.
                if (got < stride && format == ie1g) std::memset(dst + got, 0xFF, static_cast<size_t>(rowLength - got));
            } else {
                got = std::max<int64_t>(0, stream.Read(staging.data(), stride));
                // Missing bytes are zeroed before decoding; the pixels they produce are then
                // overwritten by BlankFrom.
                if (got < stride) std::memset(staging.data() + got, 0, static_cast<size_t>(stride - got));
                decoder.Decode(staging.data(), dst, a ? alphaRow.data() : nullptr);
                if (a) {
                    // Only whole pixels that were read count. At 24 bits, 7 bytes give 56 / 24 = 2
                    // pixels.
                    const int64_t have = std::min<int64_t>(width, got * 8 / h.bits);
                    for (int64_t x = 0; x < have; ++x) {
                        allZero &= alphaRow[static_cast<size_t>(x)] == 0;
                        allOpaque &= alphaRow[static_cast<size_t>(x)] == 255;
                    }
                    std::memcpy(a, alphaRow.data(), static_cast<size_t>(width));
                }
            }
        }
        if (got < lastRow) {
            // The data ended inside this row (or the load was cancelled): the pixels not read and
            // every later row are white.
            const int64_t from = progress.Cancelled() ? 0 : got * 8 / h.bits;
            BlankFrom(dst, format, width, from, rowLength);
            if (a) std::memset(a + from, 255, static_cast<size_t>(width - from));
            for (int64_t rest = k + 1; rest < height; ++rest) {
                BlankFrom(bitmap.RowAddress(bufferRow(rest)), format, width, 0, rowLength);
                if (alphaMask)
                    if (uint8_t* ar = alphaMask->RowAddress(bufferRow(rest))) std::memset(ar, 255, static_cast<size_t>(width));
            }
            if (!progress.Cancelled())
                progress.Fail(FormatText("the bitmap data ends at row %lld of %lld", static_cast<long long>(k + 1),
                                         static_cast<long long>(height)));
            break;
        }
        if (got < stride && k + 1 < height) {
            // Only the padding is missing, but a later row cannot follow.
            for (int64_t rest = k + 1; rest < height; ++rest) {
                BlankFrom(bitmap.RowAddress(bufferRow(rest)), format, width, 0, rowLength);
                if (alphaMask)
                    if (uint8_t* ar = alphaMask->RowAddress(bufferRow(rest))) std::memset(ar, 255, static_cast<size_t>(width));
            }
            // Only the padding is short here, so the row is complete, and k + 2 is the first row
            // that has no data.
            progress.Fail(FormatText("the bitmap data ends at row %lld of %lld", static_cast<long long>(k + 2),
                                     static_cast<long long>(height)));
            break;
        }
        report.Row(k + 1);
    }
    // An alpha channel that is all 0 (unused) or all 255 says nothing: no mask.
    if (alphaMask && (allZero || allOpaque)) mask.reset();
}

void ReadBmpStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   ProgressRecord& progress, ReaderExtra& extra) {
    // The file header is expected unless params.BmpNoFileHeader says otherwise, and alpha is read
    // only when BmpReadAlpha is set.
    ReadBmp(stream, bitmap, extra.DataSize, !params.BmpReadAlpha, extra.Mask, false, paramsOnly, progress, params);
}

}  // namespace quirelle
