/*
 * Reads Windows icon and cursor files. It picks one image from the file's directory, or takes the
 * single image when there is no directory, then decodes it. The image is either an embedded PNG or
 * a bitmap made of colour (XOR) rows followed by a 1-bit AND mask. Stored rows are turned into
 * buffer rows by BmpRowDecoder. The optional mask buffer (ie8g, 255 opaque) is filled from the
 * 32-bit alpha bytes or the AND rows. Icon files that start with "BM" go to ReadBmp instead.
 * SelectEntry must run before DecodeEntry, because it fills the image count, sizes and hot spot
 * and leaves the stream at the chosen image.
 */
#include "readers/ieicon.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "params/iereadlimits.h"
#include "platform/iebytes.h"
#include "platform/ieexception.h"
#include "readers/iebmp.h"
#include "readers/iepng.h"

namespace quirelle {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Transparent pixels of 1-bit images are drawn differently for a white background, and 1-bit
// colour tables are matched against these two colours to pick ie1g.
constexpr BgrColor kWhite{255, 255, 255}, kBlack{0, 0, 0};

// One directory entry; a width or height byte of 0 stands for 256.
struct IconEntry {
    // hotX and hotY share the directory bytes that icons use for planes and bit count, so bitCount
    // and hotY come from the same two bytes.
    int32_t width = 0, height = 0, colours = 0, bitCount = 0;
    int32_t hotX = 0, hotY = 0;
    uint32_t size = 0, offset = 0;
};

IconEntry ParseEntry(const uint8_t* e) {
    IconEntry entry;
    entry.width = e[0] ? e[0] : 256;
    entry.height = e[1] ? e[1] : 256;
    entry.colours = e[2];
    // Icons: planes and bit count; cursors: the hot spot.
    entry.hotX = LoadLe16(e + 4);
    entry.hotY = LoadLe16(e + 6);
    entry.bitCount = LoadLe16(e + 6);
    entry.size = LoadLe32(e + 8);
    entry.offset = LoadLe32(e + 12);
    return entry;
}

// Bits per pixel for a colour count: log2 of a power of two, else the highest set bit's
// position plus 1; 0 for 0.
int32_t BitsForColours(uint32_t colours) {
    // Examples: 16 colours give 4 bits, 2 give 1, and 5 (not a power of two) give 3, the position
    // of its highest set bit plus 1.
    if (colours == 0) return 0;
    // A power of two has one set bit, so its trailing zero count is its log2.
    if (std::has_single_bit(colours)) return std::countr_zero(colours);
    return 32 - std::countl_zero(colours);
}

// Decodes the image of one entry, which starts at the stream's position.
void DecodeEntry(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool noMask,
                 std::unique_ptr<TIEBitmap>& mask, ProgressRecord& progress, bool paramsOnly, const IconEntry& entry,
                 bool cursor) {
    // Used only in the reasons given to progress.Fail.
    const char* kind = cursor ? "cursor" : "icon";
    const int64_t start = stream.Position();
    uint8_t h[40] = {};
    // The 40 bytes cover both the PNG signature test and the whole BITMAPINFOHEADER-sized header;
    // h is zeroed so a short read leaves no stale bytes.
    const int64_t got = stream.Read(h, 40);
    if (got >= 8 && std::memcmp(h, kPngSignature, 8) == 0) {
        stream.Seek(start, soBeginning);
        const int32_t count = params.IcoImageCount;
        ReadPng(stream, bitmap, params, paramsOnly, progress);
        params.SetImageCount(count);  // the file's entries, not the PNG's one image
        return;
    }
    if (got < 40) {
        progress.Fail(FormatText("the %s image's header is cut short", kind));
        return;
    }
    const uint32_t headerSize = LoadLe32(h);
    // Anything outside 40..1024 is rejected before offsets such as start + headerSize are used for
    // seeking.
    if (headerSize < 40 || headerSize > 1024) {
        progress.Fail(FormatText("the %s image's header size %u is not valid", kind, headerSize));
        return;
    }
    const auto headerWidth = static_cast<int32_t>(LoadLe32(h + 4));
    const auto headerHeight = static_cast<int32_t>(LoadLe32(h + 8));
    const int32_t headerBits = LoadLe16(h + 14);
    const uint32_t compression = LoadLe32(h + 16);
    const uint32_t colourCount = LoadLe32(h + 32);
    // The image's bytes end where a header that embeds a colour profile puts the profile. (The
    // directory's data size is not a bound: writers in use set it wrongly, down to 8 bytes.)
    int64_t end = stream.Size();
    // Only headers of 124 bytes or more carry the colour-space type at offset 56 and the profile
    // offset and size at 112 and 116. The profile offset counts from the header's start, so end
    // becomes start plus that offset.
    if (headerSize >= 124) {
        uint8_t v5[16];
        if (ReadExactAt(stream, start + 56, v5, 4) && ReadExactAt(stream, start + 112, v5 + 4, 8) &&
            LoadLe32(v5) == 0x4D424544 /* "MBED" */ && LoadLe32(v5 + 8) > 0)
            end = std::min<int64_t>(end, start + LoadLe32(v5 + 4));
        // The reads at offsets 56 and 112 moved the stream, so it is put back past the first 40
        // bytes.
        stream.Seek(start + 40, soBeginning);
    }
    params.SetResolutionX(DpiFromPixelsPerMetre(static_cast<int32_t>(LoadLe32(h + 24))));
    params.SetResolutionY(DpiFromPixelsPerMetre(static_cast<int32_t>(LoadLe32(h + 28))));

    // The bit count is the header's, else the directory's two bytes at offset 6, else derived from
    // the directory's colour count. For example, a header of 0 with 16 colours gives 4.
    int32_t bits = headerBits ? headerBits : entry.bitCount;
    if (bits == 0) bits = BitsForColours(static_cast<uint32_t>(entry.colours));
    if (bits == 0) {
        progress.Fail(FormatText("the %s image states no bit count", kind));
        return;
    }
    // Cursors report the stored bit depth as one channel. Icons report 8-bit channels once deeper
    // than 8 bits: 4 channels for 32 bits, 3 for 16 or 24.
    if (cursor) {
        params.ChannelBits = bits;
        params.ChannelCount = 1;
    } else {
        params.ChannelBits = bits > 8 ? 8 : bits;
        params.ChannelCount = bits > 8 ? (bits == 32 ? 4 : 3) : 1;
    }
    // The rows are laid out by the image's own header (its height counts the colour rows and the
    // AND rows); the directory's size stands in only where the header gives none.
    const int64_t width = headerWidth > 0 ? headerWidth : entry.width;
    // headerHeight counts colour and AND rows together, so it is halved. A value of 1 or less (0
    // after halving), or a negative one, falls back to the directory's height.
    const int64_t height = headerHeight / 2 > 0 ? headerHeight / 2 : entry.height;

    // Bit fields (after a 40-byte header, inside a longer one), then the colour table.
    uint32_t masks[4] = {0, 0, 0, 0};
    bool hasMasks = false;
    stream.Seek(start + headerSize, soBeginning);
    // Compression 3 (bit fields) is accepted only for 16 and 32 bits. Any other non-zero
    // compression, including 3 at other depths, is rejected below.
    if (compression == 3 && (bits == 16 || bits == 32)) {
        hasMasks = true;
        // Headers of 52 bytes or more hold the masks at offset 40. The alpha mask is taken only
        // when the header reaches 56 bytes; otherwise it stays 0.
        if (headerSize >= 52) {
            uint8_t inHeader[16] = {};
            if (!ReadExactAt(stream, start + 40, inHeader, 16)) {
                progress.Fail(FormatText("the %s image's colour masks are cut short", kind));
                return;
            }
            for (int i = 0; i < 4; ++i) masks[i] = i < 3 || headerSize >= 56 ? LoadLe32(inHeader + 4 * i) : 0;
            // ReadExactAt moved the stream, so it returns to where the colour table would start.
            stream.Seek(start + headerSize, soBeginning);
        } else {
            // A plain 40-byte header is followed by three 4-byte masks (red, green, blue) and no
            // alpha mask.
            uint8_t m[12];
            if (stream.Read(m, 12) != 12) {
                progress.Fail(FormatText("the %s image's colour masks are cut short", kind));
                return;
            }
            for (int i = 0; i < 3; ++i) masks[i] = LoadLe32(m + 4 * i);
        }
    } else if (compression != 0) {
        progress.Fail(FormatText("%s images with compression %u are not supported", kind, compression));
        return;
    }
    std::array<BgrColor, 256> table{};
    params.ClearColorMap();
    if (bits <= 8) {
        const uint32_t full = 1u << bits;
        // A colour count of 0 or of at least 2^bits means the full table. For example, 4 bits with
        // count 0 read 16 entries (64 bytes), while count 6 reads 24 bytes.
        const uint32_t entries = colourCount > 0 && colourCount < full ? colourCount : full;
        std::vector<uint8_t> raw(4 * size_t{entries});
        if (stream.Read(raw.data(), static_cast<int64_t>(raw.size())) != static_cast<int64_t>(raw.size())) {
            progress.Fail(FormatText("the %s image's colour table is cut short", kind));
            return;
        }
        // Each file entry is blue, green, red, reserved; the reserved byte is dropped. Entries
        // past the read ones stay zero (black) in table.
        for (uint32_t i = 0; i < entries; ++i) table[i] = {raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
        params.SetColorMap(table.data(), static_cast<int32_t>(entries));
    }
    params.PixelWidth = params.StoredWidth = static_cast<int32_t>(width);
    params.PixelHeight = params.StoredHeight = static_cast<int32_t>(height);
    // Returns after sizes, resolution, channel data and colour map are filled, so paramsOnly
    // callers still get the palette.
    if (paramsOnly) return;

    const bool supported = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (!supported) {
        progress.Fail(FormatText("Unsupported pixel format (%d bits per pixel)", bits));
        return;
    }
    // Buffer format: 1-bit black-and-white images stay 1-bit (white-then-black tables inverted);
    // icons keep indices with NativePixelFormat; everything else becomes blue-green-red.
    bool invert1 = false;
    PixelFormatCode format = ie24RGB;
    // A black-then-white table maps straight to ie1g bits. White-then-black is stored inverted, so
    // the decoder is told to flip each bit.
    if (bits == 1 && table[0] == kBlack && table[1] == kWhite) {
        format = ie1g;
    } else if (bits == 1 && table[0] == kWhite && table[1] == kBlack) {
        format = ie1g;
        invert1 = true;
    } else if (!cursor && params.NativePixelFormat && bits <= 8) {
        format = ie8p;
    }
    const BgrColor background = cursor ? params.CurBackgroundColor : params.IcoBackgroundColor;
    // Rows are padded to 4 bytes. For example, width 13 at 4 bits gives (52 + 31) / 32 * 4 = 8
    // bytes, and the AND row for width 13 is (13 + 31) / 32 * 4 = 4 bytes.
    const int64_t stride = (width * bits + 31) / 32 * 4;
    const int64_t andStride = (width + 31) / 32 * 4;
    const int64_t remaining = std::max<int64_t>(0, stream.Size() - stream.Position());
    // stride * height is replaced by INT64_MAX when it would overflow, so the size test still sees
    // a value too large.
    if (!RowLengthFits(width, format) ||
        !BodyAllocationAllowed(width, height, height > INT64_MAX / stride ? INT64_MAX : stride * height, remaining) ||
        height > INT32_MAX) {
        progress.Fail(FormatText("the %s header announces %lld x %lld pixels, more than the file holds", kind,
                                 static_cast<long long>(width), static_cast<long long>(height)));
        return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), format)) {
        progress.Fail(FormatText("not enough memory for a %lld x %lld image", static_cast<long long>(width),
                                 static_cast<long long>(height)));
        return;
    }
    if (format == ie8p)
        for (int32_t i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, table[static_cast<size_t>(i)]);
    TIEBitmap* m = nullptr;
    if (!noMask) {
        if (!mask) mask = std::make_unique<TIEBitmap>();
        // The mask starts fully opaque (255), so pixels that no later step touches count as
        // visible. If its allocation fails, the mask is dropped and decoding goes on without one.
        if (mask->Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), ie8g)) {
            m = mask.get();
            m->Fill(255);
        } else {
            mask.reset();
        }
    }
    const auto w = static_cast<size_t>(width);
    const int32_t rowLength = bitmap.RowLength();
    // hasMasks passes the bit fields only when compression 3 applied; otherwise the decoder uses
    // its plain 16- and 32-bit layouts.
    const BmpRowDecoder decoder(bits, static_cast<int32_t>(width), format, table.data(), hasMasks ? masks : nullptr,
                                invert1);
    progress.PercentPerUnit = 100.0 / static_cast<double>(height);

    // The colour (XOR) rows, bottom row first; 32-bit rows also give the alpha bytes.
    std::vector<uint8_t> row(static_cast<size_t>(stride)), alphaRow(w);
    bool anyAlpha = false;
    int32_t lastPercent = -1;
    for (int64_t k = 0; k < height; ++k) {
        // Stored rows run bottom-up, so step k fills buffer row height - 1 - k.
        const auto y = static_cast<int32_t>(height - 1 - k);
        uint8_t* dst = bitmap.RowAddress(y);
        if (!dst) {
            progress.Fail("the image buffer cannot be written");
            return;
        }
        // A cancelled load reads nothing. It then takes the short-data branch, which whitens the
        // remaining rows but leaves the cancel reason alone.
        const int64_t read = progress.Cancelled() ? 0 : std::max<int64_t>(0, stream.Read(row.data(), stride));
        if (read < stride) {
            // The data ends here (or the load was cancelled): this row and the rows above are white.
            for (int64_t rest = k; rest < height; ++rest)
                if (uint8_t* r = bitmap.RowAddress(static_cast<int32_t>(height - 1 - rest)))
                    std::memset(r, format == ie8p ? 0 : 0xFF, static_cast<size_t>(rowLength));
            if (!progress.Cancelled())
                progress.Fail(FormatText("the %s image data ends at row %lld of %lld", kind,
                                         static_cast<long long>(k + 1), static_cast<long long>(height)));
            return;
        }
        decoder.Decode(row.data(), dst, bits == 32 ? alphaRow.data() : nullptr);
        if (bits == 32 && m) {
            std::memcpy(m->RowAddress(y), alphaRow.data(), w);
            // The scan stops at the first non-zero alpha byte. One such byte anywhere decides that
            // the alpha bytes, not the AND rows, give the transparency.
            for (size_t x = 0; x < w && !anyAlpha; ++x) anyAlpha = alphaRow[x] != 0;
        }
        // Notify is called only when the rounded percentage changes. For example, with height 300,
        // rows 1 to 3 give 0, 1 and 1, so row 3 sends nothing.
        const auto percent = static_cast<int32_t>(std::nearbyint(static_cast<double>(k + 1) * progress.PercentPerUnit));
        if (percent != lastPercent) progress.Notify(lastPercent = percent);
    }

    // The AND rows: a set bit is a transparent pixel. Deep images may come without them (their
    // transparency is then the alpha bytes, or none); paletted ones may not.
    const bool deep = bits > 8;
    // The AND rows are skipped only when a mask is being built and a 32-bit image had some
    // non-zero alpha byte. Without a mask, they are still read to paint the background into
    // transparent pixels.
    const bool useAnd = !(bits == 32 && anyAlpha) || !m;
    if (useAnd) {
        const int64_t andBytes = andStride * height;
        // The AND data may not run into an embedded colour profile, so end (set from the v5
        // header) caps what counts as available.
        const int64_t left = std::min(end, stream.Size()) - stream.Position();
        if (left < andBytes) {
            // Reaching here with a mask means every alpha byte was 0, which would hide the whole
            // image. The mask is therefore reset to opaque.
            if (bits == 32 && m) {  // all alpha bytes 0 and no AND rows: opaque
                for (int32_t y = 0; y < static_cast<int32_t>(height); ++y) std::memset(m->RowAddress(y), 255, w);
            }
            if (!deep) {
                progress.Fail(FormatText("the %s image's transparency mask is cut short", kind));
                return;
            }
        } else {
            std::vector<uint8_t> andRow(static_cast<size_t>(andStride));
            for (int64_t k = 0; k < height; ++k) {
                const auto y = static_cast<int32_t>(height - 1 - k);
                // A short AND row stops the loop quietly. Rows already applied keep their
                // transparency, and the rest keep the mask's opaque fill or alpha bytes.
                if (stream.Read(andRow.data(), andStride) != andStride) break;
                uint8_t* dst = bitmap.RowAddress(y);
                uint8_t* a = m ? m->RowAddress(y) : nullptr;
                for (size_t x = 0; x < w; ++x) {
                    // Bits are read most significant first: pixel 0 is bit 0x80 of byte 0, and
                    // pixel 9 is bit 0x40 of byte 1.
                    const bool transparent = andRow[x >> 3] & (0x80 >> (x & 7));
                    if (a) a[x] = transparent ? 0 : 255;
                    // Deep images only get the mask entry. Their colour bytes are left as decoded.
                    if (!transparent || deep) continue;
                    // Transparent pixels show the background colour.
                    if (format == ie1g) {
                        const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
                        const bool xorBit = dst[x >> 3] & bit;
                        // With a white background the stored bit is flipped (a clear XOR bit
                        // becomes set); with any other background it is kept.
                        const bool white = background == kWhite ? !xorBit : xorBit;
                        dst[x >> 3] = static_cast<uint8_t>(white ? dst[x >> 3] | bit : dst[x >> 3] & ~bit);
                    } else if (format == ie24RGB) {
                        // Buffer bytes are in blue, green, red order.
                        dst[3 * x] = background.b, dst[3 * x + 1] = background.g, dst[3 * x + 2] = background.r;
                    }
                }
            }
        }
    }
    if (!m) return;
    bool opaque = true;
    // The scan stops at the first value that is not 255.
    for (int32_t y = 0; y < static_cast<int32_t>(height) && opaque; ++y) {
        const uint8_t* a = m->RowAddress(y);
        for (size_t x = 0; x < w && opaque; ++x) opaque = a[x] == 255;
    }
    m->IsFullyOpaque = opaque;
    // Icons drop a mask that hides nothing; cursors always return theirs.
    if (opaque && !cursor) mask.reset();
}

