/*
 * Reads and writes the portable anymap forms P1 to P6. ReadPnm wraps the stream in a buffered
 * reader and tokenizes the header with ReadPnmToken, collecting comments into PnmComments. It
 * checks width, height and maximum value, fills the channel parameters and checks the body size
 * against the bytes left in the stream. It then allocates the bitmap and lets a PnmBodyReader
 * decode rows through ForEachRow, which reports progress and fills rows never reached. Samples are
 * rescaled from 0..maximum with exact round-half-to-even lookup tables. WritePnm chooses P4, P5 or
 * P6 from the buffer format and ChannelBits/ChannelCount, writes the header with comments, then
 * converts and writes each row.
 */
#include "readers/iepnm.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "params/iereadlimits.h"
#include "platform/ieexception.h"

namespace quirelle {

namespace {

// Longest token text kept. Longer tokens are still consumed to their end, but only this much of
// them is returned: no number or header comment of a real file comes near it.
constexpr size_t kMaxTokenText = 65536;

// ASCII only: any other byte, signs and punctuation included, separates tokens.
bool IsLetterOrDigit(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes spaces and control characters from both ends.
std::string Trimmed(const std::string& text) {
    // Bytes are compared unsigned, so bytes 0x80 and above are kept; only bytes up to the space
    // are trimmed.
    size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

// The token reader over any byte source: next() returns the next byte or -1 at the end.
template <class NextByte>
std::string ReadToken(NextByte&& next) {
    // The byte that ends a token is consumed and not returned. Because of this, after the last
    // header token the stream stands exactly one separator past it.
    int c;
    for (;;) {
        c = next();
        // An empty result means only the end of the data, since every token has at least one
        // character and every comment returns at least "#".
        if (c < 0) return {};
        if (IsLetterOrDigit(c)) break;
        if (c == '#') {
            std::string text;
            // The comment runs to CR, LF or the end of the data, and the line end is consumed with
            // it.
            for (c = next(); c >= 0 && c != '\r' && c != '\n'; c = next())
                if (text.size() < kMaxTokenText) text.push_back(static_cast<char>(c));
            return "#" + Trimmed(text);
        }
    }
    // The first byte was read by the skipping loop above.
    std::string token(1, static_cast<char>(c));
    for (c = next(); c >= 0 && IsLetterOrDigit(c); c = next())
        if (token.size() < kMaxTokenText) token.push_back(static_cast<char>(c));
    return token;
}

// Comments come back from ReadToken with their leading '#', and nothing else starts with it.
bool IsComment(const std::string& token) { return !token.empty() && token[0] == '#'; }

// The token as a decimal number, or fallback when it is not one or does not fit 32 bits.
int64_t TokenNumber(const std::string& token, int64_t fallback) {
    // A value above INT32_MAX is caught after each digit, so value stays far below the int64
    // limit. Example: "2147483648" gives fallback. Leading zeros are accepted, so "007" is 7.
    if (token.empty()) return fallback;
    int64_t value = 0;
    for (const char ch : token) {
        if (ch < '0' || ch > '9') return fallback;
        value = value * 10 + (ch - '0');
        if (value > INT32_MAX) return fallback;
    }
    return value;
}

// round(n / maxValue x top), ties to even, computed exactly in integers.
uint64_t ScaleSample(uint64_t n, uint64_t maxValue, uint64_t top) {
    // The callers pass n and top up to 65535, so the product fits 64 bits; maxValue must be at
    // least 1. Example: n 1, maxValue 2, top 255 gives product 255, q 127 and twiceRest 2 equal to
    // maxValue; q is odd, so the result is 128. Example: n 3, maxValue 7 gives 765 / 7 = 109 with
    // rest 2; twiceRest 4 is below 7, so the result is 109.
    const uint64_t product = n * top;
    uint64_t q = product / maxValue;
    const uint64_t twiceRest = (product % maxValue) * 2;
    if (twiceRest > maxValue || (twiceRest == maxValue && (q & 1))) ++q;
    return q;
}

// a x b, saturated at INT64_MAX (both non-negative).
int64_t SaturatedProduct(int64_t a, int64_t b) {
    // The division test avoids computing an overflowing product. An a of 0 gives 0.
    if (a != 0 && b > INT64_MAX / a) return INT64_MAX;
    return a * b;
}

enum class PnmForm { Unknown, P1, P2, P3, P4, P5, P6 };

PnmForm FormOf(const std::string& magic) {
    // Only an exact two-character magic is a form, so "P6x" or "p6" are Unknown.
    if (magic.size() != 2 || magic[0] != 'P') return PnmForm::Unknown;
    switch (magic[1]) {
        case '1': return PnmForm::P1;
        case '2': return PnmForm::P2;
        case '3': return PnmForm::P3;
        case '4': return PnmForm::P4;
        case '5': return PnmForm::P5;
        case '6': return PnmForm::P6;
        default: return PnmForm::Unknown;
    }
}

// width and height are 0 when missing and -1 when the token is not a number that fits. maxValue is
// preset to 1 for P1 and P4.
struct PnmHeader {
    std::string magic;
    int64_t width = 0;
    int64_t height = 0;
    int64_t maxValue = 0;
};

// Reads magic, width, height and (except for P1 and P4) the maximum value, collecting the
// comments met on the way. Stops early at the end of the stream, leaving missing fields 0.
PnmHeader ReadPnmHeader(TIEBufferedReadStream& in, std::vector<std::string>& comments) {
    PnmHeader header;
    // Fields are taken in order, one non-comment token each. Comments may appear between any of
    // them and do not advance the field.
    enum { kMagic, kWidth, kHeight, kMaxValue, kComplete } field = kMagic;
    bool bitmapForm = false;
    const int64_t size = in.Size();
    // Stopping at kComplete leaves the body unread, starting one separator after the last header
    // token.
    while (field != kComplete && in.Position() < size) {
        const std::string token = ReadPnmToken(in);
        if (IsComment(token)) {
            // The '#' is stripped; the text is already trimmed.
            comments.push_back(token.substr(1));
            continue;
        }
        switch (field) {
            case kMagic:
                header.magic = token;
                // Bitmap forms have no maximum-value field, so the height completes their header.
                bitmapForm = token == "P1" || token == "P4";
                if (bitmapForm) header.maxValue = 1;
                field = kWidth;
                break;
            case kWidth:
                header.width = TokenNumber(token, -1);
                field = kHeight;
                break;
            case kHeight:
                header.height = TokenNumber(token, -1);
                field = bitmapForm ? kComplete : kMaxValue;
                break;
            case kMaxValue:
                // A token that is not a number gives -1, which ReadPnm rejects with its range
                // check.
                if (header.maxValue == 0) header.maxValue = TokenNumber(token, -1);
                field = kComplete;
                break;
            case kComplete: break;
        }
    }
    return header;
}

// Reads the body of one image into an allocated buffer, row by row from the top.
class PnmBodyReader {
public:
    // The bitmap must already be allocated in the format ReadPnm chose for the form, and maxValue
    // is between 1 and 65535.
    PnmBodyReader(TIEBufferedReadStream& in, TIEBitmap& bitmap, ProgressRecord& progress, int32_t width,
                  int32_t height, uint32_t maxValue)
        : in_(in), bitmap_(bitmap), progress_(progress), width_(width), height_(height), maxValue_(maxValue) {}

    // Each returns true when every row was read; false when the data ended early (or the storage
    // failed, or the operation was cancelled), with the rows not reached cleared.
    bool ReadP1();
    bool ReadAsciiGray();
    bool ReadAsciiRgb();
    bool ReadP4();
    // native is true only for maxima above 255 with NativePixelFormat set, when the bitmap rows
    // hold 16-bit samples.
    bool ReadP5(bool native);
    bool ReadP6(bool native);

private:
    // Runs readRow(row) for every row; readRow returns false when the data ended inside the row.
    // notifyAfterLast: whether progress is also reported after the last row.
    template <class ReadRow>
    bool ForEachRow(ReadRow&& readRow, uint8_t unreadFill, bool notifyAfterLast = true);
    // Reads up to count bytes into dst and clears the bytes the stream could not deliver.
    bool ReadBytes(uint8_t* dst, int64_t count);
    // Rows of big-endian 16-bit samples read straight into the buffer row, then scaled in place
    // and stored little-endian.
    bool ReadNative16(size_t samplesPerRow);
    // The next ASCII sample scaled to 0..255 (low 8 bits kept); false at the end of the data.
    bool NextAsciiSample(uint8_t& value);
    // Clears the ie24RGB pixels of a row from column x on; returns false (the row ended early).
    bool ClearPixelsFrom(uint8_t* row, int32_t x) const {
        // Assumes 3 bytes per pixel, as in the ie24RGB rows the ASCII readers fill.
        std::memset(row + 3 * static_cast<size_t>(x), 0, 3 * static_cast<size_t>(width_ - x));
        return false;
    }
    // 256 entries for one-byte samples, or 65536 indexed by the big-endian 16-bit sample, each
    // mapped to 0..255.
    std::vector<uint8_t> Table8() const;
    std::vector<uint16_t> Table16() const;

    // Positioned at the first body byte when the reader is built.
    TIEBufferedReadStream& in_;
    TIEBitmap& bitmap_;
    ProgressRecord& progress_;
    int32_t width_, height_;
    uint32_t maxValue_;
};

template <class ReadRow>
bool PnmBodyReader::ForEachRow(ReadRow&& readRow, uint8_t unreadFill, bool notifyAfterLast) {
    // y is kept outside the loop so the fill below starts where reading stopped.
    int32_t y = 0;
    bool complete = true;
    for (; y < height_; ++y) {
        uint8_t* row = bitmap_.RowAddress(y);
        // A null row means the buffer could not supply the row's storage.
        if (!row || !readRow(row)) {
            if (row)
                progress_.Fail(FormatText("PNM data ends at row %d of %d", y + 1, height_));
            else
                progress_.Fail(FormatText("the image storage failed at row %d", y + 1));
            complete = false;
            // Without this step the fill below would overwrite the partial row, which already
            // holds its read bytes and zeroed rest.
            ++y;  // the row was started: it keeps what it got
            break;
        }
        ++progress_.UnitsDone;
        // With notifyAfterLast false, the last row counts as done but is not reported.
        if (notifyAfterLast || y + 1 < height_)
            progress_.Notify(static_cast<int32_t>(std::nearbyint(progress_.UnitsDone * progress_.PercentPerUnit)));
        // Cancellation is checked after each finished row. The finished row is skipped by the
        // fill, like a partial one.
        if (progress_.Cancelled()) {
            complete = false;
            ++y;
            break;
        }
    }
    // Rows never reached get a defined content: white for bitmaps, black otherwise.
    const int32_t rowLength = bitmap_.RowLength();
    // Whole row lengths are filled, padding included; unreadFill is 0xFF for the bitmap forms
    // (white) and 0 otherwise.
    for (; y < height_; ++y)
        if (uint8_t* row = bitmap_.RowAddress(y)) std::memset(row, unreadFill, static_cast<size_t>(rowLength));
    return complete;
}

bool PnmBodyReader::ReadNative16(size_t samplesPerRow) {
    // Built once per image, then shared by every row.
    const std::vector<uint16_t> table = Table16();
    return ForEachRow(
        [&](uint8_t* row) {
            // The raw bytes land in the row itself. Each pair is read into v before being
            // overwritten, so in-place conversion works.
            const bool complete = ReadBytes(row, static_cast<int64_t>(2 * samplesPerRow));
            for (size_t i = 0; i < samplesPerRow; ++i) {
                // Example: maximum 1023 and bytes 0x03 0xFF give sample 1023, scaled to 65535 and
                // stored as 0xFF 0xFF. With maximum 65535, bytes 0x01 0x02 come out as 0x02 0x01.
                const uint16_t v = table[(row[2 * i] << 8) | row[2 * i + 1]];
                row[2 * i] = static_cast<uint8_t>(v);
                row[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            }
            return complete;
        },
        0);
}

bool PnmBodyReader::ReadBytes(uint8_t* dst, int64_t count) {
    // A short read leaves got below count. The tail is zeroed so the row has defined content.
    const int64_t got = in_.Read(dst, count);
    if (got >= count) return true;
    std::memset(dst + got, 0, static_cast<size_t>(count - got));
    return false;
}

bool PnmBodyReader::NextAsciiSample(uint8_t& value) {
    // An empty token is the end of the data.
    const std::string token = ReadPnmToken(in_);
    if (token.empty()) return false;
    // A token that is not a number counts as 0. Example: maximum 15 and token "7" give 7 x 255 /
    // 15 = 119.
    value = static_cast<uint8_t>(ScaleSample(static_cast<uint64_t>(TokenNumber(token, 0)), maxValue_, 255));
    return true;
}

std::vector<uint8_t> PnmBodyReader::Table8() const {
    // A maximum of 255 gives the identity table, since ScaleSample(v, 255, 255) is v.
    const uint32_t count = maxValue_ < 256 ? 256 : 65536;
    std::vector<uint8_t> table(count);
    for (uint32_t v = 0; v < count; ++v) table[v] = static_cast<uint8_t>(ScaleSample(v, maxValue_, 255));
    return table;
}

std::vector<uint16_t> PnmBodyReader::Table16() const {
    std::vector<uint16_t> table(65536);
    for (uint32_t v = 0; v < 65536; ++v) table[v] = static_cast<uint16_t>(ScaleSample(v, maxValue_, 65535));
    return table;
}

bool PnmBodyReader::ReadP1() {
    // Row bytes include padding, so the whole row, padding bits too, starts white.
    const int32_t rowLength = bitmap_.RowLength();
    return ForEachRow(
        [&](uint8_t* row) {
            // A bit stays 1 (white) unless a '1' clears it.
            std::memset(row, 0xFF, static_cast<size_t>(rowLength));
            for (int32_t x = 0; x < width_;) {
                // ReadByte returns a negative value at the end of the data.
                const int c = in_.ReadByte();
                if (c < 0) return false;
                if (c == '1') row[x >> 3] &= static_cast<uint8_t>(~(0x80u >> (x & 7)));
                // Every byte other than '0' and '1' is skipped, so "101" without spaces gives
                // three pixels.
                if (c == '0' || c == '1') ++x;
            }
            return true;
        },
        0xFF, /*notifyAfterLast*/ false);
}

bool PnmBodyReader::ReadAsciiGray() {
    return ForEachRow(
        [&](uint8_t* row) {
            // Each gray sample fills all three bytes of the pixel.
            for (int32_t x = 0; x < width_; ++x) {
                uint8_t gray;
                // At the end of the data the rest of the row is cleared and the row counts as
                // partial.
                if (!NextAsciiSample(gray)) return ClearPixelsFrom(row, x);
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = gray;
            }
            return true;
        },
        0);
}

bool PnmBodyReader::ReadAsciiRgb() {
    return ForEachRow(
        [&](uint8_t* row) {
            for (int32_t x = 0; x < width_; ++x) {
                uint8_t r, g, b;
                // If the data ends after red or green, the whole pixel x is cleared.
                if (!NextAsciiSample(r) || !NextAsciiSample(g) || !NextAsciiSample(b)) return ClearPixelsFrom(row, x);
                // The buffer order is blue, green, red.
                row[3 * x] = b;
                row[3 * x + 1] = g;
                row[3 * x + 2] = r;
            }
            return true;
        },
        0);
}

bool PnmBodyReader::ReadP4() {
    // Example: width 10 gives 2 bytes; the 6 trailing bits are padding and are inverted with the
    // rest.
    const int64_t rowBytes = (static_cast<int64_t>(width_) + 7) / 8;
    return ForEachRow(
        [&](uint8_t* row) {
            const bool complete = ReadBytes(row, rowBytes);
            // The file stores 1 = black; the buffer 1 = white.
            for (int64_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
            return complete;
        },
        0xFF);
}

bool PnmBodyReader::ReadP5(bool native) {
    const auto n = static_cast<size_t>(width_);
    if (maxValue_ < 256) {
        const std::vector<uint8_t> table = Table8();
        // Reused for every row, because three output bytes are written per input byte and cannot
        // share the row.
        std::vector<uint8_t> samples(n);
        return ForEachRow(
            [&](uint8_t* row) {
                const bool complete = ReadBytes(samples.data(), static_cast<int64_t>(n));
                for (size_t x = 0; x < n; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = table[samples[x]];
                return complete;
            },
            0);
    }
    // Each sample is rescaled to 0..65535 and stored little-endian.
    if (native) return ReadNative16(n);  // into the ie16gray row
    const std::vector<uint8_t> table = Table8();
    // Two big-endian bytes per sample are looked up in the 65536-entry Table8. Example: maximum
    // 65535 and sample 0x8000 give 32768 x 255 / 65535 = 127 with rest 32895; twice that exceeds
    // 65535, so the result is 128.
    std::vector<uint8_t> samples(2 * n);
    return ForEachRow(
        [&](uint8_t* row) {
            const bool complete = ReadBytes(samples.data(), static_cast<int64_t>(samples.size()));
            for (size_t x = 0; x < n; ++x)
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = table[(samples[2 * x] << 8) | samples[2 * x + 1]];
            return complete;
        },
        0);
}

bool PnmBodyReader::ReadP6(bool native) {
    const auto n = static_cast<size_t>(width_);
    if (maxValue_ < 256) {
        // Red, green, blue read straight into the row, scaled when the maximum is below 255,
        // then reordered to blue, green, red.
        const std::vector<uint8_t> table = Table8();
        const bool scale = maxValue_ != 255;
        return ForEachRow(
            [&](uint8_t* row) {
                // Three bytes per pixel fit the ie24RGB row exactly, so no scratch buffer is
                // needed.
                const bool complete = ReadBytes(row, static_cast<int64_t>(3 * n));
                for (size_t x = 0; x < n; ++x) {
                    uint8_t* p = row + 3 * x;
                    if (scale) {
                        p[0] = table[p[0]];
                        p[1] = table[p[1]];
                        p[2] = table[p[2]];
                    }
                    std::swap(p[0], p[2]);
                }
                return complete;
            },
            0);
    }
    // Each of the 3 x width samples is rescaled to 0..65535 and stored little-endian in file
    // order.
    if (native) return ReadNative16(3 * n);  // red, green, blue into the ieRGB48 row
    const std::vector<uint8_t> table = Table8();
    // Six bytes per pixel, twice the row size, so they are read into scratch.
    std::vector<uint8_t> samples(6 * n);
    return ForEachRow(
        [&](uint8_t* row) {
            const bool complete = ReadBytes(samples.data(), static_cast<int64_t>(samples.size()));
            for (size_t x = 0; x < n; ++x) {
                const uint8_t* s = samples.data() + 6 * x;
                // The file gives red first, and red goes to the third byte of the pixel.
                row[3 * x + 2] = table[(s[0] << 8) | s[1]];
                row[3 * x + 1] = table[(s[2] << 8) | s[3]];
                row[3 * x] = table[(s[4] << 8) | s[5]];
            }
            return complete;
        },
        0);
}

}  // namespace

std::string ReadPnmToken(TStream& stream) {
    // A stream that is already buffered is read through ReadByte; other streams are read one Read
    // call per byte.
    if (auto* buffered = dynamic_cast<TIEBufferedReadStream*>(&stream)) return ReadPnmToken(*buffered);
    return ReadToken([&stream]() -> int {
        uint8_t byte;
        return stream.Read(&byte, 1) == 1 ? byte : -1;
    });
}

std::string ReadPnmToken(TIEBufferedReadStream& stream) {
    return ReadToken([&stream] { return stream.ReadByte(); });
}

// Every byte request uses up one unit of budget, the final separator included. Once the budget is
// spent, each further request reads as the end of the data and the token stops there.
std::string ReadPnmToken(TIEBufferedReadStream& stream, int64_t& budget) {
    return ReadToken([&stream, &budget] { return budget-- > 0 ? stream.ReadByte() : -1; });
}

void ReadPnm(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    // Reading starts at the stream's current position.
    TIEBufferedReadStream in(stream);
    // Cleared first, so an earlier image's comments never remain with this one.
    params.PnmComments.clear();
    const PnmHeader header = ReadPnmHeader(in, params.PnmComments);
    // Covers missing fields (0) and non-numbers (-1). An empty magic means not even one token was
    // found.
    if (header.width <= 0 || header.height <= 0) {
        progress.Fail(header.magic.empty() ? "the PNM header is missing"
                                           : "the PNM header has no valid width and height");
        return;
    }
    // TokenNumber never returns more than INT32_MAX, so these casts keep the value.
    const auto width = static_cast<int32_t>(header.width);
    const auto height = static_cast<int32_t>(header.height);
    params.ClearColorMap();
    params.PixelWidth = params.StoredWidth = width;
    params.PixelHeight = params.StoredHeight = height;
    params.SetResolutionX(DefaultDpi);
    params.SetResolutionY(DefaultDpi);
    // height is at least 1 here. Example: height 200 gives 0.5 percent per row.
    progress.PercentPerUnit = 100.0 / height;
    progress.UnitsDone = 0;

    const PnmForm form = FormOf(header.magic);
    const int64_t maxValue = header.maxValue;
    // A maximum of 0 (or one that is not a number) describes no sample range at all.
    if (form == PnmForm::Unknown) {
        // The magic is cut to 16 characters, since a token can be up to 65536 characters long.
        progress.Fail("\"" + header.magic.substr(0, 16) + "\" is not a PNM form (P1 to P6)");
        return;
    }
    if (maxValue > 65535 || maxValue < 1) {
        progress.Fail("the PNM maximum sample value is not between 1 and 65535");
        return;
    }
    // Above 255, binary samples take two bytes.
    const bool deep = maxValue > 255;
    const bool native = deep && params.NativePixelFormat;
    // Saturated, so huge header values give huge byte counts instead of overflowing.
    const int64_t pixels = SaturatedProduct(header.width, header.height);
    PixelFormatCode format = ie24RGB;
    int64_t neededBytes = 0;  // the least body a complete image of this form can have
    switch (form) {
        case PnmForm::P1:
        case PnmForm::P4:
            params.ChannelBits = 1;
            params.ChannelCount = 1;
            format = ie1g;
            // P1 needs at least one digit per pixel, since digits need no separators. P4 needs
            // whole padded rows.
            neededBytes = form == PnmForm::P1 ? pixels : SaturatedProduct((header.width + 7) / 8, header.height);
            break;
        case PnmForm::P2:
            params.ChannelBits = 8;
            params.ChannelCount = 1;
            // Each sample needs at least one digit and a separator, with no separator after the
            // last. Example: 3 x 2 pixels give 11 bytes.
            neededBytes = SaturatedProduct(pixels, 2) - 1;
            break;
        case PnmForm::P3:
            params.ChannelBits = 8;
            params.ChannelCount = 3;
            // Three samples per pixel, so the bound is 6 x pixels minus the final separator.
            neededBytes = SaturatedProduct(pixels, 6) - 1;
            break;
        case PnmForm::P5:
            params.ChannelBits = deep ? 16 : 8;
            params.ChannelCount = 1;
            if (native) format = ie16gray;
            neededBytes = SaturatedProduct(pixels, deep ? 2 : 1);
            break;
        case PnmForm::P6:
            params.ChannelBits = deep ? 16 : 8;
            params.ChannelCount = 3;
            if (native) format = ieRGB48;
            neededBytes = SaturatedProduct(pixels, deep ? 6 : 3);
            break;
        case PnmForm::Unknown: break;
    }
    // Here every parameter is set and no bitmap has been touched.
    if (paramsOnly) return;

    // The allocation is refused when the row length does not fit the format, or when
    // BodyAllocationAllowed rejects neededBytes against the bytes left after the header.
    if (!RowLengthFits(width, format) ||
        !BodyAllocationAllowed(width, height, neededBytes, in.Size() - in.Position())) {
        progress.Fail(FormatText("the PNM header announces %d x %d pixels, more than the file holds", width, height));
        return;
    }
    if (!bitmap.Allocate(width, height, format)) {
        progress.Fail(FormatText("not enough memory for a %d x %d image", width, height));
        return;
    }
    // maxValue lies in 1..65535 here, so the cast keeps it.
    PnmBodyReader body(in, bitmap, progress, width, height, static_cast<uint32_t>(maxValue));
    bool complete = false;
    switch (form) {
        case PnmForm::P1: complete = body.ReadP1(); break;
        case PnmForm::P2: complete = body.ReadAsciiGray(); break;
        case PnmForm::P3: complete = body.ReadAsciiRgb(); break;
        case PnmForm::P4: complete = body.ReadP4(); break;
        case PnmForm::P5: complete = body.ReadP5(native); break;
        case PnmForm::P6: complete = body.ReadP6(native); break;
        case PnmForm::Unknown: break;
    }
    // ForEachRow has already called Fail with a reason when data or storage ran out.
    if (!complete) progress.Cancel();
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Row y as blue, green, red bytes, the colours the conversion to ie24RGB gives.
void RowAsBgr(TIEBitmap& bitmap, int32_t y, uint8_t* bgr) {
    // Formats with a direct byte layout are copied by hand; all others go through PixelAsBgr.
    const int32_t width = bitmap.Width();
    const PixelFormatCode format = bitmap.Format();
    if (format == ie24RGB || format == ie8g || format == ie1g || format == ie16gray || format == ieRGB48 ||
        format == ie32RGBX) {
        const uint8_t* row = bitmap.RowAddress(y);
        // A row without storage is written as black.
        if (!row) {
            std::memset(bgr, 0, static_cast<size_t>(width) * 3);
            return;
        }
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* out = bgr + 3 * x;
            switch (format) {
                case ie24RGB: std::memcpy(out, row + 3 * x, 3); break;
                case ie8g: out[0] = out[1] = out[2] = row[x]; break;
                // In the buffer a set bit is white.
                case ie1g: out[0] = out[1] = out[2] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; break;
                // Byte 2x+1 is the high byte of the little-endian 16-bit sample.
                case ie16gray: out[0] = out[1] = out[2] = row[2 * x + 1]; break;
                case ieRGB48:
                    // The high byte of each 16-bit sample is taken: blue from the third sample,
                    // red from the first.
                    out[0] = row[6 * x + 5];
                    out[1] = row[6 * x + 3];
                    out[2] = row[6 * x + 1];
                    break;
                // The fourth byte of each pixel is skipped.
                default: std::memcpy(out, row + 4 * x, 3); break;  // ie32RGBX
            }
        }
        return;
    }
    // Palette, float, CMYK and Lab pixels go through the buffer's own colour rules.
    for (int32_t x = 0; x < width; ++x) {
        const BgrColor c = bitmap.PixelAsBgr(x, y);
        bgr[3 * x] = c.b;
        bgr[3 * x + 1] = c.g;
        bgr[3 * x + 2] = c.r;
    }
}

// Row y as 8-bit gray, as the conversion to ie8g gives it.
void RowAsGray(TIEBitmap& bitmap, int32_t y, uint8_t* gray, std::vector<uint8_t>& scratch) {
    const int32_t width = bitmap.Width();
    const PixelFormatCode format = bitmap.Format();
    // Gray formats are read directly; a null row gives black.
    if (format == ie8g || format == ie16gray || format == ie1g) {
        const uint8_t* row = bitmap.RowAddress(y);
        for (int32_t x = 0; x < width; ++x) {
            if (!row)
                gray[x] = 0;
            else if (format == ie8g)
                gray[x] = row[x];
            else if (format == ie16gray)
                gray[x] = row[2 * x + 1];
            else
                gray[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        }
        return;
    }
    // scratch is kept by the caller, so its size is reached once per image.
    scratch.resize(static_cast<size_t>(width) * 3);
    RowAsBgr(bitmap, y, scratch.data());
    for (int32_t x = 0; x < width; ++x)
        gray[x] = static_cast<uint8_t>(GrayOf8(scratch[3 * x + 2], scratch[3 * x + 1], scratch[3 * x]));
}

// Bitmap writes P4, Gray writes P5 and the rest write P6. The two Rgb16 outputs declare 65535 as
// the maximum.
enum class PnmOutput { Bitmap, Gray, Rgb8, Rgb16From24, Rgb16From48 };

// The header comment lines: each entry of PnmComments, split at line ends so that no comment
// text can leak into the header fields.
std::vector<std::string> CommentLines(const std::vector<std::string>& comments) {
    // Example: "a\r\nb\nc" gives "a", "b", "c"; "a\n" gives "a" and an empty line; an empty
    // comment gives one empty line. A line break left inside a comment would end it in ReadToken,
    // and the rest would read as header fields.
    std::vector<std::string> lines;
    for (const std::string& comment : comments) {
        size_t start = 0;
        for (;;) {
            const size_t end = comment.find_first_of("\r\n", start);
            lines.push_back(comment.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
            // CR LF counts as one break.
            if (comment[end] == '\r' && start < comment.size() && comment[start] == '\n') ++start;
        }
    }
    return lines;
}

}  // namespace

void WritePnm(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, ProgressRecord& progress) {
    const int32_t width = bitmap.Width();
    const int32_t height = bitmap.Height();
    // Nothing is written, not even a header.
    if (width < 1 || height < 1) {
        // No PNM file can describe an empty image.
        progress.Cancel();
        return;
    }
    const PixelFormatCode format = bitmap.Format();
    // The output form depends on these requested values as well as the buffer format.
    const int32_t bits = params.ChannelBits, channels = params.ChannelCount;
    PnmOutput output;
    // An ie1g buffer always writes P4, whatever is requested. A 1- or 8-bit one-channel request
    // writes 8-bit gray, even from a 1-bit request. 16-bit RGB comes only from ie24RGB or ieRGB48;
    // any other case, a 16-bit one-channel request included, writes 8-bit P6.
    if (format == ie1g)
        output = PnmOutput::Bitmap;
    else if (channels == 1 && (bits == 1 || bits == 8))
        output = PnmOutput::Gray;  // a one-channel request over a buffer that holds more than bits
    else if (bits == 16 && channels == 3 && format == ie24RGB)
        output = PnmOutput::Rgb16From24;
    else if (bits == 16 && channels == 3 && format == ieRGB48)
        output = PnmOutput::Rgb16From48;
    else
        output = PnmOutput::Rgb8;

    std::string header;
    switch (output) {
        case PnmOutput::Bitmap: header = "P4 "; break;
        case PnmOutput::Gray: header = "P5 "; break;
        default: header = "P6 "; break;
    }
    // Example: comments "a" and "b" with 640 x 480 gray give "P5 \n# a\n\n# b\n640 480 255\n".
    for (const std::string& line : CommentLines(params.PnmComments)) header += "\n# " + line + "\n";
    header += std::to_string(width) + " " + std::to_string(height);
    switch (output) {
        case PnmOutput::Bitmap: break;
        case PnmOutput::Gray:
        case PnmOutput::Rgb8: header += " 255"; break;
        case PnmOutput::Rgb16From24:
        case PnmOutput::Rgb16From48: header += " 65535"; break;
    }
    // This single newline is the one separator the reader consumes before a binary body.
    header += "\n";
    stream.WriteString(header);

    const auto n = static_cast<size_t>(width);
    size_t outLength = 0;
    switch (output) {
        case PnmOutput::Bitmap: outLength = (n + 7) / 8; break;
        case PnmOutput::Gray: outLength = n; break;
        case PnmOutput::Rgb8: outLength = 3 * n; break;
        case PnmOutput::Rgb16From24:
        case PnmOutput::Rgb16From48: outLength = 6 * n; break;
    }
    // out and scratch are reused for every row.
    std::vector<uint8_t> out(outLength), scratch;
    progress.PercentPerUnit = 100.0 / height;
    progress.UnitsDone = 0;
    // Cancellation is checked before each row, so rows written so far stay in the stream.
    for (int32_t y = 0; y < height && !progress.Cancelled(); ++y) {
        switch (output) {
            case PnmOutput::Bitmap: {
                const uint8_t* row = bitmap.RowAddress(y);
                // The buffer uses 1 for white and the file uses 1 for black. A null row writes 0
                // bits, which is white in the file.
                for (size_t i = 0; i < outLength; ++i) out[i] = row ? static_cast<uint8_t>(~row[i]) : 0;
                // Bits past the width are padding: written as 0.
                if (width % 8) out[outLength - 1] &= static_cast<uint8_t>(0xFF00u >> (width % 8));
                break;
            }
            case PnmOutput::Gray: RowAsGray(bitmap, y, out.data(), scratch); break;
            case PnmOutput::Rgb8:
                RowAsBgr(bitmap, y, out.data());
                // Blue, green, red becomes the file's red, green, blue.
                for (size_t x = 0; x < n; ++x) std::swap(out[3 * x], out[3 * x + 2]);
                break;
            case PnmOutput::Rgb16From24: {
                const uint8_t* row = bitmap.RowAddress(y);
                for (size_t x = 0; x < n; ++x)
                    for (size_t c = 0; c < 3; ++c) {
                        // v x 257 big-endian is v twice; red first.
                        const uint8_t v = row ? row[3 * x + 2 - c] : 0;
                        out[6 * x + 2 * c] = out[6 * x + 2 * c + 1] = v;
                    }
                break;
            }
            case PnmOutput::Rgb16From48: {
                const uint8_t* row = bitmap.RowAddress(y);
                for (size_t i = 0; i < 3 * n; ++i) {
                    // Each little-endian sample becomes big-endian; a null row gives zeros.
                    out[2 * i] = row ? row[2 * i + 1] : 0;
                    out[2 * i + 1] = row ? row[2 * i] : 0;
                }
                break;
            }
        }
        // Every row has outLength bytes with no separators, as the binary forms require.
        stream.WriteBuffer(out.data(), static_cast<int64_t>(outLength));
        ++progress.UnitsDone;
        // Example: height 4 reports 25, 50, 75 and 100 percent.
        progress.Notify(static_cast<int32_t>(std::nearbyint(progress.UnitsDone * progress.PercentPerUnit)));
    }
}

}  // namespace quirelle
