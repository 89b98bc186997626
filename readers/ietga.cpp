/*
 * Reads a Targa image. ReadTga first lets ReadExtension fill the TGA fields of the parameter set
 * from the version 2 footer and extension area. It then parses the 18-byte header, the image ID
 * and the colour map, and fills the sizes and channel layout. Unless only parameters are wanted,
 * it decodes the rows through UnitReader into an ie1g or ie24RGB buffer, plus an optional ie8g
 * alpha mask. UnitReader hides whether units come straight from the stream (types 1 to 3) or from
 * an in-memory copy of run-length data (types 9 to 11), and it carries packet state from row to
 * row.
 */
#include "readers/ietga.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "params/iereadlimits.h"
#include "platform/iebytes.h"
#include "platform/ieexception.h"

namespace quirelle {

namespace {

// Byte sizes of the fixed header, the footer at the stream's end and the extension area; the
// offsets used below index into these blocks.
constexpr int64_t kHeaderSize = 18;
constexpr int64_t kFooterSize = 26;
constexpr int64_t kExtensionSize = 495;

// Takes at most length bytes and stops at the first zero byte, so text fields that fill their
// whole width without a terminator are still read in full.
std::string CutAtZero(const uint8_t* bytes, size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), length));
}

// Rejects zero or out-of-range fields, then checks the day against a month table that allows 29
// for February, then applies the Gregorian leap rule: 2000-02-29 passes, 1900-02-29 fails
// (divisible by 100 but not by 400).
bool ValidDate(int year, int month, int day, int hour, int minute, int second) {
    if (month == 0 || day == 0 || year == 0 || year >= 2500 || month > 12 || day > 31 || hour >= 24 || minute >= 60 ||
        second >= 60)
        return false;
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// Reads the version 2 footer and extension area into the parameter set (defaults otherwise).
void ReadExtension(TStream& stream, int64_t start, int64_t size, TIOParamsVals& params) {
    // Defaults are set before any check, so a file without a footer or extension still leaves
    // every TGA field defined; the date defaults to the current time.
    params.TgaAuthor.clear();
    params.TgaJobName.clear();
    params.TgaDate = std::time(nullptr);
    params.TgaKeyColor = BgrColor{};
    params.TgaAspectRatio = 1.0;
    params.TgaGamma = 2.2;
    uint8_t footer[kFooterSize];
    // The footer is taken from the last 26 bytes of the whole stream, and only when the image from
    // start onwards can hold both a header and a footer.
    if (size - start < kHeaderSize + kFooterSize || !ReadExactAt(stream, size - kFooterSize, footer, kFooterSize))
        return;
    // Bytes 8 to 25 of the footer carry the signature, compared up to its first zero byte.
    if (CutAtZero(footer + 8, 18) != "TRUEVISION-XFILE.") return;
    // The extension offset is counted from start. Zero means there is no extension area, and the
    // 495 bytes must fit before the stream's end.
    const uint32_t offset = LoadLe32(footer);
    uint8_t e[kExtensionSize];
    if (offset == 0 || start + int64_t{offset} + kExtensionSize > size ||
        !ReadExactAt(stream, start + offset, e, kExtensionSize))
        return;
    // Extension layout: author at 2 (41 bytes), date words at 367 to 377, job name at 379, key
    // colour bytes at 471 to 473 (passed in reverse of their stored order), aspect ratio words at
    // 474 and 476, gamma words at 478 and 480.
    params.TgaAuthor = CutAtZero(e + 2, 41);
    const int month = LoadLe16(e + 367), day = LoadLe16(e + 369), year = LoadLe16(e + 371);
    const int hour = LoadLe16(e + 373), minute = LoadLe16(e + 375), second = LoadLe16(e + 377);
    if (ValidDate(year, month, day, hour, minute, second)) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        // With tm_isdst at -1, mktime decides daylight saving itself; the stored date is read as
        // local time, and a failed conversion keeps the default.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t != static_cast<std::time_t>(-1)) params.TgaDate = t;
    }
    params.TgaJobName = CutAtZero(e + 379, 41);
    params.TgaKeyColor = BgrColor{e[473], e[472], e[471]};
    const int an = LoadLe16(e + 474), ad = LoadLe16(e + 476);
    // Each ratio is used only when both words are non-zero, which avoids a division by zero; 4
    // over 3 gives 1.333, for example.
    if (an != 0 && ad != 0) params.TgaAspectRatio = static_cast<double>(an) / ad;
    const int gn = LoadLe16(e + 478), gd = LoadLe16(e + 480);
    if (gn != 0 && gd != 0) params.TgaGamma = static_cast<double>(gn) / gd;
}

