/*
 * Reads PCX images and DCX files, which hold up to 1024 PCX pages behind a table of offsets.
 * ReadPcx checks the 128-byte header and fills the parameter set and colour map. It then reads the
 * body into memory once and decodes it row by row: one LineDecoder produces every plane line of
 * every row in turn, and the planes are merged into ie1g or ie24RGB rows, with a fourth 8-bit
 * plane going to the alpha plane. byteCount bounds the data, and the 256-colour palette comes from
 * its last 768 bytes, so ReadDcx passes each page's extent (ending at the next higher page
 * offset), while ReadPcxStream passes the rest of the stream.
 */
#include "readers/pcxfilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "params/iereadlimits.h"
#include "platform/iebytes.h"
#include "platform/ieexception.h"

namespace quirelle {

namespace {

constexpr int64_t kHeaderSize = 128;
constexpr uint32_t kDcxMagic = 0x3ADE68B1;
// At most this many table entries are read; a table of 1024 nonzero offsets ends without its
// terminating zero.
constexpr int kMaxDcxPages = 1024;

// The 16 colours of the EGA default palette, which version 3 files ("no palette information")
// use in place of the header palette.
constexpr uint8_t kEgaPalette[16][3] = {
    {0, 0, 0},       {0, 0, 170},    {0, 170, 0},    {0, 170, 170},  {170, 0, 0},    {170, 0, 170},
    {170, 85, 0},    {170, 170, 170}, {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},   {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};

// Decodes plane lines from the image's bytes: stored, or run-length coded with runs that may go
// on into the next line (and the next plane).
class LineDecoder {
public:
    // The read position and any unfinished run stay in the object between calls, so one decoder
    // must serve all lines of an image in file order.
    LineDecoder(const uint8_t* data, size_t size, bool runLength)
        : p_(data), end_(data + size), runLength_(runLength) {}

    // Fills n bytes; bytes the data does not reach are 0 and Ended() becomes true.
    void Decode(uint8_t* dst, int32_t n) {
        int32_t i = 0;
        if (!runLength_) {
            const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, end_ - p_));
            std::memcpy(dst, p_, static_cast<size_t>(k));
            p_ += k;
            i = k;
        } else {
            // A run left over from the previous call is filled first. If it is longer than n, it
            // is only shortened, and the loop below is skipped.
            if (carry_ > 0) {
                const int32_t k = std::min(carry_, n);
                std::memset(dst, carryValue_, static_cast<size_t>(k));
                carry_ -= k;
                i = k;
            }
            const uint8_t* p = p_;
            while (i < n && p < end_) {
                const uint8_t b = *p++;
                // Bytes from 0xC0 up are run headers whose low six bits count copies of the byte
                // after them. For example, C5 7F with three bytes of room writes three 0x7F and
                // carries two to the next call; C0 writes nothing.
                if (b < 0xC0) {
                    dst[i++] = b;
                    continue;
                }
                // A header byte with no value after it is consumed, and the line ends there,
                // filled with zeros.
                if (p >= end_) break;
                const int32_t count = b & 0x3F;
                const uint8_t value = *p++;
                const int32_t k = std::min(count, n - i);
                for (int32_t j = 0; j < k; ++j) dst[i + j] = value;
                i += k;
                // What does not fit goes on at the start of the next line.
                carry_ = count - k;
                carryValue_ = value;
            }
            p_ = p;
        }
        // ended_ stays set once the data falls short; later calls still fill their lines with
        // zeros.
        if (i < n) {
            std::memset(dst + i, 0, static_cast<size_t>(n - i));
            ended_ = true;
        }
    }

