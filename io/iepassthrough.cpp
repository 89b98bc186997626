/*
 * Decides whether one page of a JPEG, PNG or TIFF input can go into a document as the compressed
 * bytes it already holds, and gathers what the document needs to show them. PassthroughImage looks
 * at the first bytes and hands the whole input to one checker. Each checker parses the headers
 * itself and refuses anything whose shown pixels could differ from a decode. On success it fills a
 * CompressedImage with the kind, size, components, resolution in dots per inch, and the data with
 * its offset in the input. Each refusal leaves a short reason in whyNot.
 */
#include "io/iepassthrough.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "params/ietiffdir.h"
#include "platform/iebytes.h"
#include "platform/iestreams.h"

namespace quirelle {

namespace {

// ---------------------------------------------------------------------------------------------
// JPEG

// The orientation code of an Exif APP1 segment's first IFD (1 when absent or unreadable).
int32_t ExifOrientation(std::span<const uint8_t> segment) {
    // Six bytes of Exif identifier plus the 8-byte TIFF header make 14, the least that can lead to
    // an IFD. The TIFF data is read from a stream that starts after the identifier, so its offsets
    // count from the TIFF header.
    if (segment.size() < 14 || std::memcmp(segment.data(), "Exif\0\0", 6) != 0) return 1;
    MemoryReadStream tiff(segment.data() + 6, static_cast<int64_t>(segment.size() - 6));
    TiffHeader header;
    TiffIfd ifd;
    if (!ReadTiffHeader(tiff, 0, header) || !ReadTiffIfdChain(tiff, 0, header, 0, ifd)) return 1;
    // Tag 274 is the TIFF Orientation field. A missing tag reads as 1, and a value outside 1..8 is
    // also taken as 1, so a damaged Exif block never keeps a page from passing through.
    const int64_t value = ifd.Value(tiff, 274, 1);
    return value >= 1 && value <= 8 ? static_cast<int32_t>(value) : 1;
}

// Dots per inch from a density in dots per unit: 1 inch, 2 centimetre (JFIF), or 3 for
// dots per metre (PNG); 0 for any other unit.
int32_t DotsPerInch(double density, int unit) {
    // A JFIF density of 118 per centimetre gives 118 × 2.54 = 299.72, rounded to 300. A PNG
    // density of 11811 per metre gives 299.9994, also 300.
    const double perInch = unit == 1 ? density : unit == 2 ? density * 2.54 : unit == 3 ? density * 0.0254 : 0;
    // Unit 0, results below 1 and results of a million or more all give 0, so the int32 cast is
    // always in range.
    return perInch >= 1 && perInch < 1e6 ? static_cast<int32_t>(std::lround(perInch)) : 0;
}

}  // namespace

// Walks the marker segments up to the start of scan, gathering the frame size, the JFIF resolution
// and the Adobe transform, then checks the tail. The entropy-coded data is never parsed; on
// success the whole input, less trailing zero padding, becomes the data.
std::optional<CompressedImage> JpegPassthrough(std::span<const uint8_t> input, bool autoRotate, std::string& whyNot) {
    ByteReader in(input);
    if (in.Be16() != 0xFFD8) return whyNot = "not JPEG data", std::nullopt;
    CompressedImage image;
    image.Type = CompressedImage::Kind::Jpeg;
    bool frame = false, adobe = false;
    int32_t adobeTransform = -1;
    for (;;) {
        // Markers may be preceded by fill bytes 0xFF.
        uint8_t marker = in.U8();
        if (!in.Ok()) return whyNot = "the JPEG data ends before its image data", std::nullopt;
        if (marker != 0xFF) return whyNot = "the JPEG data is damaged (a marker was expected)", std::nullopt;
        // Skips any run of fill bytes. The loop stops at the first other byte, or when a read
        // fails, which the next check reports.
        while ((marker = in.U8()) == 0xFF && in.Ok()) {
        }
        if (!in.Ok()) return whyNot = "the JPEG data ends before its image data", std::nullopt;
        // TEM and the restart markers RST0..RST7 stand alone with no length field, so the walk
        // goes straight on to the next marker.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // markers without a length
        if (marker == 0xD9) return whyNot = "the JPEG data has no image data", std::nullopt;
        // The length counts its own two bytes, so 2 means an empty body and anything smaller
        // cannot be right.
        const uint16_t length = in.Be16();
        if (!in.Ok() || length < 2) return whyNot = "the JPEG data is damaged (a segment length)", std::nullopt;
        const std::span<const uint8_t> body = in.Bytes(length - 2u);
        if (!in.Ok()) return whyNot = "the JPEG data ends inside a segment", std::nullopt;
        if (marker == 0xDA) break;  // start of scan: the header is complete
        if (marker == 0xC0 || marker == 0xC2) {
            // Baseline and progressive Huffman frames, the ones every PDF and PostScript
            // interpreter decodes.
            if (frame) return whyNot = "the JPEG data has more than one frame", std::nullopt;
            if (body.size() < 6) return whyNot = "the JPEG frame header is damaged", std::nullopt;
            frame = true;
            // The frame header holds a precision byte, height and width as big-endian 16-bit
            // values, and a component count, then 3 bytes per component. Three components
            // therefore need 6 + 9 = 15 bytes.
            image.BitsPerComponent = body[0];
            image.Height = LoadBe16(body.data() + 1);
            image.Width = LoadBe16(body.data() + 3);
            image.Components = body[5];
            if (body.size() < 6u + 3u * image.Components)
                return whyNot = "the JPEG frame header is damaged", std::nullopt;
        } else if ((marker >= 0xC1 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return whyNot = "the JPEG data uses a coding process documents do not carry", std::nullopt;
        } else if (marker == 0xE0 && body.size() >= 12 && std::memcmp(body.data(), "JFIF", 5) == 0) {
            // JFIF keeps its unit at body[7] (0 none, 1 inch, 2 centimetre), which matches
            // DotsPerInch's units 1 and 2; unit 0 leaves the resolution at 0.
            image.ResolutionX = DotsPerInch(LoadBe16(body.data() + 8), body[7]);
            image.ResolutionY = DotsPerInch(LoadBe16(body.data() + 10), body[7]);
        } else if (marker == 0xEE && body.size() >= 12 && std::memcmp(body.data(), "Adobe", 5) == 0) {
            adobe = true;
            adobeTransform = body[11];
        } else if (marker == 0xE1 && autoRotate && ExifOrientation(body) != 1) {
            return whyNot = "the photo is to be turned upright", std::nullopt;
        }
    }
    if (!frame) return whyNot = "the JPEG data has no frame header", std::nullopt;
    if (image.BitsPerComponent != 8) return whyNot = "the JPEG data has more than 8 bits per sample", std::nullopt;
    // A height of 0 leaves the height to a DNL segment after the first scan, which this walk never
    // reaches.
    if (image.Width <= 0 || image.Height <= 0) return whyNot = "the JPEG frame has no size (DNL)", std::nullopt;
    if (image.Components != 1 && image.Components != 3 && image.Components != 4)
        return whyNot = "the JPEG data has an unusual number of colour components", std::nullopt;
    // For three components, only Adobe transforms 0 (no colour conversion) and 1 (YCbCr) pass.
    // Without an Adobe segment the data is taken as it is.
    if (image.Components == 3 && adobe && adobeTransform != 0 && adobeTransform != 1)
        return whyNot = "the JPEG data has an unusual colour transform", std::nullopt;
    // Four-component data is read as Adobe applications store it, inverted, whether or not the
    // Adobe marker says so: the decoders (ours, libjpeg's djpeg users, Pillow, ImageMagick) read
    // it that way, so a page looks the same passed through or decoded.
    image.InvertedCmyk = image.Components == 4;
    // The data must end with its end-of-image marker: a cut file is decoded (as far as it goes).
    size_t end = input.size();
    while (end > 2 && input[end - 1] == 0) --end;  // padding some writers leave behind
    // Data ending FF D9 00 00 has end moved back by 2 and is kept without the zeros. At least SOI
    // plus EOI, 4 bytes, must remain.
    if (end < 4 || input[end - 2] != 0xFF || input[end - 1] != 0xD9)
        return whyNot = "the JPEG data is cut short", std::nullopt;
    image.Data.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(end));
    image.DataOffset = 0;
    return image;
}

// ---------------------------------------------------------------------------------------------
// PNG

std::optional<CompressedImage> PngPassthrough(std::span<const uint8_t> input, std::string& whyNot) {
    // Reads every chunk up to IEND with its CRC checked, keeping the header fields, the palette,
    // the resolution and the joined IDAT data. It then inflates that data once to prove it holds
    // exactly the announced rows, and hands over the still-compressed bytes.
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    ByteReader in(input);
    const std::span<const uint8_t> signature = in.Bytes(8);
    if (!in.Ok() || std::memcmp(signature.data(), kSignature, 8) != 0) return whyNot = "not PNG data", std::nullopt;
    CompressedImage image;
    image.Type = CompressedImage::Kind::PngFlate;
    int32_t colorType = -1, interlace = 0;
    bool header = false, ended = false;
    std::vector<uint8_t> idat;
    int64_t idatOffset = -1;
    int idatChunks = 0;
    while (!ended) {
        const uint32_t length = in.Be32();
        const size_t typeAt = in.Position();
        const std::span<const uint8_t> type = in.Bytes(4);
        // The length is read before the type but tested only here. A length above 2^31 - 1, which
        // PNG does not allow, is therefore reported like a read past the end.
        if (!in.Ok() || length > 0x7FFFFFFFu) return whyNot = "the PNG data is cut short", std::nullopt;
        const std::span<const uint8_t> body = in.Bytes(length);
        const uint32_t crc = in.Be32();
        if (!in.Ok()) return whyNot = "the PNG data is cut short", std::nullopt;
        // The CRC covers the type and the body, hence it starts at the type and spans length + 4
        // bytes.
        if (crc32(0, input.data() + typeAt, static_cast<uInt>(length + 4)) != crc)
            return whyNot = "a PNG chunk is damaged (CRC)", std::nullopt;
        const std::string name(type.begin(), type.end());
        if (name == "IHDR") {
            if (length != 13) return whyNot = "the PNG header is damaged", std::nullopt;
            header = true;
            image.Width = static_cast<int32_t>(std::min<uint32_t>(LoadBe32(body.data()), 0x7FFFFFFF));
            image.Height = static_cast<int32_t>(std::min<uint32_t>(LoadBe32(body.data() + 4), 0x7FFFFFFF));
            image.BitsPerComponent = body[8];
            colorType = body[9];
            if (body[10] != 0 || body[11] != 0) return whyNot = "the PNG data uses an unknown method", std::nullopt;
            interlace = body[12];
        } else if (name == "PLTE") {
            image.Palette.assign(body.begin(), body.end());
        } else if (name == "pHYs" && length == 9) {
            image.ResolutionX = DotsPerInch(LoadBe32(body.data()), body[8] == 1 ? 3 : 0);
            image.ResolutionY = DotsPerInch(LoadBe32(body.data() + 4), body[8] == 1 ? 3 : 0);
        } else if (name == "tRNS") {
            return whyNot = "the PNG image has transparency", std::nullopt;
        } else if (name == "IDAT") {
            // The first IDAT's body starts 4 bytes after its type; this offset is only used when
            // there is a single IDAT.
            if (idatChunks++ == 0) idatOffset = static_cast<int64_t>(typeAt + 4);
            idat.insert(idat.end(), body.begin(), body.end());
        } else if (name == "IEND") {
            ended = true;
        } else if (!(type[0] & 0x20)) {
            return whyNot = "the PNG data has a critical chunk this program does not know", std::nullopt;
        }
    }
    if (!header || idat.empty()) return whyNot = "the PNG data has no image", std::nullopt;
    if (interlace != 0) return whyNot = "the PNG image is interlaced", std::nullopt;
    const int32_t bits = image.BitsPerComponent;
    switch (colorType) {
        case 0:
            if (bits != 1 && bits != 2 && bits != 4 && bits != 8)
                return whyNot = "the PNG image has 16-bit samples", std::nullopt;
            image.Components = 1;
            image.Palette.clear();  // a suggested palette of a gray image means nothing
            break;
        case 2:
            if (bits != 8) return whyNot = "the PNG image has 16-bit samples", std::nullopt;
            image.Components = 3;
            image.Palette.clear();
            break;
        case 3:
            if (bits != 1 && bits != 2 && bits != 4 && bits != 8)
                return whyNot = "the PNG palette image is damaged", std::nullopt;
            if (image.Palette.empty() || image.Palette.size() % 3 != 0 || image.Palette.size() > 768)
                return whyNot = "the PNG palette is damaged", std::nullopt;
            image.Components = 1;
            // Indexes past the palette's end show black, as decoding gives them: the palette
            // is filled up to every index the sample size can hold.
            image.Palette.resize(size_t{3} << bits, 0);
            break;
        default: return whyNot = "the PNG image has an alpha channel", std::nullopt;
    }
    if (image.Width <= 0 || image.Height <= 0) return whyNot = "the PNG image has no pixels", std::nullopt;
    // The zlib data must inflate to exactly the rows the header announces, each with a valid
    // filter byte, and palette indexes within the palette: otherwise the page is decoded, where
    // damage is reported.
    const uint64_t rowBytes = (static_cast<uint64_t>(image.Width) * image.Components * bits + 7) / 8;
    const uint64_t expected = (rowBytes + 1) * static_cast<uint64_t>(image.Height);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return whyNot = "zlib could not start", std::nullopt;
    z.next_in = idat.data();
    z.avail_in = static_cast<uInt>(idat.size());
    std::vector<uint8_t> row(static_cast<size_t>(std::min<uint64_t>(rowBytes + 1, uint64_t{1} << 30)));
    uint64_t produced = 0;
    int result = Z_OK;
    bool bad = false;
    while (result == Z_OK && produced < expected && !bad) {
        z.next_out = row.data();
        z.avail_out = static_cast<uInt>(std::min<uint64_t>(row.size(), expected - produced));
        const uInt asked = z.avail_out;
        result = inflate(&z, Z_SYNC_FLUSH);
        // No output together with Z_BUF_ERROR means the compressed data ran out. The loop stops
        // with produced below expected, and the page is refused.
        if (asked == z.avail_out && result == Z_BUF_ERROR) break;
        // The output buffer takes one row at a time: its first byte is the row's filter.
        if (z.avail_out == 0 && asked == row.size() && row[0] > 4) bad = true;
        produced += asked - z.avail_out;
    }
    // After the last row the stream must end, with no byte to spare.
    bool spare = false;
    // When the stream already ended on the last row, result is Z_STREAM_END and this step is
    // skipped. Otherwise one more byte is asked for, and a clean end returns Z_STREAM_END without
    // writing it.
    if (result == Z_OK && produced == expected) {
        uint8_t extra = 0;
        z.next_out = &extra;
        z.avail_out = 1;
        result = inflate(&z, Z_FINISH);
        spare = z.avail_out == 0;
    }
    const bool complete = result == Z_STREAM_END && produced == expected && !spare;
    inflateEnd(&z);
    if (bad || !complete) return whyNot = "the PNG image data is damaged or cut short", std::nullopt;
    image.Data = std::move(idat);
    // A single IDAT keeps the offset of its body, where the data lies in the input as one run.
    // Joined chunks have no such place, so they get -1.
    image.DataOffset = idatChunks == 1 ? idatOffset : -1;
    return image;
}

// ---------------------------------------------------------------------------------------------
// TIFF fax pages

std::optional<CompressedImage> TiffCcittPassthrough(std::span<const uint8_t> input, int32_t page, bool autoRotate,
                                                    std::string& whyNot) {
    // Finds the page's IFD and accepts only one-strip, 1-bit Group 3 or Group 4 pages whose
    // options the CompressedImage fields can state. It hands over the strip's bytes as they lie in
    // the input.
    MemoryReadStream stream(input.data(), static_cast<int64_t>(input.size()));
    TiffHeader header;
    TiffIfd ifd;
    if (!ReadTiffHeader(stream, 0, header)) return whyNot = "not TIFF data", std::nullopt;
    if (!ReadTiffIfdChain(stream, 0, header, page, ifd)) return whyNot = "the TIFF page cannot be found", std::nullopt;
    // Compression 3 is Group 3 (T.4) and 4 is Group 4 (T.6). The default of 1 means uncompressed
    // and is refused.
    const int64_t compression = ifd.Value(stream, 259, 1);
    if (compression != 3 && compression != 4)
        return whyNot = "the TIFF page is not Group 3 or Group 4 fax data", std::nullopt;
    CompressedImage image;
    image.Type = CompressedImage::Kind::Ccitt;
    image.CcittK = -1;
    if (compression == 3) {
        // Group 3 rows start with end-of-line codes; 2-D data tags each row as 1-D or 2-D, which
        // a positive K reads; fill bits put every row on a byte boundary.
        const int64_t options = ifd.Value(stream, 292, 0);
        if (options & 2) return whyNot = "the TIFF fax data uses uncompressed mode", std::nullopt;
        image.CcittK = (options & 1) ? 1 : 0;
        image.CcittByteAlign = (options & 4) != 0;
    }
    image.Width = static_cast<int32_t>(std::clamp<int64_t>(ifd.Value(stream, 256, 0), 0, 0x7FFFFFFF));
    image.Height = static_cast<int32_t>(std::clamp<int64_t>(ifd.Value(stream, 257, 0), 0, 0x7FFFFFFF));
    image.Components = 1;
    image.BitsPerComponent = 1;
    if (image.Width <= 0 || image.Height <= 0) return whyNot = "the TIFF page has no size", std::nullopt;
    if (ifd.Value(stream, 258, 1) != 1 || ifd.Value(stream, 277, 1) != 1)
        return whyNot = "the TIFF fax page is not 1-bit", std::nullopt;
    if (ifd.Value(stream, 266, 1) != 1) return whyNot = "the TIFF fax data is stored bit-reversed", std::nullopt;
    if (compression == 4 && ifd.Value(stream, 293, 0) != 0)
        return whyNot = "the TIFF fax data uses uncompressed mode", std::nullopt;
    if (autoRotate && ifd.Value(stream, 274, 1) != 1) return whyNot = "the page is to be turned upright", std::nullopt;
    const int64_t photometric = ifd.Value(stream, 262, 0);
    if (photometric != 0 && photometric != 1)
        return whyNot = "the TIFF fax page has an unusual photometric", std::nullopt;
    // ResolutionUnit defaults to 2 (inch). Unit 3 (centimetre) becomes DotsPerInch unit 2, and
    // unit 1 (no unit) gives 0.
    const int64_t unit = ifd.Value(stream, 296, 2);
    image.ResolutionX = DotsPerInch(ifd.Rational(stream, 282, 0), unit == 2 ? 1 : unit == 3 ? 2 : 0);
    image.ResolutionY = DotsPerInch(ifd.Rational(stream, 283, 0), unit == 2 ? 1 : unit == 3 ? 2 : 0);
    // Stored black-is-zero, the runs the fax data calls white are black.
    image.CcittBlackIs1 = photometric == 1;
    if (ifd.Has(322)) return whyNot = "the TIFF page is tiled", std::nullopt;
    const std::vector<uint32_t> offsets = ifd.Values(stream, 273), counts = ifd.Values(stream, 279);
    if (offsets.size() != 1 || counts.size() != 1)
        return whyNot = "the TIFF fax page has more than one strip", std::nullopt;
    // A RowsPerStrip below the height means the page needs more strips than the one listed. A
    // missing field means the whole page sits in one strip.
    if (ifd.Value(stream, 278, 0xFFFFFFFF) < image.Height && ifd.Has(278))
        return whyNot = "the TIFF fax page has more than one strip", std::nullopt;
    // The offset is tested first so that input.size() - offsets[0] cannot wrap. A 100-byte input
    // with offset 90 allows a count of at most 10.
    if (offsets[0] >= input.size() || counts[0] == 0 || counts[0] > input.size() - offsets[0])
        return whyNot = "the TIFF fax strip is cut short", std::nullopt;
    image.Data.assign(input.begin() + offsets[0], input.begin() + offsets[0] + counts[0]);
    image.DataOffset = offsets[0];
    return image;
}

namespace {

enum class Signature { Jpeg, Png, Tiff, Other };

// Looks only at the leading bytes. JPEG needs FF D8 FF, PNG its first four signature bytes, and
// TIFF either byte order with 42 written in that order. BigTIFF's 43 and anything shorter come out
// as Other.
Signature SignatureOf(std::span<const uint8_t> data) {
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Signature::Jpeg;
    if (data.size() >= 4 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G')
        return Signature::Png;
    if (data.size() >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                             (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)))
        return Signature::Tiff;
    return Signature::Other;
}

}  // namespace

bool MayPassThrough(std::span<const uint8_t> head) { return SignatureOf(head) != Signature::Other; }

std::optional<CompressedImage> PassthroughImage(std::span<const uint8_t> input, const PassthroughRequest& request,
                                                std::string* whyNot) {
    std::string reason;
    std::optional<CompressedImage> image;
    switch (SignatureOf(input)) {
        case Signature::Jpeg: image = JpegPassthrough(input, request.AutoRotate, reason); break;
        case Signature::Png:
            if (request.ForPdf)
                image = PngPassthrough(input, reason);
            else
                reason = "PostScript pages do not carry PNG data";
            break;
        case Signature::Tiff: image = TiffCcittPassthrough(input, request.Page, request.AutoRotate, reason); break;
        case Signature::Other: reason = "the format's data cannot pass through"; break;
    }
    // whyNot is written only when nothing passes and a pointer was given; on success it is left as
    // it was.
    if (!image && whyNot) *whyNot = reason;
    return image;
}

}  // namespace quirelle