// Expands three 5-bit fields, lowest bits first, by multiplying by 8; bit 15 is ignored, and the
// largest field value 31 gives 248, not 255.
BgrColor From555(uint32_t v) {
    return BgrColor{static_cast<uint8_t>((v & 31) * 8), static_cast<uint8_t>(((v >> 5) & 31) * 8),
                    static_cast<uint8_t>(((v >> 10) & 31) * 8)};
}

// Expands stored or run-length coded units into rows of units; a packet may go on into the next
// row (its remaining count and, for a run, its value are carried over).
class UnitReader {
public:
    // Run-length data held in memory.
    UnitReader(const uint8_t* data, size_t size, int unitBytes)
        : p_(data), end_(data + size), unit_(unitBytes), runLength_(true) {}
    // Stored units, read from the stream's position row by row.
    UnitReader(TStream& stream, int unitBytes) : stream_(&stream), unit_(unitBytes), runLength_(false) {}

    // Fills count units; units the data does not reach are zero bytes and Ended() becomes true.
    // Returns the units the data gave.
    int64_t Row(uint8_t* dst, int64_t count) {
        // The unit size as size_t, for memcpy and memset lengths.
        const size_t u = static_cast<size_t>(unit_);
        int64_t i = 0;
        if (stream_) {
            // Stored data is read in one call per row. got / unit_ rounds down, so a trailing
            // partial unit is not counted and is overwritten by the zero fill: with 3-byte units,
            // 10 wanted and 25 bytes read, 8 units count and bytes 24 to 29 become zero.
            const int64_t got = std::max<int64_t>(0, stream_->Read(dst, count * unit_));
            i = got / unit_;
            if (i < count) {
                std::memset(dst + i * unit_, 0, static_cast<size_t>(count - i) * u);
                ended_ = true;
            }
            return i;
        }
        while (i < count) {
            // Copies literal units: either stored data, or what remains of a raw packet, limited
            // by left_ so that the next packet header is not copied as pixels.
            if (!runLength_ || (left_ > 0 && !run_)) {
                int64_t n = count - i;
                if (runLength_) n = std::min<int64_t>(n, left_);
                const int64_t have = (end_ - p_) / unit_;
                // The data ends inside the packet: the whole units still present are copied, and
                // the zero fill below covers the rest.
                if (have < n) {
                    std::memcpy(dst + i * unit_, p_, static_cast<size_t>(have) * u);
                    p_ += have * unit_;
                    i += have;
                    break;
                }
                std::memcpy(dst + i * unit_, p_, static_cast<size_t>(n) * u);
                p_ += n * unit_;
                i += n;
                if (runLength_) left_ -= static_cast<int32_t>(n);
                continue;
            }
            // Repeats value_ over whatever is smaller, the rest of the row or the rest of the run;
            // any remainder in left_ continues in the next row.
            if (left_ > 0) {  // a run
                const int64_t n = std::min<int64_t>(count - i, left_);
                for (int64_t k = 0; k < n; ++k) std::memcpy(dst + (i + k) * unit_, value_, u);
                i += n;
                left_ -= static_cast<int32_t>(n);
                continue;
            }
            // A new packet header: the low 7 bits hold the count minus one (1 to 128 units), and
            // the high bit marks a run; 0x85, for example, is a run of 6 units.
            if (p_ >= end_) break;
            const uint8_t h = *p_++;
            left_ = (h & 127) + 1;
            run_ = (h & 128) != 0;
            if (run_) {
                // A run header without a complete value after it ends the data.
                if (end_ - p_ < unit_) break;
                std::memcpy(value_, p_, u);
                p_ += unit_;
            }
        }
        // Units the data did not reach are zeroed, and the reader stays ended from then on.
        if (i < count) {
            std::memset(dst + i * unit_, 0, static_cast<size_t>(count - i) * u);
            ended_ = true;
        }
        return i;
    }