// Reads the directory and moves to the chosen entry's image; false (with the reason given)
// when there is none to read.
bool SelectEntry(TStream& stream, TIOParamsVals& params, ProgressRecord& progress, bool cursor, int64_t start,
                 IconEntry& chosen) {
    const char* kind = cursor ? "cursor" : "icon";
    uint8_t header[6];
    if (stream.Read(header, 6) != 6) {
        progress.Fail(FormatText("the %s directory is cut short", kind));
        return false;
    }
    // The image count is the 16-bit field at offset 4 of the 6-byte directory header. Each
    // directory entry is 16 bytes.
    const int32_t count = LoadLe16(header + 4);
    // The wanted index is checked only after the directory has been read, so IcoSizes and the
    // image count are filled even when the index is out of range.
    const int32_t index = cursor ? params.CurFrameIndex : params.IcoFrameIndex;
    params.SetImageCount(count);
    std::vector<uint8_t> directory(16 * static_cast<size_t>(count));
    if (stream.Read(directory.data(), static_cast<int64_t>(directory.size())) != static_cast<int64_t>(directory.size())) {
        progress.Fail(FormatText("the %s directory is cut short", kind));
        return false;
    }
    if (!cursor) {
        // Only the first 16 entries are described. All 16 slots are cleared first so no values
        // from an earlier file remain.
        for (int i = 0; i < 16; ++i) params.IcoSizes[i][0] = params.IcoSizes[i][1] = params.IcoDepths[i] = 0;
        for (int32_t i = 0; i < std::min(count, 16); ++i) {
            const IconEntry e = ParseEntry(directory.data() + 16 * i);
            params.IcoSizes[i][0] = e.width;
            params.IcoSizes[i][1] = e.height;
            // The depth is the entry's bit count, else derived from its colour count, else 24.
            params.IcoDepths[i] = e.bitCount ? e.bitCount : e.colours ? BitsForColours(static_cast<uint32_t>(e.colours)) : 24;
        }
    }
    if (index < 0 || index >= count) {
        progress.Fail(FormatText("the %s file has no image %d (it holds %d)", kind, index, count));
        return false;
    }
    chosen = ParseEntry(directory.data() + 16 * index);
    if (cursor) {
        params.CurHotspotX = chosen.hotX;
        params.CurHotspotY = chosen.hotY;
    }
    // Entry offsets count from where the file starts in the stream, not from stream position 0.
    if (start + int64_t{chosen.offset} >= stream.Size()) {
        progress.Fail(FormatText("the %s image %d lies beyond the end of the file", kind, index));
        return false;
    }
    stream.Seek(start + chosen.offset, soBeginning);
    return true;
}

