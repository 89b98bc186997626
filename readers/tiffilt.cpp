// TIFF reader. One page is read as a grid of chunks (strips are chunks as wide as the image):
// every chunk's bytes are read (bounded by the file), decompressed into rows of stored samples,
// the predictor undone, and the rows converted into the buffer's pixel format.
#include "readers/tiffilt.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codecs/iebitreverse.h"
#include "codecs/jpegfilt.h"
#include "codecs/tifccitt.h"
#include "codecs/tiflzw.h"
#include "codecs/tifoldlzw.h"
#include "image/iepixel.h"
#include "params/ieexif.h"
#include "params/iereadlimits.h"
#include "params/ietiffdir.h"
#include "platform/ieexception.h"

namespace quirelle {

namespace {

// TIFF field codes as they appear in IFD entries; every lookup through TiffIfd (Find, Value,
// Values, Text, Bytes, Rational) uses one of these.
enum Tag : uint16_t {
    tagImageWidth = 256,
    tagImageLength = 257,
    tagBitsPerSample = 258,
    tagCompression = 259,
    tagPhotometric = 262,
    tagFillOrder = 266,
    tagDocumentName = 269,
    tagImageDescription = 270,
    tagStripOffsets = 273,
    tagOrientation = 274,
    tagSamplesPerPixel = 277,
    tagRowsPerStrip = 278,
    tagStripByteCounts = 279,
    tagXResolution = 282,
    tagYResolution = 283,
    tagPlanarConfig = 284,
    tagPageName = 285,
    tagXPosition = 286,
    tagYPosition = 287,
    tagT4Options = 292,
    tagResolutionUnit = 296,
    tagPageNumber = 297,
    tagSoftware = 305,
    tagPredictor = 317,
    tagColorMap = 320,
    tagTileWidth = 322,
    tagTileLength = 323,
    tagTileOffsets = 324,
    tagTileByteCounts = 325,
    tagSubIfds = 330,
    tagInkSet = 332,
    tagExtraSamples = 338,
    tagSampleFormat = 339,
    tagJpegTables = 347,
    tagJpegProc = 512,
    tagJpegInterchangeFormat = 513,
    tagJpegInterchangeFormatLength = 514,
    tagYCbCrCoefficients = 529,
    tagYCbCrSubSampling = 530,
    tagReferenceBlackWhite = 532,
    tagXmp = 700,
    tagIccProfile = 34675,
};

// Values of the Compression field. ChunkDecoder::Decode switches on them, CheckPage bounds each by
// its best shrink ratio, and FillParams maps each to a TiffCoding number.
enum Compression : int32_t {
    compNone = 1,
    compCcittRle = 2,
    compCcittFax3 = 3,
    compCcittFax4 = 4,
    compLzw = 5,
    compOldJpeg = 6,
    compJpeg = 7,
    compDeflate = 8,
    compPackBits = 32773,
    compDeflateOld = 32946,
};

// Photometric values this reader names; any other value, 4 and 7 included, ends in CheckPage's
// default case and is refused.
enum Photometric : int32_t {
    phWhiteIsZero = 0,
    phBlackIsZero = 1,
    phRgb = 2,
    phPalette = 3,
    phSeparated = 5,
    phYCbCr = 6,
    phCieLab = 8,
};

// Everything one page's decoding needs, read from its IFD.
struct Page {
    // Stream position of the TIFF header. Every offset read from the file is added to it, so a
    // TIFF that starts partway into a stream is still read correctly.
    int64_t base = 0;
    int64_t end = 0;  // end of the stream
    // Byte order of the file; when false, DecodeChunk swaps the bytes of 16-bit samples so later
    // steps see host order.
    bool little = true;
    int64_t width = 0, height = 0;
    // These start values hold only until ReadPageFields overwrites them with the field's value or
    // its own default.
    int32_t bits = 1, samples = 1, compression = compNone, photometric = phRgb, fillOrder = 1, planar = 1;
    int32_t predictor = 1, sampleFormat = 1, t4Options = 0;
    // After ReadPageFields this always lies in 1..height; Run uses it as the strip height.
    int64_t rowsPerStrip = 0;
    bool tiled = false;
    int64_t tileWidth = 0, tileLength = 0;
    // One entry per chunk, plane by plane: chunk number plane * chunksPerPlane + index, so with 3
    // planes and 4 strips, strip 2 of plane 1 is entry 6.
    std::vector<uint32_t> offsets, counts;
    std::vector<uint16_t> colorMap;  // red, green, blue arrays of 2^bits entries each
    std::vector<uint8_t> jpegTables;
    int32_t ycbcrH = 2, ycbcrV = 2;
    // Defaults give Y a 0..255 span and centre Cb and Cr on 128, so YccConverter only shifts the
    // chroma by 128.
    double refBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    double coefficients[3] = {0.299, 0.587, 0.114};
    int32_t alphaSample = -1;  // index of the sample that goes into the alpha plane
    bool associatedAlpha = false;  // ExtraSamples 1: the colour samples are premultiplied by it
    // 8 gives To8's usual top-byte scaling of 16-bit grey; ReadPageFields sets 4 for one writer's
    // files, and ConvertRow then shifts by 4 and caps at 255.
    int32_t grey16Shift = 8;
    // Offset and length of an interchange-format JPEG stream, relative to base; only ReadOldJpeg
    // uses the offset.
    int64_t jpegInterchange = 0, jpegInterchangeLength = 0;
    int32_t jpegProc = 1;
    int64_t singleTile = -1;  // TiffTileIndex: only this tile is read, into a buffer of its size

    // YCbCr samples stored in data units of ycbcrH x ycbcrV luma samples and one Cb, Cr pair.
    bool Subsampled() const {
        // JPEG pages are left out because the JPEG decoder undoes the subsampling; with factors 1
        // x 1 the samples are plain interleaved YCbCr and go through ConvertRow's per-pixel YCbCr
        // path instead.
        return photometric == phYCbCr && compression != compJpeg && (ycbcrH > 1 || ycbcrV > 1);
    }
};

// YCbCr to RGB with the page's ReferenceBlackWhite and YCbCrCoefficients (TIFF 6.0 section 21).
class YccConverter {
public:
    // The scales map each span of ReferenceBlackWhite onto 255 (luma) or 127 (chroma); a zero span
    // falls back to 1, and a zero green coefficient falls back to 0.587 because ToBgr divides by
    // it. With the defaults all three scales are 1.
    explicit YccConverter(const Page& p) {
        const double* rb = p.refBlackWhite;
        y0_ = rb[0], cb0_ = rb[2], cr0_ = rb[4];
        yScale_ = (rb[1] - rb[0]) != 0 ? 255.0 / (rb[1] - rb[0]) : 1.0;
        cbScale_ = (rb[3] - rb[2]) != 0 ? 127.0 / (rb[3] - rb[2]) : 1.0;
        crScale_ = (rb[5] - rb[4]) != 0 ? 127.0 / (rb[5] - rb[4]) : 1.0;
        lr_ = p.coefficients[0], lg_ = p.coefficients[1] != 0 ? p.coefficients[1] : 0.587, lb_ = p.coefficients[2];
    }
    // Writes blue, green, red.
    void ToBgr(int y, int cb, int cr, uint8_t* out) const {
        // yy, b2 and r2 are Y, Cb and Cr after offset and scale. Worked: defaults with y = cb = cr
        // = 128 give yy = 128 and b2 = r2 = 0, so r = b = 128 and g = (128 - 0.114 * 128 - 0.299 *
        // 128) / 0.587 = 128, a mid grey.
        const double yy = (y - y0_) * yScale_, b2 = (cb - cb0_) * cbScale_, r2 = (cr - cr0_) * crScale_;
        const double r = yy + r2 * (2 - 2 * lr_);
        const double b = yy + b2 * (2 - 2 * lb_);
        // Green comes from solving Y = lr * R + lg * G + lb * B for G once red and blue are known.
        const double g = (yy - lb_ * b - lr_ * r) / lg_;
        out[0] = Clamp(b), out[1] = Clamp(g), out[2] = Clamp(r);
    }

private:
    static uint8_t Clamp(double v) {
        // !(v > 0) sends negatives, zero and NaN to 0; values of 255 and above give 255; the rest
        // are rounded to the nearest integer.
        return static_cast<uint8_t>(!(v > 0) ? 0 : v >= 255 ? 255 : static_cast<int>(std::lround(v)));
    }
    double y0_, cb0_, cr0_, yScale_, cbScale_, crScale_, lr_, lg_, lb_;
};

// How a chunk's stored rows are laid out before conversion.
struct ChunkShape {
    int64_t width = 0, height = 0;     // pixels of the chunk as stored (tiles: the full tile)
    int64_t unitRowBytes = 0;          // bytes of one stored row of one plane (YCbCr: one row of data units)
    int64_t unitRows = 0;              // stored rows of one plane
};

// Rounds up for positive b: CeilDiv(10, 8) = 2, CeilDiv(16, 8) = 2.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Decompression of one plane of one chunk into rows of unitRowBytes. Returns the number of
// complete rows produced; sets reason when the data is damaged or ends early.
class ChunkDecoder {
public:
    // Keeps a reference to the page, so the decoder must not outlive it; lzw is the row-at-a-time
    // LZW hook used when it is not TiffLzwDecodeRow.
    ChunkDecoder(const Page& page, TiffLzwDecodeHook lzw) : page_(page), lzw_(lzw) {}