    bool Ended() const { return ended_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    bool runLength_;
    // Counts the bytes of the run of carryValue_ that the next lines still owe.
    int32_t carry_ = 0;
    uint8_t carryValue_ = 0;
    bool ended_ = false;
};

}  // namespace

void ReadPcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress,
             int64_t byteCount) {
    const int64_t start = stream.Position();
    // The data cannot reach past the end of the stream.
    byteCount = std::clamp<int64_t>(byteCount, 0, std::max<int64_t>(0, stream.Size() - start));
    uint8_t h[kHeaderSize];
    if (byteCount < kHeaderSize || stream.Read(h, kHeaderSize) != kHeaderSize) {
        progress.Fail("the PCX header is cut short");
        return;
    }
    const int32_t bits = h[3];
    const int32_t planes = h[65];
    const int32_t bytesPerLine = LoadLe16(h + 66);
    // Byte 0 must be 10; byte 2, the encoding, must be 0 for stored or 1 for run-length; byte 3,
    // bits per pixel, must be at most 8. The plane count is checked only later.
    if (h[0] != 10 || bits > 8 || h[2] > 1) {
        progress.Fail(h[0] != 10 ? "not a PCX file"
                                 : bits > 8 ? FormatText("PCX images of %d bits per pixel cannot be read", bits)
                                            : FormatText("PCX encoding %d is unknown", h[2]));
        return;
    }
    // The window is inclusive: xmin 0 and xmax 639 give 640. A reversed window gives zero or less,
    // which only a full load rejects.
    const int32_t width = LoadLe16(h + 8) - LoadLe16(h + 4) + 1;
    const int32_t height = LoadLe16(h + 10) - LoadLe16(h + 6) + 1;
    params.SetImageCount(1);
    params.SetResolutionX(static_cast<int32_t>(LoadLe16(h + 12)));
    params.SetResolutionY(static_cast<int32_t>(LoadLe16(h + 14)));
    // A zero on either axis replaces both values with the default, so the two stay a pair.
    if (params.ResolutionX == 0 || params.ResolutionY == 0) {
        params.SetResolutionX(DefaultDpi);
        params.SetResolutionY(DefaultDpi);
    }

    // Palettes, in blue, green, red order.
    BgrColor headerPalette[16];
    // Version 3 files with 2 to 4 bits per pixel in total take the EGA colours; 1-bit monochrome
    // keeps the header bytes.
    const bool egaDefault = h[1] == 3 && bits * planes > 1 && bits * planes <= 4;
    for (int i = 0; i < 16; ++i) {
        const uint8_t* e = egaDefault ? kEgaPalette[i] : h + 16 + 3 * i;
        headerPalette[i] = BgrColor{e[2], e[1], e[0]};
    }
    BgrColor palette256[256] = {};
    // One plane of 5 to 8 bits uses the 256-entry palette from the end of the data. With fewer
    // than 896 bytes, raw stays zero and every entry is black.
    const bool hasPalette256 = planes == 1 && bits > 4;
    if (hasPalette256) {
        // The last 768 bytes of the image; the marker byte in front of them is not checked.
        uint8_t raw[768] = {};
        if (byteCount >= kHeaderSize + 768) ReadExactAt(stream, start + byteCount - 768, raw, 768);
        for (int i = 0; i < 256; ++i) palette256[i] = BgrColor{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
    }

    params.ChannelBits = bits;
    params.ChannelCount = planes;
    params.PixelWidth = params.StoredWidth = width;
    params.PixelHeight = params.StoredHeight = height;
    params.PcxVersion = h[1];
    params.ClearColorMap();
    // The 1-bit, 4-plane case is reported as one 4-bit channel of 16 colours. Other depths below 8
    // get 2^(bits x planes) entries, capped at 16: 2 bits in 1 plane give 4, 1 bit in 3 planes
    // gives 8. A plane count of 0 counts as one plane.
    if (hasPalette256) {
        params.SetColorMap(palette256, 256);
    } else if (bits == 1 && planes == 4) {
        params.SetColorMap(headerPalette, 16);
        params.ChannelBits = 4;
        params.ChannelCount = 1;
    } else if (bits < 8) {
        params.SetColorMap(headerPalette, std::min(1 << (bits * std::max(planes, 1)), 16));
    }
    if (paramsOnly) return;

    if (width < 1 || height < 1) {
        progress.Fail(FormatText("the PCX window gives no pixels (%d x %d)", width, height));
        return;
    }
    // What the rows need: 8 bits in 1, 3 or 4 planes, or up to 8 index bits in planes of 1, 2 or
    // 4 bits.
    const bool direct = bits == 8 && (planes == 3 || planes == 4);
    // Examples: 8 bits in 3 planes is direct; 1 bit in 4 planes or 4 bits in 2 planes is indexed;
    // 5 to 7 bits in one plane, and 8 bits in 2 planes, are refused.
    const bool indexed = planes >= 1 && (bits == 8 ? planes == 1 : (bits == 1 || bits == 2 || bits == 4) &&
                                                                      bits * planes <= 8);
    if (!direct && !indexed) {
        progress.Fail(FormatText("PCX images of %d planes of %d bits cannot be read", planes, bits));
        return;
    }
    const int64_t lineBits = int64_t{width} * bits;
    // Each plane line must hold width x bits: 641 one-bit pixels need 81 bytes.
    if (int64_t{bytesPerLine} * 8 < lineBits) {
        progress.Fail(FormatText("the PCX line length of %d bytes is too short for %d pixels", bytesPerLine, width));
        return;
    }
    const int64_t available = byteCount - kHeaderSize;
    const int64_t rowBytes = int64_t{bytesPerLine} * planes;
    // A run-length pair gives at most 63 bytes.
    const int64_t needed = h[2] == 1 ? rowBytes * height / 32 : rowBytes * height;
    const PixelFormatCode format = bits == 1 && planes == 1 ? ie1g : ie24RGB;
    if (!BodyAllocationAllowed(width, height, needed, available)) {
        progress.Fail(FormatText("the PCX header announces %d x %d pixels, more than the file holds", width, height));
        return;
    }
    // The image's bytes, read once (not zeroed first: every byte used is read).
    std::unique_ptr<uint8_t[]> data;
    try {
        // At least one byte is allocated, so an empty body still yields a valid pointer.
        data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<int64_t>(available, 1)));
    } catch (const std::bad_alloc&) {
        progress.Fail("not enough memory for the PCX data");
        return;
    }
    // The palette read may have moved the position, so the body is read from just after the
    // header.
    stream.Seek(start + kHeaderSize, soBeginning);
    // A short or failed read leaves got below available. Only those got bytes reach the decoder,
    // so the uninitialised tail is never used.
    const int64_t got = std::max<int64_t>(0, stream.Read(data.get(), available));
    if (!RowLengthFits(width, format) || !bitmap.Allocate(width, height, format)) {
        progress.Fail(FormatText("not enough memory for a %d x %d image", width, height));
        return;
    }
    // Only 8-bit pixels in 4 planes carry alpha, taken from the fourth plane.
    TIEBitmap* alpha = direct && planes == 4 ? bitmap.AlphaPlane() : nullptr;

    // One decoder serves all rows and planes, so runs that cross line and plane boundaries
    // continue where they left off.
    LineDecoder decoder(data.get(), static_cast<size_t>(got), h[2] == 1);
    std::vector<uint8_t> lines(static_cast<size_t>(rowBytes));
    std::vector<uint8_t> index(static_cast<size_t>(width));
    progress.PercentPerUnit = 100.0 / height;
    int32_t lastPercent = -1;
    const int32_t rowLength = bitmap.RowLength();
    int32_t y = 0;
    for (; y < height; ++y) {
        // Notify is called only when the rounded percentage changes: with 1000 rows, that is every
        // tenth row.
        const int32_t percent = static_cast<int32_t>(std::lround(y * progress.PercentPerUnit));
        if (percent != lastPercent) {
            progress.Notify(percent);
            lastPercent = percent;
        }
        if (progress.Cancelled()) break;
        // Every plane of the row is decoded into lines, plane k at k x bytesPerLine, before the
        // row is written.
        for (int32_t k = 0; k < planes; ++k) decoder.Decode(lines.data() + int64_t{k} * bytesPerLine, bytesPerLine);
        uint8_t* row = bitmap.RowAddress(y);
        // A row without an address stops the load; the rows from it on are whitened, and the load
        // fails below.
        if (!row) break;
        if (format == ie1g) {
            // Only the first plane's (width + 7) / 8 bytes are copied; the padding up to
            // bytesPerLine is dropped.
            std::memcpy(row, lines.data(), static_cast<size_t>((width + 7) / 8));
        } else if (direct) {
            // Planes arrive as red, green, blue and, with 4 planes, alpha; they are stored blue
            // first.
            const uint8_t* r = lines.data();
            const uint8_t* g = r + bytesPerLine;
            const uint8_t* b = g + bytesPerLine;
            for (int32_t x = 0; x < width; ++x) {
                row[3 * x] = b[x];
                row[3 * x + 1] = g[x];
                row[3 * x + 2] = r[x];
            }
            if (uint8_t* a = alpha ? alpha->RowAddress(y) : nullptr)
                std::memcpy(a, b + bytesPerLine, static_cast<size_t>(width));
        } else {
            if (bits == 8) {
                const uint8_t* line = lines.data();
                for (int32_t x = 0; x < width; ++x) {
                    const BgrColor c = palette256[line[x]];
                    row[3 * x] = c.b;
                    row[3 * x + 1] = c.g;
                    row[3 * x + 2] = c.r;
                }
            } else {
                // Plane k gives index bits k x bits up; pixels are packed most significant first.
                std::fill(index.begin(), index.end(), 0);
                const int perByte = 8 / bits;
                const int mask = (1 << bits) - 1;
                for (int32_t k = 0; k < planes; ++k) {
                    const uint8_t* line = lines.data() + int64_t{k} * bytesPerLine;
                    for (int32_t x = 0; x < width; ++x) {
                        const int shift = 8 - bits * (x % perByte + 1);
                        index[static_cast<size_t>(x)] |=
                            static_cast<uint8_t>(((line[x / perByte] >> shift) & mask) << (k * bits));
                    }
                }
                for (int32_t x = 0; x < width; ++x) {
                    // Indexes above 15 over the 16-entry header palette are black.
                    const uint8_t i = index[static_cast<size_t>(x)];
                    // Only with 8 index bits, such as 4 bits in 2 planes or 2 bits in 4 planes,
                    // can an index pass 15.
                    const BgrColor c = i < 16 ? headerPalette[i] : BgrColor{};
                    row[3 * x] = c.b;
                    row[3 * x + 1] = c.g;
                    row[3 * x + 2] = c.r;
                }
            }
        }
        // The row where the data ran out is kept, zero-filled at its end, and counted by ++y; the
        // rows after it go white.
        if (decoder.Ended()) {
            ++y;
            break;
        }
    }
    // A cancelled load gets the white rows but no failure message of its own.
    if (y < height) {
        for (int32_t r = y; r < height; ++r)
            if (uint8_t* row = bitmap.RowAddress(r)) std::memset(row, 0xFF, static_cast<size_t>(rowLength));
        if (!progress.Cancelled()) progress.Fail(FormatText("PCX data ends at row %d of %d", y, height));
    } else if (decoder.Ended()) {
        progress.Fail(FormatText("PCX data ends at row %d of %d", height, height));
    }
}

void ReadPcxStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   ProgressRecord& progress) {
    // A plain PCX file owns everything from the current position to the end of the stream.
    ReadPcx(stream, bitmap, params, paramsOnly, progress, stream.Size() - stream.Position());
}

void ReadDcx(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    const int64_t start = stream.Position();
    const int64_t size = stream.Size();
    uint8_t magic[4];
    // The page table that follows holds little-endian 32-bit offsets, counted from the stream's
    // beginning rather than from start; a zero ends it.
    if (stream.Read(magic, 4) != 4 || LoadLe32(magic) != kDcxMagic) {
        progress.Fail("not a DCX file");
        return;
    }
    std::vector<int64_t> offsets;
    for (int i = 0; i < kMaxDcxPages; ++i) {
        uint8_t v[4];
        if (stream.Read(v, 4) != 4) {
            // On table errors, the stream goes back to start before failing.
            stream.Seek(start, soBeginning);
            progress.Fail("the DCX page table is cut short");
            return;
        }
        const uint32_t offset = LoadLe32(v);
        if (offset == 0) break;
        if (offset >= size) {
            stream.Seek(start, soBeginning);
            progress.Fail(FormatText("DCX page %d lies beyond the end of the file", i + 1));
            return;
        }
        offsets.push_back(offset);
    }
    if (offsets.empty()) {
        progress.Fail("the DCX file has no pages");
        return;
    }
    const int32_t pages = static_cast<int32_t>(offsets.size());
    // An out-of-range DcxPageIndex is pulled to the nearest page: index 7 with 3 pages reads page
    // 2, counting from zero.
    const int32_t page = std::clamp(params.DcxPageIndex, 0, pages - 1);
    params.SelectFrame(page);
    const int64_t offset = offsets[static_cast<size_t>(page)];
    // A page ends at the next higher offset in the table, or else at the stream's end, whatever
    // the table order: offsets 4000, 1000, 9000 give page 0 the bytes 4000 to 8999. Equal offsets
    // are passed over.
    int64_t end = size;
    for (const int64_t other : offsets)
        if (other > offset && other < end) end = other;
    stream.Seek(offset, soBeginning);
    ReadPcx(stream, bitmap, params, paramsOnly, progress, end - offset);
    // Set after ReadPcx, which sets the count to 1.
    params.SetImageCount(pages);
}

}  // namespace quirelle