void ReadIconOrCursor(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool noMask,
                      std::unique_ptr<TIEBitmap>& mask, ProgressRecord& progress, bool paramsOnly, bool cursor) {
    const int64_t start = stream.Position();
    IconEntry entry;
    // With BmpNoFileHeader the stream holds one image header directly, so the directory step is
    // skipped and frame 0 is selected.
    if (params.BmpNoFileHeader) {
        // A single image without a directory (cursors: after their hot spot).
        if (cursor) {
            uint8_t hot[4];
            if (stream.Read(hot, 4) != 4) {
                progress.Fail("the cursor's hot spot is cut short");
                return;
            }
            params.CurHotspotX = LoadLe16(hot);
            params.CurHotspotY = LoadLe16(hot + 2);
        }
        uint8_t h[40];
        const int64_t at = stream.Position();
        if (stream.Read(h, 40) != 40) {
            progress.Fail(FormatText("the %s image's header is cut short", cursor ? "cursor" : "icon"));
            return;
        }
        stream.Seek(at, soBeginning);
        params.SelectFrame(0);
        entry.width = static_cast<int32_t>(LoadLe32(h + 4));
        // As in the image header, the stored height includes the AND rows and is halved.
        entry.height = static_cast<int32_t>(LoadLe32(h + 8)) / 2;
        if (!cursor) {
            params.IcoSizes[0][0] = entry.width;
            params.IcoSizes[0][1] = entry.height;
        }
        params.SetImageCount(1);
    } else {
        if (!cursor) {
            uint8_t sig[2] = {};
            // An icon stream that starts with "BM" is read as a bitmap. noMask is passed as
            // ReadBmp's skipAlpha, so a mask is built from alpha only when one is wanted.
            if (stream.Read(sig, 2) == 2 && sig[0] == 'B' && sig[1] == 'M') {
                stream.Seek(start, soBeginning);
                ReadBmp(stream, bitmap, stream.Size() - start, noMask, mask, false, paramsOnly, progress, params);
                return;
            }
            stream.Seek(start, soBeginning);
        }
        if (!SelectEntry(stream, params, progress, cursor, start, entry)) return;
    }
    DecodeEntry(stream, bitmap, params, noMask, mask, progress, paramsOnly, entry, cursor);
}

}  // namespace

// The icon entry point: transparent pixels use IcoBackgroundColor, and a fully opaque mask is
// dropped.
void ReadIco(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool noMask, std::unique_ptr<TIEBitmap>& mask,
             ProgressRecord& progress, bool paramsOnly) {
    ReadIconOrCursor(stream, bitmap, params, noMask, mask, progress, paramsOnly, false);
}

// The cursor entry point: the hot spot is filled, CurBackgroundColor is used, and the mask is kept
// even when opaque.
void ReadCur(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool noMask, std::unique_ptr<TIEBitmap>& mask,
             ProgressRecord& progress, bool paramsOnly) {
    ReadIconOrCursor(stream, bitmap, params, noMask, mask, progress, paramsOnly, true);
}

void ReadIcoStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   ProgressRecord& progress, ReaderExtra& extra) {
    // noMask is false, so a mask is requested and returned in extra.Mask when the image has one.
    ReadIco(stream, bitmap, params, false, extra.Mask, progress, paramsOnly);
}

void ReadCurStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   ProgressRecord& progress, ReaderExtra& extra) {
    ReadCur(stream, bitmap, params, false, extra.Mask, progress, paramsOnly);
}

}  // namespace quirelle