    // out is always resized to unitRowBytes * unitRows zero bytes before decoding, so callers may
    // index every row even when fewer are reported; the return value counts only rows that are
    // complete.
    int64_t Decode(const std::vector<uint8_t>& stored, const ChunkShape& shape, std::vector<uint8_t>& out,
                   std::string& reason) {
        // FillOrder 2 reverses the bits of every stored byte, compressed or not, whatever the
        // sample size (16-bit samples included), as libtiff reads such data; the fax and LZW
        // decoders take the fill order themselves.
        std::vector<uint8_t> reversed;
        const bool reverse = page_.fillOrder == 2 && (page_.compression == compNone || page_.compression == compPackBits ||
                                                      page_.compression == compDeflate ||
                                                      page_.compression == compDeflateOld);
        if (reverse) {
            reversed.resize(stored.size());
            // Each stored byte is replaced by its bit-reversed value through the ReversedBits
            // table, leaving the stored vector untouched.
            for (size_t i = 0; i < stored.size(); ++i) reversed[i] = ReversedBits[stored[i]];
        }
        const std::vector<uint8_t>& in = reverse ? reversed : stored;
        const int64_t rowBytes = shape.unitRowBytes, rows = shape.unitRows;
        out.assign(static_cast<size_t>(rowBytes * rows), 0);
        switch (page_.compression) {
            case compNone: {
                // Partial rows are copied but not counted: with rowBytes 100 and 250 bytes, three
                // rows receive data and 2 is returned.
                const int64_t n = std::min<int64_t>(static_cast<int64_t>(in.size()), rowBytes * rows);
                if (n > 0) std::memcpy(out.data(), in.data(), static_cast<size_t>(n));
                if (n < rowBytes * rows) reason = "the uncompressed data ends early";
                return n / rowBytes;
            }
            case compCcittRle:
            case compCcittFax3:
            case compCcittFax4: return DecodeFax(in, shape, out, reason);
            case compLzw: return DecodeLzw(in, rowBytes, rows, out, reason);
            case compDeflate:
            case compDeflateOld: return Inflate(in, rowBytes, rows, out, reason);
            case compPackBits: return UnpackBits(in, rowBytes, rows, out, reason);
            // An unknown compression yields no rows; DecodeChunk then converts nothing and the
            // chunk's area keeps Run's fill.
            default: reason = FormatText("TIFF compression %d is not supported", page_.compression); return 0;
        }
    }

private:
    // The reference row starts as all 0xFF, the row the two-dimensional decoder compares the first
    // row against; position counts bits for compressions 3 and 4 and bytes for compression 2.
    int64_t DecodeFax(const std::vector<uint8_t>& in, const ChunkShape& shape, std::vector<uint8_t>& out,
                      std::string& reason) {
        const int32_t width = static_cast<int32_t>(shape.width);
        const int64_t rowBytes = shape.unitRowBytes;
        const uint8_t* data = in.data();
        const int64_t length = static_cast<int64_t>(in.size());
        std::vector<uint8_t> reference(static_cast<size_t>(rowBytes), 0xFF);
        CcittChanges changes;
        int64_t position = 0;  // bits (compression 3, 4) or bytes (compression 2)
        int64_t firstDamaged = -1;
        for (int64_t y = 0; y < shape.unitRows; ++y) {
            uint8_t* row = out.data() + y * rowBytes;
            bool damaged = false, quirk = false, skippedNoise = false;
            if (page_.compression == compCcittRle) {
                // Modified Huffman rows are byte-aligned: the decoder returns the bytes it used,
                // and the pointer and remaining length are clamped so a position past the end
                // hands it zero bytes.
                position += CcittDecodeRowMH(row, data + std::min(position, length), std::max<int64_t>(0, length - position),
                                             page_.fillOrder, width, &damaged, &quirk);
            } else if (page_.compression == compCcittFax3 && !(page_.t4Options & 1)) {
                // Group 3 rows begin with an EOL; bits before it are lost data (libtiff skips them
                // the same way). Only a strip's first row is tried without one: when its bits
                // decode to a whole row that ends at the EOL, it is a row whose encoder left the
                // EOL out, not noise, and dropping it would move the page up a row.
                const int64_t eol = CcittFindEol(data, length, page_.fillOrder, position);
                // The EOL search moved away from the current position and found a code before the
                // data's end: the bits in between are either the first row sent without an EOL or
                // noise.
                if (eol != position && eol < length * 8) {
                    if (y == 0 && FirstRowWithoutEol(data, length, width, eol, row)) {
                        position = eol;
                        ++quirkRows;
                        firstRowWithoutEol = true;
                        // The row was already written by FirstRowWithoutEol; position now sits on
                        // the EOL, so the next row decodes from there, and this row's damage and
                        // quirk checks are skipped.
                        continue;
                    }
                    skippedNoise = true;
                    position = eol;
                }
                position = CcittDecodeRow1D(row, data, length, page_.fillOrder, position, width, &damaged, &quirk);
                // Skipping noise counts as damage to the row that follows it, and the flag is
                // cleared for the next row.
                damaged |= std::exchange(skippedNoise, false);
            } else {
                // Two-dimensional rows: group 3 pages with T4Options bit 0 set, and group 4 pages.
                // EOL fill is assumed for all group 3 data and for other data only when T4Options
                // bit 2 (value 4) is set.
                const bool eolFill = page_.compression == compCcittFax3 || (page_.t4Options & 4);
                position = CcittDecodeRow2D(row, data, length, eolFill, page_.fillOrder, position, reference.data(), width,
                                            &damaged, &changes, &quirk);
            }
            // Only the first damaged row is kept, shown 1-based in the message; later rows keep
            // decoding.
            if (damaged && firstDamaged < 0) firstDamaged = y;
            // Quirks are counted only on rows not otherwise damaged, so one row never adds to both
            // counts.
            if (quirk && !damaged) ++quirkRows;
        }
        // Rows stay decoded as far as they go; the damage is reported.
        if (firstDamaged >= 0)
            reason = FormatText("the CCITT fax data is damaged or ends early at its row %lld",
                                static_cast<long long>(firstDamaged + 1));
        // Fax chunks always report every row as produced, damaged or not, so DecodeChunk converts
        // the whole chunk.
        return shape.unitRows;
    }

    // Decodes the bits before the first EOL as a one-dimensional row; true when they make exactly
    // one whole row that ends at the EOL (only fill zeros between).
    bool FirstRowWithoutEol(const uint8_t* data, int64_t length, int32_t width, int64_t eol, uint8_t* row) const {
        // Decoding starts at bit 0, so this applies only to a strip's first row. The bits between
        // the row's end and the EOL must all be zero: with end 1725 and eol 1736, eleven bits are
        // checked.
        bool damaged = false, quirk = false;
        const int64_t end = CcittDecodeRow1D(row, data, length, page_.fillOrder, 0, width, &damaged, &quirk);
        if (damaged || quirk || end > eol) return false;
        for (int64_t bit = end; bit < eol; ++bit) {
            const uint8_t byte = data[bit >> 3];
            // FillOrder 2 reads each byte from its lowest bit; FillOrder 1 from its highest.
            if (page_.fillOrder == 2 ? (byte >> (bit & 7)) & 1 : (byte >> (7 - (bit & 7))) & 1) return false;
        }
        return true;
    }

public:
    // Rows of fax data read past an encoder's quirk (see CcittDecodeRow1D), and whether a strip's
    // first row came without its EOL.
    int64_t quirkRows = 0;
    // Public so DecodeChunk can add quirkRows to its total and reset it after each Decode; this
    // flag is only ever set, and DecodeChunk ORs it into its own.
    bool firstRowWithoutEol = false;

private:
    // Three paths: old-style LZW found by its first bytes, the built-in whole-strip decoder, and
    // any other installed hook, called once per row.
    int64_t DecodeLzw(const std::vector<uint8_t>& in, int64_t rowBytes, int64_t rows, std::vector<uint8_t>& out,
                      std::string& reason) {
        // Old-style LZW (codes least significant bit first) starts with a Clear code whose low
        // bits come first: 00 01 ... rather than 80 ...
        if (LooksLikeOldLzw(in.data(), static_cast<int64_t>(in.size()))) {
            // DecodeOldLzw returns a negative count on damage; max(got, 0) turns that into zero
            // rows, and 250 bytes with rowBytes 100 give 2 rows.
            const int64_t got = DecodeOldLzw(in.data(), static_cast<int64_t>(in.size()), out.data(), rowBytes * rows);
            if (got < 0) reason = "the old-style (bit-reversed) LZW data is damaged";
            else if (got < rowBytes * rows) reason = "the old-style (bit-reversed) LZW data ends early";
            return std::max<int64_t>(got, 0) / rowBytes;
        }
        // The built-in decoder takes the whole strip at once (several times faster than a row per
        // call); another installed decoder is called as the hook asks, a row at a time.
        if (lzw_ == TiffLzwDecodeRow) {
            // r.Bytes counts bytes written; r.Damaged separates broken data from data that simply
            // stops, and only complete rows are returned.
            const TiffLzwStripResult r =
                TiffLzwDecodeStrip(in.data(), static_cast<int64_t>(in.size()), out.data(), rowBytes * rows, page_.fillOrder);
            const int64_t complete = r.Bytes / rowBytes;
            if (r.Damaged)
                reason = FormatText("the LZW data is damaged at its row %lld", static_cast<long long>(complete + 1));
            else if (complete < rows)
                reason = FormatText("the LZW data ends at its row %lld of %lld", static_cast<long long>(complete + 1),
                                    static_cast<long long>(rows));
            return complete;
        }
        // state belongs to the hook between calls; the closing call with null data after the loop
        // is made whether the loop finished or broke on a damaged row.
        void* state = nullptr;
        int64_t y = 0;
        for (; y < rows; ++y) {
            const uint8_t* row = lzw_(in.data(), static_cast<int64_t>(in.size()), static_cast<int32_t>(rowBytes), &state,
                                     page_.fillOrder);
            if (!row) {
                reason = FormatText("the LZW data is damaged at its row %lld", static_cast<long long>(y + 1));
                break;
            }
            // The hook's row is copied at once, before the next call can change what it points at.
            std::memcpy(out.data() + y * rowBytes, row, static_cast<size_t>(rowBytes));
        }
        lzw_(nullptr, 0, 0, &state, 1);
        return y;
    }

    // zlib's avail fields are uInt, so input and output are handed over in pieces of at most 2^30
    // bytes.
    int64_t Inflate(const std::vector<uint8_t>& in, int64_t rowBytes, int64_t rows, std::vector<uint8_t>& out,
                    std::string& reason) {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) {
            reason = "zlib could not start";
            return 0;
        }
        const int64_t total = rowBytes * rows;
        int64_t inDone = 0, outDone = 0;
        int result = Z_OK;
        while (outDone < total) {
            // inDone never passes in.size(), so inChunk is zero once all input has been handed
            // over.
            const uInt inChunk = static_cast<uInt>(std::min<int64_t>(static_cast<int64_t>(in.size()) - inDone, 1 << 30));
            const uInt outChunk = static_cast<uInt>(std::min<int64_t>(total - outDone, 1 << 30));
            z.next_in = const_cast<Bytef*>(in.data() + inDone);
            z.avail_in = inChunk;
            z.next_out = out.data() + outDone;
            z.avail_out = outChunk;
            result = inflate(&z, Z_NO_FLUSH);
            inDone += inChunk - z.avail_in;
            outDone += outChunk - z.avail_out;
            // Any result other than Z_OK stops the loop, Z_STREAM_END at the end of the data
            // included; the rows inflated so far stay.
            if (result != Z_OK) break;
            // Stops when no input was left to give or when a call used no input and produced no
            // output, so a stalled stream cannot loop forever.
            if (inChunk == 0 || (z.avail_in == inChunk && z.avail_out == outChunk)) break;
        }
        inflateEnd(&z);
        if (outDone < total) {
            // Only Z_DATA_ERROR and Z_NEED_DICT are called damage; a stream that ends, or a buffer
            // error, is reported as data that ends early.
            reason = result == Z_DATA_ERROR || result == Z_NEED_DICT ? "the Deflate data is damaged"
                                                                      : "the Deflate data ends early";
        }
        return outDone / rowBytes;
    }