    bool Ended() const { return ended_; }

private:
    TStream* stream_ = nullptr;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    // Bytes per unit: 1 for 1-bit and 8-bit data, 2 for 15 and 16, 3 for 24 and 4 for 32, never
    // more than value_ holds.
    int unit_;
    bool runLength_;
    int32_t left_ = 0;
    bool run_ = false;
    uint8_t value_[4] = {};
    bool ended_ = false;
};

}  // namespace

void ReadTga(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool skipAlpha,
             std::unique_ptr<TIEBitmap>& mask, bool paramsOnly, ProgressRecord& progress) {
    // The mask is cleared first, so any early return leaves no mask from an earlier read.
    mask.reset();
    const int64_t start = stream.Position();
    const int64_t size = stream.Size();
    // Runs before the header is read, so the TGA fields are reset even when the header turns out
    // to be cut short.
    ReadExtension(stream, start, size, params);
    uint8_t h[kHeaderSize];
    if (!ReadExactAt(stream, start, h, kHeaderSize)) {
        progress.Fail("the Targa header is cut short");
        return;
    }
    // Header layout: ID length, map type, image type, then the map's first entry, its length and
    // its entry bits, the origin at 8 and 10, the size at 12 and 14, the pixel depth, and the
    // descriptor byte.
    const int idLength = h[0], mapType = h[1], type = h[2];
    const int firstEntry = LoadLe16(h + 3), mapLength = LoadLe16(h + 5), entrySize = h[7];
    const int32_t width = LoadLe16(h + 12), height = LoadLe16(h + 14);
    const int depth = h[16], descriptor = h[17];
    params.TgaXOrigin = LoadLe16(h + 8);
    params.TgaYOrigin = LoadLe16(h + 10);
    // Types 1, 2 and 3 are stored colour-mapped, true-colour and gray data; 9, 10 and 11 are their
    // run-length forms, which is why type >= 9 means compressed below.
    const bool typeKnown = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    const bool depthKnown = depth == 1 || depth == 4 || depth == 8 || depth == 15 || depth == 16 || depth == 24 ||
                            depth == 32;
    // Gray pixels are 1 bit, 8 bits, or 8 bits and 8 bits of alpha.
    const bool grayDepthKnown = !(type == 3 || type == 11) || depth == 1 || depth == 8 || depth == 16;
    if (!typeKnown || !depthKnown || !grayDepthKnown) {
        progress.Fail(!typeKnown   ? FormatText("Targa image type %d cannot be read", type)
                      : !depthKnown ? FormatText("Targa images of %d bits per pixel cannot be read", depth)
                                    : FormatText("Targa gray images of %d bits per pixel cannot be read", depth));
        return;
    }

    // The image ID and the colour map (at most 255 + 65535 x 4 bytes), read at once.
    const int64_t after = std::max<int64_t>(0, size - start - kHeaderSize);
    // Map entries take their bit size rounded up to bytes (15 bits take 2 bytes), and the total is
    // capped at the bytes after the header, so a false map length cannot make the vector larger
    // than the file.
    const int64_t metaBytes =
        std::min<int64_t>(after, idLength + (mapType == 1 ? int64_t{mapLength} * ((entrySize + 7) / 8) : 0));
    std::vector<uint8_t> data(static_cast<size_t>(metaBytes));
    stream.Seek(start + kHeaderSize, soBeginning);
    // A short read shrinks the vector; the ID and the map loop then stop at its end.
    data.resize(static_cast<size_t>(std::max<int64_t>(0, stream.Read(data.data(), metaBytes))));
    size_t pos = 0;
    const size_t idBytes = std::min(data.size(), static_cast<size_t>(idLength));
    params.TgaImageId.assign(reinterpret_cast<const char*>(data.data()), idBytes);
    pos += idBytes;

    // The palette starts as a 3-3-2 colour cube.
    BgrColor palette[256];
    uint8_t paletteAlpha[256];
    bool paletteHasAlpha = false;
    for (int i = 0; i < 256; ++i) {
        // Entries the colour map does not set keep these cube values; 255, for example, becomes
        // 252, 252, 252.
        palette[i] = BgrColor{static_cast<uint8_t>((i % 4) * 64 + 60), static_cast<uint8_t>(((i / 4) % 8) * 32 + 28),
                              static_cast<uint8_t>((i / 32) * 32 + 28)};
        paletteAlpha[i] = 255;
    }
    const bool gray = type == 3 || type == 11;
    // 16-bit pixels of a gray image are a gray byte and an alpha byte.
    const bool grayAlpha = gray && depth == 16;
    if (mapType == 1) {
        const size_t entryBytes = static_cast<size_t>((entrySize + 7) / 8);
        for (int k = 0; k < mapLength; ++k) {
            if (pos + entryBytes > data.size()) break;
            const uint8_t* e = data.data() + pos;
            pos += entryBytes;
            // firstEntry shifts the indices: with firstEntry 250, the eleventh entry would land on
            // 260 and is dropped, but its bytes are still consumed.
            const int index = firstEntry + k;
            if (index >= 256) continue;  // entries past 255 have no place in the palette
            switch (entrySize) {
                case 15:
                case 16: palette[index] = From555(LoadLe16(e)); break;
                case 24: palette[index] = BgrColor{e[0], e[1], e[2]}; break;
                case 32:
                    palette[index] = BgrColor{e[0], e[1], e[2]};
                    paletteAlpha[index] = e[3];
                    paletteHasAlpha = true;
                    break;
                default: break;  // entries of other sizes are skipped, keeping the pixel data in place
            }
        }
        params.SetColorMap(palette, std::min(mapLength, 256));
        params.TgaGrayscale = false;
    } else {
        params.ClearColorMap();
        // An 8-bit image without a map gets a gray ramp, so index i shows as gray level i.
        if (depth == 8) {
            for (int i = 0; i < 256; ++i) palette[i] = BgrColor{static_cast<uint8_t>(i), static_cast<uint8_t>(i),
                                                                static_cast<uint8_t>(i)};
            params.TgaGrayscale = true;
        } else if (grayAlpha) {
            params.TgaGrayscale = true;
        } else if (depth == 1) {
            palette[0] = BgrColor{0, 0, 0};
            palette[1] = BgrColor{255, 255, 255};
        }
    }
    params.TgaCompressed = type >= 9;
    switch (depth) {
        case 1: params.ChannelBits = 1, params.ChannelCount = 1; break;
        case 8: params.ChannelBits = 8, params.ChannelCount = 1; break;
        case 15:
        case 16:
            // 16-bit gray pixels are two 8-bit channels (gray and alpha); other 15 and 16-bit
            // pixels are three 5-bit channels.
            params.ChannelBits = grayAlpha ? 8 : 5;
            params.ChannelCount = grayAlpha ? 2 : 3;
            break;
        case 24: params.ChannelBits = 8, params.ChannelCount = 3; break;
        case 32: params.ChannelBits = 8, params.ChannelCount = 4; break;
        default: break;
    }
    params.PixelWidth = params.StoredWidth = width;
    params.PixelHeight = params.StoredHeight = height;
    params.SetResolutionX(DefaultDpi);
    params.SetResolutionY(DefaultDpi);
    params.SetImageCount(1);
    // Parameter-only reads return before the zero-size and 4-bit checks, so those two checks fail
    // only on full reads.
    if (paramsOnly) return;

    if (width == 0 || height == 0) {
        progress.Fail(FormatText("the Targa image has no pixels (%d x %d)", width, height));
        return;
    }
    if (depth == 4) {
        progress.Fail("Targa images of 4 bits per pixel cannot be read");
        return;
    }
    // 1-bit rows are packed bytes (width 10 gives 2 units of 1 byte); every other depth is one
    // unit per pixel of (depth + 7) / 8 bytes.
    const int unitBytes = depth == 1 ? 1 : (depth + 7) / 8;
    const int64_t units = depth == 1 ? (int64_t{width} + 7) / 8 : width;
    const int64_t rawBytes = units * unitBytes * height;
    // A run packet gives up to 128 units from 1 + unitBytes bytes.
    const int64_t needed = type >= 9 ? rawBytes / 128 : rawBytes;
    const int64_t pixelStart = start + kHeaderSize + static_cast<int64_t>(pos);
    const int64_t available = std::max<int64_t>(0, size - pixelStart);
    const PixelFormatCode format = depth == 1 ? ie1g : ie24RGB;
    // The announced size is weighed against the bytes after the header before anything is
    // allocated.
    if (!BodyAllocationAllowed(width, height, needed, available)) {
        progress.Fail(FormatText("the Targa header announces %d x %d pixels, more than the file holds", width, height));
        return;
    }
    if (!bitmap.Allocate(width, height, format)) {
        progress.Fail(FormatText("not enough memory for a %d x %d image", width, height));
        return;
    }
    // Alpha is kept only for 32-bit pixels, gray with alpha, and 8-bit indices into a 32-bit map.
    // If the mask cannot be allocated, the image is still read without one.
    const bool wantAlpha = !skipAlpha && format == ie24RGB &&
                           (depth == 32 || grayAlpha || (mapType == 1 && entrySize == 32 && depth == 8));
    std::unique_ptr<TIEBitmap> alpha;
    if (wantAlpha) {
        alpha = std::make_unique<TIEBitmap>();
        if (!alpha->Allocate(width, height, ie8g)) alpha.reset();
    }

    // Rows run from bottom to top unless bit 0x20 is set; bit 0x10 marks rows stored from right to
    // left.
    const bool topDown = descriptor & 0x20;
    const bool rightToLeft = descriptor & 0x10;
    // Stored rows are read from the stream as they are needed; run-length data is read once (not
    // zeroed first: every byte used is read).
    stream.Seek(pixelStart, soBeginning);
    std::unique_ptr<uint8_t[]> runData;
    int64_t runBytes = 0;
    if (type >= 9) {
        try {
            // At least one byte is allocated even when nothing follows the header; a failed
            // allocation fails the load instead of throwing.
            runData = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<int64_t>(available, 1)));
        } catch (const std::bad_alloc&) {
            progress.Fail("not enough memory for the Targa data");
            return;
        }
        runBytes = std::max<int64_t>(0, stream.Read(runData.get(), available));
    }
    // Wraps the stream only after the seek to the pixel data; only stored data is read through it.
    TIEBufferedReadStream buffered(stream);
    UnitReader reader = type >= 9 ? UnitReader(runData.get(), static_cast<size_t>(runBytes), unitBytes)
                                  : UnitReader(buffered, unitBytes);
    // 24-bit rows in stored order go straight into the image.
    const bool direct = depth == 24 && !rightToLeft;
    std::vector<uint8_t> unitRow(direct ? 0 : static_cast<size_t>(units * unitBytes));
    // Starts opaque, and stays so for the paths that write no alpha.
    std::vector<uint8_t> alphaRow(static_cast<size_t>(width), 255);
    const int32_t rowLength = bitmap.RowLength();
    progress.PercentPerUnit = 100.0 / height;
    progress.UnitsDone = 0;
    bool anyAlpha = false;
    int32_t done = 0;
    for (; done < height; ++done) {
        if (progress.Cancelled()) break;
        // With bottom-up rows, done 0 fills the last buffer row, height - 1.
        const int32_t y = topDown ? done : height - 1 - done;
        uint8_t* row = bitmap.RowAddress(y);
        if (!row) break;
        // A row that got nothing because the data had ended is not counted; it gets the white fill
        // below, while a partly read row is kept with zeroed units.
        if (reader.Row(direct ? row : unitRow.data(), units) == 0 && reader.Ended()) break;  // nothing of this row
        const uint8_t* u = unitRow.data();
        if (direct) {
            // Already in place.
        } else if (format == ie1g) {
            std::memcpy(row, u, static_cast<size_t>(units));
        } else {
            switch (depth) {
                case 8:
                    for (int32_t x = 0; x < width; ++x) {
                        const BgrColor c = palette[u[x]];
                        row[3 * x] = c.b;
                        row[3 * x + 1] = c.g;
                        row[3 * x + 2] = c.r;
                        // Without 32-bit map entries, every pixel is opaque.
                        alphaRow[static_cast<size_t>(x)] = paletteHasAlpha ? paletteAlpha[u[x]] : 255;
                    }
                    break;
                case 15:
                case 16:
                    for (int32_t x = 0; x < width; ++x) {
                        if (grayAlpha) {
                            // Gray-alpha units hold the gray byte first, then the alpha byte.
                            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = u[2 * x];
                            alphaRow[static_cast<size_t>(x)] = u[2 * x + 1];
                        } else {
                            const BgrColor c = From555(LoadLe16(u + 2 * x));
                            row[3 * x] = c.b;
                            row[3 * x + 1] = c.g;
                            row[3 * x + 2] = c.r;
                        }
                    }
                    break;
                case 24: std::memcpy(row, u, static_cast<size_t>(width) * 3); break;
                default:  // 32
                    for (int32_t x = 0; x < width; ++x) {
                        row[3 * x] = u[4 * x];
                        row[3 * x + 1] = u[4 * x + 1];
                        row[3 * x + 2] = u[4 * x + 2];
                        alphaRow[static_cast<size_t>(x)] = u[4 * x + 3];
                    }
                    break;
            }
            // Mirroring works on the converted 3-byte pixels, so it only affects rows that went
            // through unitRow.
            if (rightToLeft) {
                // Whole pixels are mirrored, together with their alpha.
                for (int32_t a = 0, b = width - 1; a < b; ++a, --b) {
                    for (int k = 0; k < 3; ++k) std::swap(row[3 * a + k], row[3 * b + k]);
                    std::swap(alphaRow[static_cast<size_t>(a)], alphaRow[static_cast<size_t>(b)]);
                }
            }
        }
        if (alpha) {
            if (uint8_t* a = alpha->RowAddress(y)) std::memcpy(a, alphaRow.data(), alphaRow.size());
            // The scan stops being repeated once one alpha byte above zero has been found.
            if (!anyAlpha)
                anyAlpha = std::any_of(alphaRow.begin(), alphaRow.end(), [](uint8_t v) { return v > 0; });
        }
        ++progress.UnitsDone;
        progress.Notify(static_cast<int32_t>(std::lround(progress.UnitsDone * progress.PercentPerUnit)));
        // The data ended inside this row: the row counts as read, and the loop stops.
        if (reader.Ended()) {
            ++done;
            break;
        }
    }
    // rowLength comes from the buffer, so each white fill covers the buffer's whole row.
    if (done < height) {
        // Rows not reached are white (and opaque).
        for (int32_t k = done; k < height; ++k) {
            const int32_t y = topDown ? k : height - 1 - k;
            if (uint8_t* row = bitmap.RowAddress(y)) std::memset(row, 0xFF, static_cast<size_t>(rowLength));
            if (uint8_t* a = alpha ? alpha->RowAddress(y) : nullptr) std::memset(a, 0xFF, static_cast<size_t>(width));
        }
    }
    // Rows read before the data ended are kept; a cancelled read is not reported as a truncation.
    if (reader.Ended() && !progress.Cancelled())
        progress.Fail(FormatText("Targa data ends after %d of %d rows", done, height));
    // An image whose alpha is 0 everywhere keeps no alpha: it is taken as opaque.
    if (alpha && anyAlpha) {
        // The mask takes ownership of the alpha buffer, marked as not fully opaque.
        alpha->IsFullyOpaque = false;
        mask = std::move(alpha);
    }
}

}  // namespace quirelle