    // Rows are decoded on their own: a run that crosses the end of a row is cut there and its rest
    // dropped, not carried into the next row. A literal run (c < 128) copies c + 1 bytes; a repeat
    // (c > 128) writes 257 - c copies, so 0xFE gives 3; 128 does nothing.
    int64_t UnpackBits(const std::vector<uint8_t>& in, int64_t rowBytes, int64_t rows, std::vector<uint8_t>& out,
                       std::string& reason) {
        const size_t n = in.size();
        size_t i = 0;
        for (int64_t y = 0; y < rows; ++y) {
            uint8_t* row = out.data() + y * rowBytes;
            int64_t x = 0;
            while (x < rowBytes) {
                if (i >= n) {
                    reason = FormatText("the PackBits data ends at its row %lld", static_cast<long long>(y + 1));
                    return y;
                }
                const int c = in[i++];
                if (c < 128) {
                    const int64_t count = c + 1;
                    const int64_t avail = static_cast<int64_t>(n - i);
                    const int64_t take = std::min({count, avail, rowBytes - x});
                    for (int64_t k = 0; k < take; ++k) row[x + k] = in[i + static_cast<size_t>(k)];
                    x += take;
                    // i moves past the whole literal run even when the row took only part of it,
                    // so the bytes that did not fit are skipped.
                    i += static_cast<size_t>(std::min(count, avail));
                } else if (c > 128) {
                    // A repeat code with no value byte after it writes nothing; the loop's next
                    // pass finds the input exhausted and reports the row.
                    if (i >= n) continue;
                    const uint8_t v = in[i++];
                    const int64_t take = std::min<int64_t>(257 - c, rowBytes - x);
                    std::memset(row + x, v, static_cast<size_t>(take));
                    x += take;
                }
            }
        }
        // Every row was filled; bytes left over after the last row are ignored.
        return rows;
    }

    const Page& page_;
    TiffLzwDecodeHook lzw_;
};

// Undoes the horizontal predictor on one stored row (8-bit or host-order 16-bit samples).
void UndoTiffPredictor(uint8_t* row, int64_t pixels, int32_t stride, int32_t bits) {
    // Samples wrap modulo 256 or 65536. stride is the samples per pixel when interleaved and 1
    // when planar: for 8-bit RGB, row[3] gets row[0] added, row[4] gets row[1], and so on across
    // pixels * stride samples.
    if (bits == 8) {
        for (int64_t i = stride; i < pixels * stride; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
    } else {
        // 16-bit rows are in host order by now, because DecodeChunk swaps big-endian data before
        // it undoes the predictor.
        uint16_t* w = reinterpret_cast<uint16_t*>(row);
        for (int64_t i = stride; i < pixels * stride; ++i) w[i] = static_cast<uint16_t>(w[i] + w[i - stride]);
    }
}

// Sample scaling to 8 bits.
inline uint8_t To8(uint32_t v, int32_t bits) {
    // Deeper samples keep their top 8 bits (12-bit 4095 >> 4 = 255); shallower ones are scaled
    // with rounding, so 4-bit 7 becomes (7 * 255 + 7) / 15 = 119.
    if (bits == 8) return static_cast<uint8_t>(v);
    if (bits > 8) return static_cast<uint8_t>(v >> (bits - 8));
    const uint32_t max = (1u << bits) - 1;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// Decodes one page into the bitmap. Run chooses the format, allocates and fills the buffer, builds
// the palette and alpha plane, then calls DecodeChunk for each chunk; DecodeChunk reads bytes
// through ReadChunkBytes, decompresses them with ChunkDecoder and converts rows with ConvertRow.
class PageReader {
public:
    PageReader(TStream& stream, const Page& page, TIEBitmap& bitmap, TIOParamsVals& params, ProgressRecord& progress)
        : stream_(stream), page_(page), bitmap_(bitmap), params_(params), progress_(progress) {}

    void Run();

private:
    bool ChooseFormat();
    void DecodeChunk(int64_t index, int64_t x0, int64_t y0, int64_t cw, int64_t ch, int64_t chunksPerPlane);
    bool ReadChunkBytes(int64_t chunk, int64_t needed, std::vector<uint8_t>& bytes);
    void DecodeJpegChunk(int64_t chunk, int64_t x0, int64_t y0, int64_t cw, int64_t ch);
    void DecodePlanarYCbCrChunk(int64_t index, int64_t x0, int64_t y0, int64_t cw, int64_t ch, int64_t chunksPerPlane);
    void YCbCrToRgb(const std::vector<uint8_t>& units, const ChunkShape& shape, std::vector<uint8_t>& rgb,
                    int64_t rowsDone);
    void ConvertRow(const uint8_t* s8, const uint16_t* s16, int64_t n, int64_t x0, int64_t y);
    // Failures go to the progress record; DecodeChunk and Run keep going after calling it, so rows
    // that did decode still reach the buffer.
    void Fail(const std::string& reason) { progress_.Fail(reason); }
    const char* Kind() const { return page_.tiled ? "tile" : "strip"; }

    TStream& stream_;
    const Page& page_;
    TIEBitmap& bitmap_;
    TIOParamsVals& params_;
    ProgressRecord& progress_;
    PixelFormatCode format_ = ie24RGB;
    // Set by ChooseFormat for one-sample 1-bit pages that are not palette pages; DecodeChunk then
    // copies bits straight into the ie1g buffer.
    bool bilevel_ = false;
    // Whether those copied bits are complemented, chosen from the photometric and whether the data
    // is fax-coded.
    bool invertBilevel_ = false;
    int32_t bits_ = 8;        // sample bits after decompression (YCbCr: 8, RGB after conversion)
    int32_t photometric_ = 2;  // photometric of the converted samples (YCbCr chunks become RGB)
    // The bitmap's alpha plane, set in Run only for pages with an alpha sample; ConvertRow fills
    // one byte per pixel of it.
    TIEBitmap* alpha_ = nullptr;
    // Built in Run from the page's colour map; ConvertRow looks up palette indices in it.
    std::vector<BgrColor> palette_;
    std::vector<uint16_t> wide_;   // one row of samples widened to 16 bits
    std::vector<uint8_t> cmyk_;    // one row of CMYK for the colour transform
    // Set by ReadChunkBytes when a byte count is cut at the end of the stream; Run turns it into a
    // warning unless the read was cancelled.
    bool dataEnded_ = false;
    std::vector<std::vector<uint8_t>> planeRows_;  // a chunk's decoded rows, per plane
    std::vector<uint8_t> chunkBytes_;                // a chunk's stored bytes
    int64_t faxQuirkRows_ = 0;       // fax rows read past an encoder's quirk
    bool faxFirstRowWithoutEol_ = false;
};

// Fixes format_, bits_ and photometric_ before allocation: JPEG pages decode to 8 bits, bilevel
// pages to ie1g, and other pages to ie24RGB unless NativePixelFormat picks a closer format.
// Subsampled YCbCr counts as RGB because YCbCrToRgb turns it into RGB samples. It returns true on
// every path.
bool PageReader::ChooseFormat() {
    const Page& p = page_;
    const bool native = params_.NativePixelFormat;
    photometric_ = p.Subsampled() ? phRgb : p.photometric;
    bits_ = p.bits;
    if (p.compression == compJpeg) {
        bits_ = 8;
        // JPEG pages stay grey only for grey photometrics with NativePixelFormat; every other JPEG
        // page becomes 24-bit colour.
        format_ = native && (p.photometric == phBlackIsZero || p.photometric == phWhiteIsZero) ? ie8g : ie24RGB;
        return true;
    }
    if (p.bits == 1 && p.samples == 1 && p.photometric != phPalette) {
        bilevel_ = true;
        format_ = ie1g;
        const bool fax = p.compression == compCcittRle || p.compression == compCcittFax3 || p.compression == compCcittFax4;
        // Fax decoders give 1 for white; other data stores the photometric's sense.
        invertBilevel_ = fax ? p.photometric == phBlackIsZero : p.photometric == phWhiteIsZero;
        return true;
    }
    const bool grey = photometric_ == phWhiteIsZero || photometric_ == phBlackIsZero;
    format_ = ie24RGB;
    if (native) {
        // Native formats apply only where ConvertRow can copy samples without a colour transform:
        // palette indices up to 8 bits, grey at 8 or 16, CMYK of 8 bits (extra samples dropped) or
        // exactly four 16-bit samples, and 16-bit RGB without alpha.
        if (photometric_ == phPalette && p.bits <= 8) format_ = ie8p;
        else if (grey && p.samples == 1 && p.bits <= 8) format_ = ie8g;
        else if (grey && p.samples == 1 && p.bits > 8) format_ = ie16gray;
        else if (photometric_ == phSeparated && p.bits == 8 && p.samples >= 4) format_ = ieCMYK;
        else if (photometric_ == phSeparated && p.bits == 16 && p.samples == 4) format_ = ieCMYK;
        else if (photometric_ == phRgb && p.bits == 16 && p.samples >= 3 && p.alphaSample < 0) format_ = ieRGB48;
    }
    return true;
}

// Works out where a chunk starts and how many bytes to read. Missing or zero byte counts read to
// the end of the stream; counts past the end are cut there and noted in dataEnded_.
bool PageReader::ReadChunkBytes(int64_t chunk, int64_t needed, std::vector<uint8_t>& bytes) {
    const Page& p = page_;
    if (chunk >= static_cast<int64_t>(p.offsets.size())) {
        Fail(FormatText("the TIFF file lists no offset for %s %lld", Kind(), static_cast<long long>(chunk + 1)));
        return false;
    }
    const int64_t start = p.base + p.offsets[static_cast<size_t>(chunk)];
    if (start >= p.end) {
        Fail(FormatText("%s %lld starts past the end of the file", Kind(), static_cast<long long>(chunk + 1)));
        return false;
    }
    const int64_t available = p.end - start;
    int64_t count = chunk < static_cast<int64_t>(p.counts.size()) ? p.counts[static_cast<size_t>(chunk)] : 0;
    if (count == 0) count = available;  // no byte count: up to the end of the stream
    if (p.compression == compNone) count = std::max(count, needed);
    if (count > available) {
        count = available;
        dataEnded_ = true;
    }
    if (p.compression == compNone) count = std::min(count, needed);
    bytes.resize(static_cast<size_t>(count));
    // On a failed read the caller zero-fills the plane and counts no rows for it.
    if (!ReadExactAt(stream_, start, bytes.data(), count)) {
        Fail(FormatText("%s %lld could not be read", Kind(), static_cast<long long>(chunk + 1)));
        return false;
    }
    return true;
}

// Each data unit holds h * v luma samples row by row and then one Cb and one Cr: for 2 x 2 that is
// Y00 Y01 Y10 Y11 Cb Cr, 6 bytes. The output holds R, G, B per pixel, the file order that
// ConvertRow's RGB path expects.
void PageReader::YCbCrToRgb(const std::vector<uint8_t>& units, const ChunkShape& shape, std::vector<uint8_t>& rgb,
                            int64_t unitRowsDone) {
    const Page& p = page_;
    const int32_t h = p.ycbcrH, v = p.ycbcrV;
    const int64_t unitsPerRow = CeilDiv(shape.width, h);
    const int64_t unitBytes = int64_t{h} * v + 2;
    // Starts all 0xFF, so pixels of unit rows past unitRowsDone stay white.
    rgb.assign(static_cast<size_t>(shape.width * shape.height * 3), 0xFF);
    const YccConverter ycc(p);
    for (int64_t uy = 0; uy < unitRowsDone; ++uy) {
        const uint8_t* row = units.data() + uy * shape.unitRowBytes;
        for (int64_t ux = 0; ux < unitsPerRow; ++ux) {
            const uint8_t* u = row + ux * unitBytes;
            const int cb = u[h * v], cr = u[h * v + 1];
            for (int32_t j = 0; j < v; ++j)
                for (int32_t i = 0; i < h; ++i) {
                    const int64_t x = ux * h + i, y = uy * v + j;
                    // Edge units reach past the chunk when its width or height is not a multiple
                    // of h or v; those pixels are skipped.
                    if (x >= shape.width || y >= shape.height) continue;
                    uint8_t* out = rgb.data() + (y * shape.width + x) * 3;
                    uint8_t bgr[3];
                    ycc.ToBgr(u[j * h + i], cb, cr, bgr);
                    // ToBgr writes blue first, so the bytes are swapped back into R, G, B.
                    out[0] = bgr[2], out[1] = bgr[1], out[2] = bgr[0];
                }
        }
    }
}

// Converts n pixels of samples (8-bit s8 or widened s16) into the buffer at (x0, y).
void PageReader::ConvertRow(const uint8_t* s8, const uint16_t* s16, int64_t n, int64_t x0, int64_t y) {
    // Writes pixels x0..x0 + n - 1 of buffer row y. Sample i of pixel x is at index x * spp + i in
    // whichever of s8 or s16 is non-null.
    const Page& p = page_;
    const int32_t spp = p.samples;
    const int32_t bits = bits_;
    auto sample = [&](int64_t i) -> uint32_t { return s8 ? s8[i] : s16[i]; };
    uint8_t* row = bitmap_.RowAddress(static_cast<int32_t>(y));
    // A row the bitmap cannot give (a null address) is skipped whole, alpha included.
    if (!row) return;
    // The alpha plane holds one byte per pixel, so its offset is x0 whatever the colour format.
    uint8_t* alphaRow = alpha_ ? alpha_->RowAddress(static_cast<int32_t>(y)) + x0 : nullptr;
    const int32_t as = p.alphaSample;
    // Alpha is written first, for every format, and scaled to 8 bits like the colour; the
    // unpremultiply step at the end reads these bytes.
    if (alphaRow && as >= 0 && as < spp)
        for (int64_t x = 0; x < n; ++x) alphaRow[x] = To8(sample(x * spp + as), bits);
    const bool grey = photometric_ == phWhiteIsZero || photometric_ == phBlackIsZero;
    const bool invert = photometric_ == phWhiteIsZero;
    switch (format_) {
        // Palette indices are stored unscaled; ChooseFormat only picks ie8p for samples of 8 bits
        // or fewer, so every index fits a byte.
        case ie8p: {
            uint8_t* out = row + x0;
            for (int64_t x = 0; x < n; ++x) out[x] = static_cast<uint8_t>(sample(x * spp));
            return;
        }
        case ie8g: {
            uint8_t* out = row + x0;
            for (int64_t x = 0; x < n; ++x) {
                const uint8_t v = To8(sample(x * spp), bits);
                out[x] = invert ? static_cast<uint8_t>(255 - v) : v;
            }
            return;
        }
        case ie16gray: {
            uint16_t* out = reinterpret_cast<uint16_t*>(row) + x0;
            for (int64_t x = 0; x < n; ++x) {
                // Samples are left-aligned to 16 bits: 12-bit 4095 << 4 = 65520.
                const uint32_t v = sample(x * spp) << (16 - bits);
                out[x] = static_cast<uint16_t>(invert ? 65535 - v : v);
            }
            return;
        }
        case ieCMYK: {
            uint8_t* out = row + x0 * 4;
            for (int64_t x = 0; x < n; ++x)
                for (int c = 0; c < 4; ++c) out[x * 4 + c] = static_cast<uint8_t>(255 - To8(sample(x * spp + c), bits));
            return;
        }
        case ieRGB48: {
            uint16_t* out = reinterpret_cast<uint16_t*>(row) + x0 * 3;
            for (int64_t x = 0; x < n; ++x)
                for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<uint16_t>(sample(x * spp + c));
            return;
        }
        default: break;
    }
    // From here on output is 24-bit B, G, R; every native format returned above, so the
    // unpremultiply step below only ever sees 3-byte pixels.
    uint8_t* out = row + x0 * 3;
    if (photometric_ == phRgb && spp >= 3) {
        if (s8) {
            // 8-bit RGB is swapped to B, G, R, and samples past the third (alpha or extra) are
            // skipped by moving spp at a time.
            for (int64_t x = 0; x < n; ++x, s8 += spp, out += 3) out[0] = s8[2], out[1] = s8[1], out[2] = s8[0];
        } else {
            for (int64_t x = 0; x < n; ++x, out += 3) {
                const uint16_t* s = s16 + x * spp;
                out[0] = To8(s[2], bits), out[1] = To8(s[1], bits), out[2] = To8(s[0], bits);
            }
        }
    } else if (grey) {
        for (int64_t x = 0; x < n; ++x, out += 3) {
            uint32_t v;
            // With grey16Shift 4, a sample of 4000 gives 250 and one of 5000 gives 312, which is
            // capped to 255.
            if (bits == 16 && p.grey16Shift != 8) v = std::min<uint32_t>(sample(x * spp) >> p.grey16Shift, 255);
            else v = To8(sample(x * spp), bits);
            if (invert) v = 255 - v;
            out[0] = out[1] = out[2] = static_cast<uint8_t>(v);
        }
    } else if (photometric_ == phPalette) {
        const int64_t entries = static_cast<int64_t>(palette_.size());
        for (int64_t x = 0; x < n; ++x, out += 3) {
            const int64_t index = sample(x * spp);
            // An index past the end of the palette gives a default-constructed colour.
            const BgrColor c = index < entries ? palette_[static_cast<size_t>(index)] : BgrColor{};
            out[0] = c.b, out[1] = c.g, out[2] = c.r;
        }
    } else if (photometric_ == phSeparated && spp >= 4) {
        cmyk_.resize(static_cast<size_t>(n * 4));
        for (int64_t x = 0; x < n; ++x)
            for (int c = 0; c < 4; ++c)
                cmyk_[static_cast<size_t>(x * 4 + c)] = static_cast<uint8_t>(255 - To8(sample(x * spp + c), bits));
        CmykRowToBgr(cmyk_.data(), out, static_cast<int32_t>(n));
    } else if (photometric_ == phYCbCr && spp >= 3) {
        const YccConverter ycc(p);
        for (int64_t x = 0; x < n; ++x, out += 3)
            ycc.ToBgr(To8(sample(x * spp), bits), To8(sample(x * spp + 1), bits), To8(sample(x * spp + 2), bits), out);
    } else if (photometric_ == phCieLab && spp >= 3) {
        for (int64_t x = 0; x < n; ++x, out += 3) {
            // a* and b* take the scaled 8-bit value as signed, so 0x80 and above count as
            // negative.
            const TCIELab lab{To8(sample(x * spp), bits), static_cast<int8_t>(To8(sample(x * spp + 1), bits)),
                              static_cast<int8_t>(To8(sample(x * spp + 2), bits))};
            const BgrColor c = LabToRgb(lab);
            out[0] = c.b, out[1] = c.g, out[2] = c.r;
        }
    }
    // Associated alpha: the colour was stored multiplied by it; the buffer keeps plain colour
    // beside its alpha plane (as Pillow unpremultiplies, with the quotient cut).
    if (p.associatedAlpha && alphaRow) {
        // Each colour byte is multiplied by 255 and divided by alpha, with the quotient cut to an
        // integer and capped at 255: colour 64 with alpha 128 gives 127. Alpha 0 is skipped to
        // avoid dividing by zero, and 255 would change nothing.
        uint8_t* colour = row + x0 * 3;
        for (int64_t x = 0; x < n; ++x, colour += 3) {
            const uint32_t a = alphaRow[x];
            if (a == 0 || a == 255) continue;
            for (int c = 0; c < 3; ++c) colour[c] = static_cast<uint8_t>(std::min<uint32_t>(255, colour[c] * 255u / a));
        }
    }
}

// Each chunk is a complete JPEG stream, with the page's JPEGTables passed as a separate table
// stream when there are any. Decoding runs into a temporary bitmap, with its own cancel flag and
// reason, and the visible part is then copied into the page.
void PageReader::DecodeJpegChunk(int64_t chunk, int64_t x0, int64_t y0, int64_t cw, int64_t ch) {
    std::vector<uint8_t> bytes;
    // No size is asked for (needed 0), so the byte count alone decides how much is read.
    if (!ReadChunkBytes(chunk, 0, bytes)) return;
    MemoryReadStream data(bytes.data(), static_cast<int64_t>(bytes.size()));
    MemoryReadStream tables(page_.jpegTables.data(), static_cast<int64_t>(page_.jpegTables.size()));
    TIEBitmap decoded;
    TIOParamsVals jpegParams;
    uint8_t cancel = 0;
    std::string reason;
    ProgressRecord sub;
    sub.CancelFlag = &cancel;
    sub.FailureReason = &reason;
    const bool keep = page_.photometric == phRgb;
    LoadJpegFromStream(data, page_.jpegTables.empty() ? nullptr : &tables, decoded, false, static_cast<int32_t>(ch),
                       false, false, true, false, keep, false, sub, jpegParams);
    // RGB samples coded without a colour transform come back in file order (R, G, B) when the
    // JPEG data looks like YCbCr; data marked as RGB is delivered as B, G, R like any other.
    const bool rgb = keep && jpegParams.JpegColorModel == 2;
    // Tiles along the right and bottom edges reach past the page, and the decoder may return fewer
    // rows, so rows and columns are clipped to all three limits.
    const int64_t rows = std::min<int64_t>({decoded.Height(), ch, page_.height - y0});
    const int64_t cols = std::min<int64_t>({decoded.Width(), cw, page_.width - x0});
    if (decoded.Format() == ie24RGB) {
        for (int64_t y = 0; y < rows; ++y) {
            const uint8_t* in = decoded.RowAddress(static_cast<int32_t>(y));
            uint8_t* out = bitmap_.RowAddress(static_cast<int32_t>(y0 + y));
            if (format_ == ie8g) {
                // Grey pages take the middle byte, green, of each decoded pixel.
                for (int64_t x = 0; x < cols; ++x) out[x0 + x] = in[x * 3 + 1];
            } else if (rgb) {
                // Samples kept as stored: R, G, B in bytes 0..2.
                uint8_t* o = out + x0 * 3;
                for (int64_t x = 0; x < cols; ++x) o[x * 3] = in[x * 3 + 2], o[x * 3 + 1] = in[x * 3 + 1], o[x * 3 + 2] = in[x * 3];
            } else {
                // Decoded pixels are already B, G, R and are copied as they are.
                std::memcpy(out + x0 * 3, in, static_cast<size_t>(cols * 3));
            }
        }
    }
    // The visible part of the chunk must be fully decoded: with ch 16, page height 100 and y0 96,
    // four rows are expected.
    if (cancel || rows < std::min(ch, page_.height - y0))
        Fail(FormatText("the JPEG data of %s %lld is damaged (%s)", Kind(), static_cast<long long>(chunk + 1),
                        reason.empty() ? "too few rows" : reason.c_str()));
}

// Subsampled YCbCr in separate planes: a full-size Y plane and Cb, Cr planes of
// ceil(width / h) x ceil(height / v) samples.
void PageReader::DecodePlanarYCbCrChunk(int64_t index, int64_t x0, int64_t y0, int64_t cw, int64_t ch,
                                        int64_t chunksPerPlane) {
    // Each chunk index has three chunks, one per plane. Cb and Cr are read at ceil(cw / h) by
    // ceil(ch / v) samples, so cw 100 with h 2 gives chroma rows of 50 bytes. The predictor is
    // undone with stride 1 on 8-bit samples.
    const Page& p = page_;
    const int32_t h = p.ycbcrH, v = p.ycbcrV;
    const int64_t chromaWidth = CeilDiv(cw, h), chromaHeight = CeilDiv(ch, v);
    ChunkDecoder decoder(p, params_.TiffLzwDecoder ? params_.TiffLzwDecoder : DefTiffLzwDecoder);
    const bool predictor = p.predictor == 2 && (p.compression == compLzw || p.compression == compDeflate ||
                                                p.compression == compDeflateOld);
    std::vector<uint8_t> planes[3], bytes;
    int64_t rowsDone = ch;
    for (int32_t plane = 0; plane < 3; ++plane) {
        ChunkShape shape;
        shape.width = shape.unitRowBytes = plane ? chromaWidth : cw;
        shape.height = shape.unitRows = plane ? chromaHeight : ch;
        const int64_t chunk = plane * chunksPerPlane + index;
        int64_t got = 0;
        std::string reason;
        if (ReadChunkBytes(chunk, shape.unitRowBytes * shape.unitRows, bytes)) {
            got = decoder.Decode(bytes, shape, planes[plane], reason);
            if (!reason.empty())
                Fail(FormatText("%s (%s %lld)", reason.c_str(), Kind(), static_cast<long long>(chunk + 1)));
        } else {
            // A plane whose bytes could not be read is zero-filled; got stays 0, so rowsDone
            // becomes 0 and no row of this chunk is converted.
            planes[plane].assign(static_cast<size_t>(shape.unitRowBytes * shape.unitRows), 0);
        }
        if (predictor)
            for (int64_t y = 0; y < got; ++y) UndoTiffPredictor(planes[plane].data() + y * shape.width, shape.width, 1, 8);
        // A chroma row covers v luma rows: 10 chroma rows with v 2 cover 20 rows, and the smallest
        // cover among the planes decides.
        rowsDone = std::min(rowsDone, plane ? got * v : got);
    }
    const int64_t rows = std::min(rowsDone, p.height - y0);
    const int64_t cols = std::min(cw, p.width - x0);
    const YccConverter ycc(p);
    for (int64_t y = 0; y < rows; ++y) {
        uint8_t* out = bitmap_.RowAddress(static_cast<int32_t>(y0 + y)) + x0 * 3;
        const uint8_t* luma = planes[0].data() + y * cw;
        // Each output pixel takes its chroma from sample (y / v, x / h) of the chroma planes.
        const uint8_t* cb = planes[1].data() + (y / v) * chromaWidth;
        const uint8_t* cr = planes[2].data() + (y / v) * chromaWidth;
        for (int64_t x = 0; x < cols; ++x) ycc.ToBgr(luma[x], cb[x / h], cr[x / h], out + x * 3);
    }
}

// Reads and decodes one chunk at (x0, y0) of cw by ch pixels into the buffer. JPEG and planar
// subsampled YCbCr take their own paths; all other data is decompressed per plane, byte-swapped,
// predictor-undone and converted row by row.
void PageReader::DecodeChunk(int64_t index, int64_t x0, int64_t y0, int64_t cw, int64_t ch, int64_t chunksPerPlane) {
    const Page& p = page_;
    if (p.compression == compJpeg) {
        DecodeJpegChunk(index, x0, y0, cw, ch);
        return;
    }
    if (p.Subsampled() && p.planar == 2) {
        DecodePlanarYCbCrChunk(index, x0, y0, cw, ch, chunksPerPlane);
        return;
    }
    // A single sample marked planar is handled as interleaved data, since there is only one plane.
    const bool planar = p.planar == 2 && p.samples > 1;
    const int32_t planes = planar ? p.samples : 1;
    const int32_t planeSamples = planar ? 1 : p.samples;
    const bool ycbcr = p.Subsampled();
    ChunkShape shape;
    shape.width = cw;
    shape.height = ch;
    if (ycbcr) {
        // Subsampled data is measured in rows of data units: cw 100 with 2 x 2 units gives 50
        // units of 6 bytes, 300 bytes a unit row, and ceil(ch / 2) unit rows.
        shape.unitRowBytes = CeilDiv(cw, p.ycbcrH) * (int64_t{p.ycbcrH} * p.ycbcrV + 2);
        shape.unitRows = CeilDiv(ch, p.ycbcrV);
    } else {
        // Rows are padded to whole bytes: cw 100, 3 samples of 4 bits is 1200 bits, 150 bytes.
        shape.unitRowBytes = CeilDiv(cw * planeSamples * p.bits, 8);
        shape.unitRows = ch;
    }
    ChunkDecoder decoder(p, params_.TiffLzwDecoder ? params_.TiffLzwDecoder : DefTiffLzwDecoder);
    // The buffers stay from chunk to chunk: fresh ones would cost the system's page clearing on
    // every strip.
    std::vector<std::vector<uint8_t>>& planeRows = planeRows_;
    // The per-plane buffers only grow, so a later chunk with fewer planes leaves the extra ones
    // untouched.
    if (planeRows.size() < static_cast<size_t>(planes)) planeRows.resize(static_cast<size_t>(planes));
    int64_t rowsDone = shape.unitRows;
    std::vector<uint8_t>& bytes = chunkBytes_;
    for (int32_t plane = 0; plane < planes; ++plane) {
        const int64_t chunk = plane * chunksPerPlane + index;
        int64_t got = 0;
        std::string reason;
        // needed is one plane's decoded size, so uncompressed chunks read exactly that much.
        if (ReadChunkBytes(chunk, shape.unitRowBytes * shape.unitRows, bytes)) {
            got = decoder.Decode(bytes, shape, planeRows[static_cast<size_t>(plane)], reason);
            // The decoder's quirk count is added up and reset for the next plane.
            faxQuirkRows_ += std::exchange(decoder.quirkRows, 0);
            faxFirstRowWithoutEol_ |= decoder.firstRowWithoutEol;
            if (!reason.empty())
                Fail(FormatText("%s (%s %lld)", reason.c_str(), Kind(), static_cast<long long>(chunk + 1)));
        } else {
            planeRows[static_cast<size_t>(plane)].assign(static_cast<size_t>(shape.unitRowBytes * shape.unitRows), 0);
        }
        rowsDone = std::min(rowsDone, got);
        // 16-bit samples in host order (little-endian) from here on.
        if (p.bits == 16 && !p.little) {
            std::vector<uint8_t>& b = planeRows[static_cast<size_t>(plane)];
            // Swaps every byte pair of the whole plane buffer, undecoded zero rows included; the
            // order of steps matters because the predictor and ConvertRow expect host-order
            // samples.
            for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
        }
    }
    // Decoded unit rows become pixel rows, capped at the chunk height: 5 unit rows with v 2 give
    // 10.
    if (ycbcr) rowsDone = std::min(ch, rowsDone * p.ycbcrV);
    const int64_t rows = std::min(rowsDone, p.height - y0);
    const int64_t cols = std::min(cw, p.width - x0);
    // With no rows decoded, the chunk's area keeps Run's 0xFF fill.
    if (rows <= 0) return;

    // x0 / 8 relies on chunks starting on a byte boundary: strips start at x0 0, and CheckPage
    // requires bilevel tiles to be a multiple of 8 wide.
    if (bilevel_) {
        const int64_t bytes1 = CeilDiv(cols, 8);
        for (int64_t y = 0; y < rows; ++y) {
            const uint8_t* in = planeRows[0].data() + y * shape.unitRowBytes;
            uint8_t* out = bitmap_.RowAddress(static_cast<int32_t>(y0 + y)) + x0 / 8;
            if (invertBilevel_)
                for (int64_t i = 0; i < bytes1; ++i) out[i] = static_cast<uint8_t>(~in[i]);
            else
                std::memcpy(out, in, static_cast<size_t>(bytes1));
            // Bits past the last column in the final byte are set to 1, the value Run's fill
            // leaves: with cols 13, bytes1 is 2 and 0xFF >> 5 = 0x07 sets the low three bits of
            // byte 1.
            if (cols % 8) out[bytes1 - 1] |= static_cast<uint8_t>(0xFF >> (cols % 8));
        }
        return;
    }

    std::vector<uint8_t> rgb;
    // Only the unit rows that cover the decoded rows are converted; the rest of rgb stays white.
    if (ycbcr) YCbCrToRgb(planeRows[0], shape, rgb, CeilDiv(rows, p.ycbcrV));
    const int32_t spp = ycbcr ? 3 : p.samples;
    // Any depth other than 8 goes through wide_ as 16-bit values, 1-, 2- and 4-bit samples
    // included; subsampled YCbCr is 8-bit RGB by now.
    const bool wide = p.bits != 8 && !ycbcr;
    // The predictor's stride: samples per pixel for interleaved data, one for a planar plane.
    const int64_t stride = planar ? 1 : spp;
    // The predictor belongs to the LZW and Deflate codings; other pages ignore the field.
    const bool predictor = p.predictor == 2 && (p.compression == compLzw || p.compression == compDeflate ||
                                                p.compression == compDeflateOld);
    if (wide) wide_.resize(static_cast<size_t>(cw * spp));
    std::vector<uint8_t> interleaved;
    // Planar 8-bit rows are gathered into one interleaved row of spp samples per pixel before
    // conversion.
    if (planar && !wide) interleaved.resize(static_cast<size_t>(cw * spp));
    for (int64_t y = 0; y < rows; ++y) {
        // The predictor is undone in place one row at a time, just before that row is converted,
        // and only for rows that decoded.
        if (!ycbcr && predictor)
            for (int32_t plane = 0; plane < planes; ++plane)
                UndoTiffPredictor(planeRows[static_cast<size_t>(plane)].data() + y * shape.unitRowBytes, cw,
                              static_cast<int32_t>(stride), p.bits);
        if (ycbcr) {
            ConvertRow(rgb.data() + y * cw * 3, nullptr, cols, x0, y0 + y);
        } else if (!wide && !planar) {
            ConvertRow(planeRows[0].data() + y * shape.unitRowBytes, nullptr, cols, x0, y0 + y);
        } else if (!wide) {
            for (int32_t plane = 0; plane < planes; ++plane) {
                const uint8_t* in = planeRows[static_cast<size_t>(plane)].data() + y * shape.unitRowBytes;
                for (int64_t x = 0; x < cw; ++x) interleaved[static_cast<size_t>(x * spp + plane)] = in[x];
            }
            ConvertRow(interleaved.data(), nullptr, cols, x0, y0 + y);
        } else {
            for (int32_t plane = 0; plane < planes; ++plane) {
                const uint8_t* in = planeRows[static_cast<size_t>(plane)].data() + y * shape.unitRowBytes;
                const int64_t count = cw * planeSamples;
                for (int64_t i = 0; i < count; ++i) {
                    uint32_t v;
                    // 16-bit samples are already in host order; the mask keeps only the low 16
                    // bits of v.
                    if (p.bits == 16) {
                        std::memcpy(&v, in + 2 * i, 2);
                        v &= 0xFFFF;
                    } else {
                        // Smaller samples are read from the highest bit first: 4-bit sample 3
                        // takes bits 12 to 15, the low nibble of byte 1.
                        const int64_t bit = i * p.bits;
                        uint32_t acc = 0;
                        for (int32_t k = 0; k < p.bits; ++k) {
                            const int64_t b = bit + k;
                            acc = (acc << 1) | ((in[b >> 3] >> (7 - (b & 7))) & 1u);
                        }
                        v = acc;
                    }
                    // Planar samples go to their sample slot of each pixel; interleaved ones keep
                    // their index.
                    const int64_t target = planar ? i * spp + plane : i;
                    wide_[static_cast<size_t>(target)] = static_cast<uint16_t>(v);
                }
            }
            ConvertRow(nullptr, wide_.data(), cols, x0, y0 + y);
        }
    }
}

// Allocates the buffer (one tile's size when a single tile is asked for), fills it with 0xFF,
// builds the palette and alpha plane, then decodes every chunk in row order and reports warnings
// at the end.
void PageReader::Run() {
    const Page& p = page_;
    ChooseFormat();
    const bool oneTile = p.singleTile >= 0;
    const int32_t width = static_cast<int32_t>(oneTile ? p.tileWidth : p.width);
    const int32_t height = static_cast<int32_t>(oneTile ? p.tileLength : p.height);
    if (!bitmap_.Allocate(width, height, format_)) {
        Fail(FormatText("not enough memory for a %d x %d image", width, height));
        return;
    }
    // Rows that no chunk writes, from missing or damaged data, keep this 0xFF fill.
    for (int32_t y = 0; y < height; ++y)
        if (uint8_t* row = bitmap_.RowAddress(y)) std::memset(row, 0xFF, static_cast<size_t>(bitmap_.RowLength()));
    if (photometric_ == phPalette) {
        // The colour map is red, then green, then blue arrays. If any value is 256 or more the map
        // counts as 16-bit and each entry keeps its high byte (65535 >> 8 = 255); otherwise the
        // values are taken as 8-bit and kept as they are.
        const size_t entries = p.colorMap.size() / 3;
        uint32_t largest = 0;
        for (uint16_t v : p.colorMap) largest = std::max<uint32_t>(largest, v);
        const int shift = largest < 256 ? 0 : 8;
        palette_.resize(entries);
        for (size_t i = 0; i < entries; ++i)
            palette_[i] = BgrColor{static_cast<uint8_t>(p.colorMap[2 * entries + i] >> shift),
                                   static_cast<uint8_t>(p.colorMap[entries + i] >> shift),
                                   static_cast<uint8_t>(p.colorMap[i] >> shift)};
        // Palette buffers also get the first 256 colours as their palette.
        if (format_ == ie8p)
            for (size_t i = 0; i < std::min<size_t>(entries, 256); ++i)
                bitmap_.SetPaletteEntry(static_cast<int32_t>(i), palette_[i]);
    }
    if (p.alphaSample >= 0) alpha_ = bitmap_.AlphaPlane();

    const int64_t chunkWidth = p.tiled ? p.tileWidth : p.width;
    const int64_t chunkHeight = p.tiled ? p.tileLength : p.rowsPerStrip;
    // Strips are one chunk across; tiles of 256 on a 1000-pixel width give CeilDiv(1000, 256) = 4
    // across.
    const int64_t across = CeilDiv(p.width, chunkWidth), down = CeilDiv(p.height, chunkHeight);
    const int64_t chunksPerPlane = across * down;
    const int64_t planes = p.planar == 2 ? p.samples : 1;
    // Too few offsets is reported, but decoding goes on with the chunks that are listed.
    if (static_cast<int64_t>(p.offsets.size()) < chunksPerPlane * planes)
        Fail(FormatText("the TIFF page lists %lld %ss of %lld", static_cast<long long>(p.offsets.size()), Kind(),
                        static_cast<long long>(chunksPerPlane * planes)));
    // Progress steps once per chunk of one plane; each planar chunk index counts once for all its
    // planes.
    progress_.PercentPerUnit = 100.0 / static_cast<double>(chunksPerPlane);
    if (oneTile) {
        // The chosen tile is decoded at (0, 0) of a buffer the tile's full size, and its extra
        // planes are found through chunksPerPlane as usual.
        DecodeChunk(p.singleTile, 0, 0, chunkWidth, chunkHeight, chunksPerPlane);
        if (dataEnded_ && !progress_.Cancelled())
            progress_.Warn("the tile's byte count reaches past the end of the file; the data there was read");
        return;
    }
    for (int64_t cy = 0; cy < down; ++cy)
        for (int64_t cx = 0; cx < across; ++cx) {
            const int64_t index = cy * across + cx;
            // Once the index passes the listed offsets no later chunk can have one, so every
            // remaining chunk is left at the fill.
            if (index >= static_cast<int64_t>(p.offsets.size())) break;
            // Strips are cut at the page's bottom: height 100 with 30 rows a strip gives 30, 30,
            // 30 and 10. Tiles keep their full height, and DecodeChunk clips them.
            const int64_t ch = p.tiled ? chunkHeight : std::min(chunkHeight, p.height - cy * chunkHeight);
            DecodeChunk(index, cx * chunkWidth, cy * chunkHeight, chunkWidth, ch, chunksPerPlane);
            progress_.Notify(static_cast<int32_t>(std::lround((index + 1) * progress_.PercentPerUnit)));
        }
    // A byte count that reaches past the end of the file is cut there: when every row decoded,
    // the data was all there (writers often round the last count up), and it is only told.
    if (dataEnded_ && !progress_.Cancelled())
        progress_.Warn(FormatText("a %s's byte count reaches past the end of the file; the data there was read", Kind()));
    if (faxFirstRowWithoutEol_) progress_.Warn("the fax data's first row has no end-of-line code; it was read as a row");
    // The row read without an EOL also counted as a quirk row, so it is left out of this count.
    if (faxQuirkRows_ > (faxFirstRowWithoutEol_ ? 1 : 0))
        progress_.Warn(FormatText("%lld rows of the fax data end early or run past the page's width; they were read as "
                                  "libtiff reads them",
                                  static_cast<long long>(faxQuirkRows_ - (faxFirstRowWithoutEol_ ? 1 : 0))));
}

// True when every field the pixels depend on that the page has holds integers inside the file.
bool EssentialFieldsReadable(TStream& stream, const TiffIfd& ifd, std::string& reason) {
    // Fields whose values decide where the pixel data is and how it decodes; each one present must
    // be BYTE, SHORT or LONG with at least one readable value.
    static constexpr uint16_t kTags[] = {tagImageWidth,     tagImageLength,  tagBitsPerSample,   tagCompression,
                                         tagPhotometric,    tagStripOffsets, tagSamplesPerPixel, tagRowsPerStrip,
                                         tagStripByteCounts, tagPlanarConfig, tagTileWidth,       tagTileLength,
                                         tagTileOffsets,    tagTileByteCounts, tagFillOrder,      tagPredictor};
    for (uint16_t tag : kTags) {
        const TiffEntry* e = ifd.Find(tag);
        if (!e) continue;
        // The wrong type, a count of zero, or values that cannot be read all refuse the page.
        if ((e->Type != ttByte && e->Type != ttShort && e->Type != ttLong) || e->Count == 0 ||
            ifd.Values(stream, tag).empty()) {
            reason = FormatText("the TIFF field %u of the page is unreadable (type %u, %u values)", tag, e->Type, e->Count);
            return false;
        }
    }
    return true;
}

// Reads the IFD's fields into page; false (with the reason set) for pages this reader refuses.
bool ReadPageFields(TStream& stream, const TiffIfd& ifd, Page& p, std::string& reason) {
    // Fills the page from the IFD. Checks made here refuse only unreadable fields and mixed sample
    // depths; the limits on sizes and layouts wait for CheckPage.
    if (!EssentialFieldsReadable(stream, ifd, reason)) return false;
    p.width = ifd.Value(stream, tagImageWidth, 0);
    p.height = ifd.Value(stream, tagImageLength, 0);
    p.samples = static_cast<int32_t>(ifd.Value(stream, tagSamplesPerPixel, 1));
    const std::vector<uint32_t> bits = ifd.Values(stream, tagBitsPerSample);
    // All samples must share one depth: 8, 8, 8 passes and 8, 8, 16 is refused. A missing field
    // means 1 bit.
    p.bits = bits.empty() ? 1 : static_cast<int32_t>(bits[0]);
    for (uint32_t b : bits)
        if (static_cast<int32_t>(b) != p.bits) {
            reason = "the samples of the TIFF page differ in their bits";
            return false;
        }
    p.compression = static_cast<int32_t>(ifd.Value(stream, tagCompression, 1));
    p.photometric = static_cast<int32_t>(ifd.Value(stream, tagPhotometric, 2));
    // One-sample 1-bit pages marked RGB, or with no Photometric field (the default is 2), stored
    // uncompressed or fax-coded, are read as WhiteIsZero.
    if (p.photometric == phRgb && p.samples == 1 && p.bits == 1 && p.compression >= 1 && p.compression <= 4)
        p.photometric = phWhiteIsZero;
    p.fillOrder = static_cast<int32_t>(ifd.Value(stream, tagFillOrder, 1));
    // Any FillOrder other than 2 counts as 1.
    if (p.fillOrder != 2) p.fillOrder = 1;
    p.planar = static_cast<int32_t>(ifd.Value(stream, tagPlanarConfig, 1));
    p.predictor = static_cast<int32_t>(ifd.Value(stream, tagPredictor, 1));
    p.sampleFormat = static_cast<int32_t>(ifd.Value(stream, tagSampleFormat, 1));
    p.t4Options = static_cast<int32_t>(ifd.Value(stream, tagT4Options, 0));
    int64_t rps = ifd.Value(stream, tagRowsPerStrip, p.height);
    // Zero, negative, 0xFFFFFFFF or more rows than the page all mean a single strip of the whole
    // page.
    if (rps <= 0 || rps == 0xFFFFFFFF || rps > p.height) rps = p.height;
    p.rowsPerStrip = rps;
    p.tileWidth = ifd.Value(stream, tagTileWidth, 0);
    p.tileLength = ifd.Value(stream, tagTileLength, 0);
    // Either tile dimension marks the page as tiled; CheckPage then requires both to be usable.
    p.tiled = p.tileWidth > 0 || p.tileLength > 0;
    // A tiled page without TileOffsets takes its chunk offsets and counts from the strip fields.
    if (p.tiled && ifd.Has(tagTileOffsets)) {
        p.offsets = ifd.Values(stream, tagTileOffsets);
        p.counts = ifd.Values(stream, tagTileByteCounts);
    } else {
        p.offsets = ifd.Values(stream, tagStripOffsets);
        p.counts = ifd.Values(stream, tagStripByteCounts);
    }
    p.jpegProc = static_cast<int32_t>(ifd.Value(stream, tagJpegProc, 1));
    p.jpegInterchange = ifd.Value(stream, tagJpegInterchangeFormat, 0);
    p.jpegInterchangeLength = ifd.Value(stream, tagJpegInterchangeFormatLength, 0);
    // JPEGTables is kept only for compression 7, where DecodeJpegChunk passes it with each chunk.
    if (p.compression == compJpeg) p.jpegTables = ifd.Bytes(stream, tagJpegTables);
    if (p.photometric == phPalette) {
        std::vector<uint32_t> map = ifd.Values(stream, tagColorMap);
        // The map needs 3 * 2^bits values (768 for 8 bits); extra values are cut, and a shorter
        // map leaves colorMap empty, which CheckPage refuses.
        if (p.bits <= 16 && map.size() >= 3 * (size_t{1} << p.bits)) {
            map.resize(3 * (size_t{1} << p.bits));
            p.colorMap.assign(map.begin(), map.end());
        }
    }
    const std::vector<uint32_t> subsampling = ifd.Values(stream, tagYCbCrSubSampling);
    if (subsampling.size() >= 2) {
        // A zero subsampling factor falls back to 2.
        p.ycbcrH = subsampling[0] ? static_cast<int32_t>(subsampling[0]) : 2;
        p.ycbcrV = subsampling[1] ? static_cast<int32_t>(subsampling[1]) : 2;
    }
    // Each rational value is read in turn, with the current default kept when one cannot be read.
    if (const TiffEntry* e = ifd.Find(tagReferenceBlackWhite); e && e->Count >= 6)
        for (uint32_t i = 0; i < 6; ++i) p.refBlackWhite[i] = ifd.Rational(stream, tagReferenceBlackWhite, p.refBlackWhite[i], i);
    if (const TiffEntry* e = ifd.Find(tagYCbCrCoefficients); e && e->Count >= 3)
        for (uint32_t i = 0; i < 3; ++i) p.coefficients[i] = ifd.Rational(stream, tagYCbCrCoefficients, p.coefficients[i], i);
    // Only 16-bit pages whose Software text begins with this one writer's signature get the 4-bit
    // shift.
    if (p.bits == 16 && ifd.Text(stream, tagSoftware).rfind("Look@Molli v1.1", 0) == 0) p.grey16Shift = 4;

    // Alpha: the first extra sample marked as associated (1) or unassociated (2) alpha; failing
    // that, an unspecified extra sample of a page with more than 3 samples, or the fourth sample
    // of an RGB page that lists no extra samples (as libtiff reads such pages).
    const std::vector<uint32_t> extra = ifd.Values(stream, tagExtraSamples);
    // Extra samples come after the colour samples: RGBA with ExtraSamples [2] gives 4 - 1 = 3, so
    // sample 3 is unassociated alpha.
    const int64_t colourSamples = p.samples - static_cast<int64_t>(extra.size());
    if (colourSamples >= 1) {
        // Only the first ten extra samples are looked at.
        for (size_t i = 0; i < extra.size() && i < 10; ++i)
            if (extra[i] == 1 || extra[i] == 2) {
                p.alphaSample = static_cast<int32_t>(colourSamples + static_cast<int64_t>(i));
                p.associatedAlpha = extra[i] == 1;
                break;
            }
        if (p.alphaSample < 0 && !extra.empty() && p.samples > 3)
            p.alphaSample = static_cast<int32_t>(colourSamples);
        // An RGB page with four samples and no ExtraSamples field uses sample 3 as unassociated
        // alpha.
        if (p.alphaSample < 0 && extra.empty() && p.photometric == phRgb && p.samples == 4) p.alphaSample = 3;
    }
    // CMYK keeps its fifth sample only when it is unassociated alpha.
    if (p.photometric == phSeparated && p.alphaSample >= 0 &&
        !(p.alphaSample >= 4 && static_cast<size_t>(p.alphaSample - colourSamples) < extra.size() &&
          extra[static_cast<size_t>(p.alphaSample - colourSamples)] == 2))
        p.alphaSample = -1;
    return true;
}

// Checks that the page can be decoded and is not larger than its data allows.
bool CheckPage(const Page& p, std::string& reason) {
    // Refuses pages the decoders cannot handle or whose size the file cannot back; every refusal
    // sets reason.
    if (p.width <= 0 || p.height <= 0) {
        reason = "the TIFF page has a width or height of 0";
        return false;
    }
    if (p.width > INT32_MAX || p.height > INT32_MAX || !RowLengthFits(p.width, ie24RGB) ||
        !RowLengthFits(p.width * 2, ie24RGB)) {
        reason = FormatText("the TIFF page's size %lld x %lld is too large", static_cast<long long>(p.width),
                            static_cast<long long>(p.height));
        return false;
    }
    if (p.samples < 1 || p.samples > 16 || p.bits < 1 || p.bits > 16) {
        reason = FormatText("TIFF pages of %d samples of %d bits are not supported", p.samples, p.bits);
        return false;
    }
    // Only unsigned samples, apart from signed samples on L*a*b* pages.
    if (p.sampleFormat != 1 && !(p.sampleFormat == 2 && p.photometric == phCieLab)) {
        reason = "TIFF pages of floating-point or signed samples are not supported";
        return false;
    }
    const bool fax = p.compression == compCcittRle || p.compression == compCcittFax3 || p.compression == compCcittFax4;
    if (fax && (p.bits != 1 || p.samples != 1)) {
        reason = "CCITT fax data must have one sample of 1 bit";
        return false;
    }
    switch (p.photometric) {
        case phWhiteIsZero:
        case phBlackIsZero: break;
        case phRgb:
        case phCieLab:
            if (p.samples < 3) {
                reason = "an RGB or L*a*b* TIFF page needs 3 samples";
                return false;
            }
            break;
        case phPalette:
            if (p.colorMap.empty()) {
                reason = "the palette TIFF page has no usable colour map";
                return false;
            }
            break;
        case phSeparated:
            if (p.samples < 4) {
                reason = "a CMYK TIFF page needs 4 samples";
                return false;
            }
            break;
        case phYCbCr:
            if (p.samples < 3) {
                reason = "a YCbCr TIFF page needs 3 samples";
                return false;
            }
            if (p.Subsampled()) {
                // Subsampled YCbCr is read only as three 8-bit samples, with factors of 1, 2 or 4
                // each way.
                const bool ok = p.bits == 8 && p.samples == 3 &&
                                (p.ycbcrH == 1 || p.ycbcrH == 2 || p.ycbcrH == 4) &&
                                (p.ycbcrV == 1 || p.ycbcrV == 2 || p.ycbcrV == 4);
                if (!ok) {
                    reason = "this YCbCr sample layout is not supported";
                    return false;
                }
            }
            break;
        default:
            reason = FormatText("TIFF photometric interpretation %d is not supported", p.photometric);
            return false;
    }
    const bool predicted = p.compression == compLzw || p.compression == compDeflate || p.compression == compDeflateOld;
    // UndoTiffPredictor handles only 8- and 16-bit samples, so other depths are refused before
    // decoding.
    if (predicted && p.predictor == 2 && p.bits != 8 && p.bits != 16) {
        reason = "the horizontal predictor is supported for 8- and 16-bit samples only";
        return false;
    }
    if (predicted && p.predictor != 1 && p.predictor != 2) {
        reason = FormatText("TIFF predictor %d is not supported", p.predictor);
        return false;
    }
    if (p.compression == compJpeg && p.planar == 2 && p.samples > 1) {
        reason = "JPEG-compressed TIFF pages with separate planes are not supported";
        return false;
    }
    // Each side at most 65536 and at most 2^26 pixels per tile.
    if (p.tiled && (p.tileWidth <= 0 || p.tileLength <= 0 || p.tileWidth > 65536 || p.tileLength > 65536 ||
                    p.tileWidth * p.tileLength > (int64_t{1} << 26))) {
        reason = "the TIFF page's tile size is not usable";
        return false;
    }
    if (p.offsets.empty()) {
        reason = "the TIFF page has no strip or tile offsets";
        return false;
    }
    // Refuse sizes that the data cannot hold: each compression shrinks data by a bounded ratio
    // (PackBits 64:1; LZW and Deflate about 1000:1; a blank fax page some 30000 pixels a byte).
    const int64_t rawBytes = CeilDiv(p.width * p.samples * p.bits, 8) * p.height;
    int64_t needed = rawBytes;
    switch (p.compression) {
        case compNone: break;
        case compPackBits: needed = rawBytes / 64; break;
        case compCcittRle:
        case compCcittFax3:
        case compCcittFax4: needed = rawBytes / 4096; break;
        default: needed = rawBytes / 1500; break;
    }
    // DecodeChunk writes bilevel tiles at byte offset x0 / 8, so tile edges must fall on byte
    // boundaries.
    if (p.tiled && p.bits == 1 && p.samples == 1 && p.tileWidth % 8 != 0) {
        reason = "the bilevel TIFF page's tile width is not a multiple of 8";
        return false;
    }
    if (p.tiled) {
        // A tile far larger than its image would cost memory the image does not need.
        const int64_t tileBytes = CeilDiv(p.tileWidth * p.samples * p.bits, 8) * p.tileLength;
        // A tile may take at most four times the image's raw size, or 16 MiB if that is larger: a
        // 256 x 256 RGB tile (196,608 bytes) passes on even a tiny image.
        if (tileBytes > std::max<int64_t>(4 * rawBytes, int64_t{1} << 24)) {
            reason = "the TIFF page's tiles are far larger than the image";
            return false;
        }
    }
    // Deep samples make the decoding buffers larger than the image: without the data to back
    // them, they are bounded too.
    const bool backed = needed <= p.end - p.base;
    if (!BodyAllocationAllowed(p.width, p.height, needed, p.end - p.base) || (!backed && rawBytes > (int64_t{1} << 27))) {
        reason = FormatText("the TIFF header announces %lld x %lld pixels, more than the file holds",
                            static_cast<long long>(p.width), static_cast<long long>(p.height));
        return false;
    }
    return true;
}

// Fills params from the page's fields and the IFD's text, resolution, position, colour map, ICC,
// Exif and XMP fields; ReadTiff calls it before any decoding, so params are set even when
// CheckPage refuses the page.
void FillParams(TStream& stream, const TiffIfd& ifd, const Page& p, int32_t pageCount, TIOParamsVals& params) {
    params.ChannelBits = p.bits;
    params.ChannelCount = p.samples;
    params.PixelWidth = params.StoredWidth = static_cast<int32_t>(std::clamp<int64_t>(p.width, 0, INT32_MAX));
    params.PixelHeight = params.StoredHeight = static_cast<int32_t>(std::clamp<int64_t>(p.height, 0, INT32_MAX));
    params.TiffLittleEndian = p.little;
    params.SetImageCount(pageCount);
    params.TiffOrientation = static_cast<int32_t>(ifd.Value(stream, tagOrientation, 1));
    switch (p.compression) {
        case 1: params.TiffCoding = 0; break;
        case 2: params.TiffCoding = 1; break;
        // Group 3 splits by T4Options bit 0: 2 for one-dimensional data, 3 for two-dimensional.
        case 3: params.TiffCoding = (p.t4Options & 1) ? 3 : 2; break;
        case 4: params.TiffCoding = 4; break;
        case 5: params.TiffCoding = 5; break;
        case 6: params.TiffCoding = 6; break;
        case 7: params.TiffCoding = 7; break;
        case compPackBits: params.TiffCoding = 8; break;
        case compDeflateOld: params.TiffCoding = 9; break;
        case compDeflate: params.TiffCoding = 10; break;
        default: params.TiffCoding = 11; break;
    }
    // Photometric values 0 to 6 are kept, L*a*b* (8) becomes 7, and any other value keeps its low
    // byte.
    params.TiffPhotometric = static_cast<uint8_t>(p.photometric >= 0 && p.photometric <= 6 ? p.photometric
                                                  : p.photometric == phCieLab            ? 7
                                                                                         : p.photometric & 0xFF);
    params.TiffPlanarConfig = p.planar;
    params.TiffFillOrder = p.fillOrder;
    params.TiffDocumentName = ifd.Text(stream, tagDocumentName);
    params.TiffImageDescription = ifd.Text(stream, tagImageDescription);
    params.TiffPageName = ifd.Text(stream, tagPageName);
    // PageNumber holds two values, the page number and then the total; -1 when absent.
    params.TiffPageNumber = static_cast<int32_t>(ifd.Value(stream, tagPageNumber, -1, 0));
    params.TiffPageTotal = static_cast<int32_t>(ifd.Value(stream, tagPageNumber, -1, 1));
    // Unit 3 (centimetres) multiplies by 2.54; any other unit is taken as inches.
    const double factor = ifd.Value(stream, tagResolutionUnit, 2) == 3 ? 2.54 : 1.0;
    auto dpi = [&](uint16_t tag) {
        const double v = ifd.Rational(stream, tag, DefaultDpi) * factor;
        const double rounded = std::nearbyint(v);
        // Rounded to the nearest integer: 118.11 per centimetre gives 300. Results outside 1..1e6,
        // NaN included, give DefaultDpi.
        return rounded >= 1 && rounded <= 1e6 ? static_cast<int32_t>(rounded) : DefaultDpi;
    };
    params.SetResolutionX(dpi(tagXResolution));
    params.SetResolutionY(dpi(tagYResolution));
    auto position = [&](uint16_t tag) {
        const double v = ifd.Rational(stream, tag, 0) * factor;
        // Non-finite or huge positions become 0; others are truncated toward zero.
        return std::isfinite(v) && std::fabs(v) < 1e9 ? static_cast<int32_t>(v) : 0;
    };
    params.TiffPositionX = position(tagXPosition);
    params.TiffPositionY = position(tagYPosition);
    // Cleared first, so a page without a usable colour map never keeps another page's colours; the
    // conversion matches Run's.
    params.ClearColorMap();
    if (p.photometric == phPalette && !p.colorMap.empty()) {
        const size_t entries = p.colorMap.size() / 3;
        uint32_t largest = 0;
        for (uint16_t v : p.colorMap) largest = std::max<uint32_t>(largest, v);
        const int shift = largest < 256 ? 0 : 8;
        std::vector<BgrColor> colours(entries);
        for (size_t i = 0; i < entries; ++i)
            colours[i] = BgrColor{static_cast<uint8_t>(p.colorMap[2 * entries + i] >> shift),
                                  static_cast<uint8_t>(p.colorMap[entries + i] >> shift),
                                  static_cast<uint8_t>(p.colorMap[i] >> shift)};
        params.SetColorMap(colours.data(), static_cast<int32_t>(entries));
    }
    const std::vector<uint8_t> icc = ifd.Bytes(stream, tagIccProfile);
    if (!icc.empty()) params.InputICCProfile()->Raw = icc;
    // The camera and author texts, and the Exif and GPS IFDs, as a JPEG file's Exif block gives
    // them.
    ReadExifFields(stream, ifd, params.Exif);
    const std::vector<uint8_t> xmp = ifd.Bytes(stream, tagXmp);
    // The XMP text stops at the first zero byte, if there is one.
    params.XmpText.assign(xmp.begin(), std::find(xmp.begin(), xmp.end(), uint8_t{0}));
}

// Old-style JPEG (compression 6): the interchange-format JPEG stream the page points at, decoded
// whole. Pages that hold only raw JPEG strips are refused.
void ReadOldJpeg(TStream& stream, const Page& p, TIEBitmap& bitmap, ProgressRecord& progress) {
    // The interchange offset is used when present, else the first strip's offset; a start at or
    // before base, or past the end, is refused.
    int64_t start = p.jpegInterchange ? p.base + p.jpegInterchange : (p.offsets.empty() ? 0 : p.base + p.offsets[0]);
    if (start <= p.base || start >= p.end) {
        progress.Fail("old-style JPEG in TIFF without an interchange-format stream is not supported");
        return;
    }
    stream.Seek(start, soBeginning);
    // The data at that offset must satisfy FindJpegStart with a result of 0, or the page is
    // refused.
    if (FindJpegStart(stream, false) != 0) {
        progress.Fail("old-style JPEG in TIFF without an interchange-format stream is not supported");
        return;
    }
    TIOParamsVals jpegParams;
    const int32_t rows = LoadJpegFromStream(stream, nullptr, bitmap, false, -1, false, false, true, false, false, false,
                                            progress, jpegParams);
    // The decoded stream must match the page's width and give at least its height in rows.
    if (!progress.Cancelled() && (bitmap.Width() != p.width || rows < p.height))
        progress.Fail("the old-style JPEG stream does not fill the TIFF page");
}

}  // namespace

// Counts the pages in the IFD chain without choosing one (index -1), and restores the stream
// position whatever the outcome; an unreadable header gives 0.
int32_t TiffPageCount(TStream& stream) {
    const int64_t position = stream.Position();
    TiffHeader header;
    int32_t count = 0;
    if (ReadTiffHeader(stream, position, header)) {
        TiffIfd ifd;
        ReadTiffIfdChain(stream, position, header, -1, ifd, &count);
    }
    stream.Seek(position, soBeginning);
    return count;
}

// Reads the header, refuses BigTIFF, walks the IFD chain to params.TiffFrameIndex, optionally
// moves to a sub-IFD, reads and checks the page's fields, fills params, then decodes through
// ReadOldJpeg or PageReader.
void ReadTiff(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    Page page;
    page.base = stream.Position();
    page.end = stream.Size();
    TiffHeader header;
    if (!ReadTiffHeader(stream, page.base, header)) {
        progress.Fail("not a TIFF file (no \"II\" or \"MM\" byte order mark)");
        return;
    }
    uint8_t version[2] = {0, 0};
    // Version 43 read in the file's byte order marks BigTIFF.
    if (ReadExactAt(stream, page.base + 2, version, 2) && (header.LittleEndian ? version[0] : version[1]) == 43 &&
        (header.LittleEndian ? version[1] : version[0]) == 0) {
        progress.Fail("BigTIFF files are not supported");
        return;
    }
    page.little = header.LittleEndian;
    if (header.FirstIfdOffset == 0) {
        progress.Fail("the TIFF file has no image directory");
        return;
    }
    TiffIfd ifd;
    int32_t pageCount = 0;
    // The index is zero-based; the message below shows it plus one.
    const int32_t wanted = params.TiffFrameIndex;
    const bool found = ReadTiffIfdChain(stream, page.base, header, wanted, ifd, &pageCount);
    params.SetImageCount(pageCount);
    if (pageCount == 0) {
        progress.Fail("the TIFF file's first image directory is damaged or lies outside the file");
        return;
    }
    if (!found) {
        progress.Fail(FormatText("the TIFF file has %d page%s; page %d does not exist", pageCount,
                                 pageCount == 1 ? "" : "s", wanted + 1));
        return;
    }
    if (params.TiffSubImageIndex >= 0) {
        const std::vector<uint32_t> subIfds = ifd.Values(stream, tagSubIfds);
        // A sub-image index past the SubIFDs list leaves the main page selected.
        if (static_cast<size_t>(params.TiffSubImageIndex) < subIfds.size()) {
            TiffIfd sub;
            if (!sub.Read(stream, page.base, subIfds[static_cast<size_t>(params.TiffSubImageIndex)], header.LittleEndian)) {
                progress.Fail(FormatText("sub-image %d of the TIFF page is damaged", params.TiffSubImageIndex + 1));
                return;
            }
            ifd = sub;
        }
    }
    std::string reason;
    if (!ReadPageFields(stream, ifd, page, reason)) {
        progress.Fail(reason);
        return;
    }
    FillParams(stream, ifd, page, pageCount, params);
    const bool oldJpeg = page.compression == compOldJpeg;
    // FillParams has already run at this point, so even pages refused here report their fields.
    if (page.width <= 0 || page.height <= 0) {
        progress.Fail("the TIFF page has a width or height of 0");
        return;
    }
    // LZW pages need a decoder, either in params or the default one, even when only params are
    // wanted.
    if (page.compression == compLzw && !params.TiffLzwDecoder && !DefTiffLzwDecoder) {
        progress.Fail("no LZW decoder is installed");
        return;
    }
    if (paramsOnly) return;
    // Old-style JPEG skips CheckPage; its size is bounded by a limit of one byte of file per 800
    // pixels.
    if (oldJpeg) {
        if (page.width > INT32_MAX || page.height > INT32_MAX ||
            !BodyAllocationAllowed(page.width, page.height, page.width * page.height / 800, page.end - page.base)) {
            progress.Fail("the TIFF page is larger than its data allows");
            return;
        }
        ReadOldJpeg(stream, page, bitmap, progress);
        return;
    }
    if (!CheckPage(page, reason)) {
        progress.Fail(reason);
        return;
    }
    // One tile, when asked for: the image is that tile, at the tile's full size.
    if (params.TiffTileIndex >= 0 && page.tiled) {
        const int64_t tiles = CeilDiv(page.width, page.tileWidth) * CeilDiv(page.height, page.tileLength);
        if (params.TiffTileIndex >= tiles) {
            progress.Fail(FormatText("the TIFF page has %lld tiles; tile %d does not exist", static_cast<long long>(tiles),
                                     params.TiffTileIndex + 1));
            return;
        }
        page.singleTile = params.TiffTileIndex;
        params.PixelWidth = static_cast<int32_t>(page.tileWidth);
        params.PixelHeight = static_cast<int32_t>(page.tileLength);
    }
    // A temporary reader decodes the page; it holds references to page, bitmap, params and
    // progress only while Run lasts.
    PageReader(stream, page, bitmap, params, progress).Run();
}

}  // namespace quirelle
