/*
 * Assembles the bytes SANE delivers for one sheet into a Frame, then turns that Frame into what
 * TWAIN transfers. FrameBuilder is driven in order: BeginFrame with each frame's parameters, Add
 * with its bytes, and EndFrame to learn whether the sheet is complete. Take then hands over the
 * pixels and resets the builder for the next sheet. Single gray or RGB frames are appended as they
 * arrive, while red, green and blue passes are written into one preallocated buffer, each at its
 * own offset within a pixel. CleanFrame can reshape a taken Frame through CleanRows, and
 * PackedDibInto and TwainRows read it to give a bottom-up DIB or top-down strips, with polarity
 * set for the pixel flavour.
 */
#include "twaindsm/frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quirelle::twaindsm {

namespace {

// Gray and RGB carry the whole image in one frame; the other formats are single channels of a
// three-pass scan.
bool SinglePass(SANE_Frame f) { return f == SANE_FRAME_GRAY || f == SANE_FRAME_RGB; }

// Offset of a pass's sample within an interleaved pixel: red 0, green 1, anything else 2.
int Channel(SANE_Frame f) { return f == SANE_FRAME_RED ? 0 : f == SANE_FRAME_GREEN ? 1 : 2; }

}  // namespace

// The first call (passes_ == 0) records the sheet's shape, and later calls are accepted only as
// further three-pass channels with the first pass's row bytes, line count and depth.
bool FrameBuilder::BeginFrame(const SANE_Parameters& p) {
    if (p.bytes_per_line <= 0 || p.pixels_per_line <= 0 || (p.depth != 1 && p.depth != 8 && p.depth != 16))
        return false;
    // Counts the bytes of this frame only; in three-pass mode it is also the index of the next
    // pixel within the plane.
    received_ = 0;
    if (passes_ == 0) {
        first_ = p;
        threePass_ = !SinglePass(p.format);
        if (threePass_ && (p.format != SANE_FRAME_RED && p.format != SANE_FRAME_GREEN && p.format != SANE_FRAME_BLUE))
            return false;
        // Three passes are interleaved into one RGB image: their length must be known and the
        // samples 8 bits.
        if (threePass_ && (p.depth != 8 || p.lines <= 0)) return false;
        data_.clear();
        // Room for all three passes up front, so that each pass can drop its samples straight into
        // place; for example, 300 bytes per line and 100 lines give 90,000 zeroed bytes.
        if (threePass_) data_.assign(static_cast<size_t>(p.bytes_per_line) * 3 * static_cast<size_t>(p.lines), 0);
    } else {
        if (!threePass_ || SinglePass(p.format) || p.bytes_per_line != first_.bytes_per_line ||
            p.lines != first_.lines || p.depth != first_.depth)
            return false;
    }
    current_ = p;
    ++passes_;
    // The sheet ends when the backend flags its last frame, or after a third pass even if none was
    // flagged.
    lastFrame_ = p.last_frame != 0 || (threePass_ && passes_ >= 3);
    return true;
}

size_t FrameBuilder::Expected() const {
    // A nonpositive line count means the length is unknown; for example, 300 bytes per line and
    // 100 lines expect 30,000 bytes.
    return current_.lines > 0 ? static_cast<size_t>(current_.bytes_per_line) * static_cast<size_t>(current_.lines) : 0;
}

void FrameBuilder::Add(const uint8_t* data, size_t size) {
    if (!threePass_) {
        // A backend that sends more than it announced: the rest is not part of the image.
        const size_t expected = Expected();
        // Keeps only the bytes still owed: with 30,000 expected and 29,000 received, a 4,096-byte
        // read keeps 1,000, and once received_ reaches expected the inner min makes the remainder
        // 0 instead of wrapping.
        if (expected) size = std::min(size, expected - std::min(expected, received_));
        data_.insert(data_.end(), data, data + size);
        received_ += size;
        return;
    }
    const size_t plane = Expected();
    const size_t channel = static_cast<size_t>(Channel(current_.format));
    // Byte i of a pass is the sample of pixel received_, so it lands at received_ * 3 + channel;
    // for example, the green pass's byte 4 goes to index 13. Bytes past the plane are dropped.
    for (size_t i = 0; i < size && received_ < plane; ++i, ++received_) data_[received_ * 3 + channel] = data[i];
}

// Only reports whether the sheet is complete; the gathered state stays for Take.
bool FrameBuilder::EndFrame() { return lastFrame_; }

Frame FrameBuilder::Take(double xResolution, double yResolution) {
    Frame f;
    f.depth = first_.depth;
    f.width = first_.pixels_per_line;
    f.format = threePass_ || first_.format == SANE_FRAME_RGB ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    f.bytesPerRow = first_.bytes_per_line * (threePass_ ? 3 : 1);
    f.xResolution = xResolution;
    f.yResolution = yResolution;
    const size_t row = static_cast<size_t>(f.bytesPerRow);
    // A sheet of unknown length whose last row came short is padded to a whole row in SANE's
    // white: 0 for 1-bit, where 1 is black, and 0xff otherwise. For example, 2,500 bytes at 1,000
    // per row gain 500 and make 3 rows.
    if (!threePass_ && data_.size() % row != 0)
        data_.resize(data_.size() + row - data_.size() % row, f.depth == 1 ? 0x00 : 0xff);
    f.rows = static_cast<int>(data_.size() / row);
    f.data = std::move(data_);
    *this = FrameBuilder();
    return f;
}

namespace {

// DIB geometry of a frame: bits per pixel, row bytes rounded up to 32 bits, palette entries, and
// header bytes including the palette.
struct DibShape {
    int bits;
    size_t stride, colours, header;
};

DibShape ShapeOf(const Frame& frame) {
    DibShape d;
    d.bits = frame.depth == 1 ? 1 : frame.Rgb() ? 24 : 8;
    // For example, 1-bit at width 1000 gives (1000 + 31) / 32 * 4 = 128 bytes, and 24-bit at width
    // 10 gives 32 bytes for 30 of pixels.
    d.stride = ((static_cast<size_t>(frame.width) * static_cast<size_t>(d.bits) + 31) / 32) * 4;
    d.colours = d.bits == 1 ? 2 : d.bits == 8 ? 256 : 0;
    // This is 48 bytes for 1-bit, 1,064 for 8-bit gray and 40 for RGB.
    d.header = 40 + d.colours * 4;
    return d;
}

}  // namespace

// True keeps the sheet. Frames it cannot read (1-bit RGB, another depth, empty geometry or data
// shorter than rows times bytesPerRow) are kept unchanged rather than dropped.
bool CleanFrame(Frame& f, CleanOptions options) {
    if (!options.Deskew && !options.Crop && !options.SkipBlank) return true;
    SheetSamples samples = SheetSamples::Gray8;
    switch (f.depth) {
        case 1:
            if (f.Rgb()) return true;
            samples = SheetSamples::Bilevel;
            break;
        case 8: samples = f.Rgb() ? SheetSamples::Rgb24 : SheetSamples::Gray8; break;
        // SANE's 16-bit samples are in the machine's byte order.
        case 16: samples = f.Rgb() ? SheetSamples::Rgb48 : SheetSamples::Gray16; break;
        default: return true;
    }
    if (f.rows <= 0 || f.width <= 0 || f.bytesPerRow <= 0 ||
        f.data.size() < static_cast<size_t>(f.rows) * static_cast<size_t>(f.bytesPerRow))
        return true;
    SheetRows rows = SheetRows::Strided(f.data.data(), f.bytesPerRow, f.width, f.rows, samples);
    rows.WhiteIsOne = false;  // SANE's lineart: 1 is black
    // options is a copy, so the frame's x resolution replaces the caller's Dpi only for this call.
    options.Dpi = f.xResolution;
    CleanedSheet cleaned = CleanRows(rows, options);
    if (cleaned.Report.Blank) return false;
    // Only width, height, row bytes and pixels are replaced, while depth, format and resolutions
    // stay as they were.
    if (cleaned.Changed) {
        f.width = cleaned.Width;
        f.rows = cleaned.Height;
        f.bytesPerRow = static_cast<int>(cleaned.RowBytes);
        f.data = std::move(cleaned.Pixels);
    }
    return true;
}

size_t PackedDibSize(const Frame& frame) {
    const DibShape d = ShapeOf(frame);
    // For example, 8-bit gray at 1000 by 1400 gives 1,064 + 1,000 * 1,400 = 1,401,064 bytes.
    return d.header + d.stride * static_cast<size_t>(frame.rows);
}

std::vector<uint8_t> PackedDib(const Frame& frame, bool vanilla) {
    std::vector<uint8_t> dib(PackedDibSize(frame));
    PackedDibInto(frame, vanilla, dib.data());
    return dib;
}

// dib must hold PackedDibSize(frame) bytes, and header fields are copied in the machine's byte
// order.
void PackedDibInto(const Frame& frame, bool vanilla, uint8_t* dib) {
    const int width = frame.width, height = frame.rows, depth = frame.depth;
    const bool rgb = frame.Rgb();
    const DibShape shape = ShapeOf(frame);
    const int bits = shape.bits;
    const size_t stride = shape.stride, colours = shape.colours, header = shape.header;
    std::memset(dib, 0, header);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(dib + at, &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(dib + at, &v, 2); };
    put32(0, 40);
    put32(4, static_cast<uint32_t>(width));
    put32(8, static_cast<uint32_t>(height));
    put16(12, 1);
    put16(14, static_cast<uint16_t>(bits));
    put32(16, 0);
    put32(20, static_cast<uint32_t>(stride * static_cast<size_t>(height)));
    // Dots per inch become pixels per metre: 300 / 0.0254 = 11,811.02, rounded to 11,811.
    put32(24, static_cast<uint32_t>(std::lround(frame.xResolution / 0.0254)));
    put32(28, static_cast<uint32_t>(std::lround(frame.yResolution / 0.0254)));
    put32(32, static_cast<uint32_t>(colours));
    put32(36, 0);
    for (size_t i = 0; i < colours; ++i) {
        // For 1 bit, entry 0 is black and entry 1 is white; for 8 bits, entry i is gray level i.
        // The fourth byte of each entry stays zero from the memset.
        const uint8_t v = bits == 1 ? static_cast<uint8_t>(i * 255) : static_cast<uint8_t>(i);
        dib[40 + i * 4] = dib[41 + i * 4] = dib[42 + i * 4] = v;
    }
    // Vanilla inverts only 8- and 16-bit gray; 1-bit has its own inversion, and RGB is never
    // inverted.
    const bool invertGray = !rgb && depth != 1 && vanilla;
    const size_t row = static_cast<size_t>(frame.bytesPerRow);
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = frame.data.data() + static_cast<size_t>(y) * row;
        // Source row y is stored at DIB row height - 1 - y, so the top row comes last.
        uint8_t* dst = dib + header + static_cast<size_t>(height - 1 - y) * stride;
        // The padding at the row's end is zero.
        std::memset(dst + (stride - 4), 0, 4);
        if (depth == 1) {
            // SANE's 1 = black becomes the table's index 0 (black).
            const size_t bytes = std::min(row, (static_cast<size_t>(width) + 7) / 8);
            for (size_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
        } else if (rgb && depth == 8) {
            // RGB to BGR, a pixel at a time in a loop the compiler can widen.
            for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
                dst[x * 3] = src[x * 3 + 2];
                dst[x * 3 + 1] = src[x * 3 + 1];
                dst[x * 3 + 2] = src[x * 3];
            }
        } else if (rgb) {
            // 16-bit samples in the machine's order: each keeps its high byte.
            for (size_t x = 0; x < static_cast<size_t>(width); ++x)
                for (size_t c = 0; c < 3; ++c) {
                    uint16_t w;
                    std::memcpy(&w, src + (x * 3 + c) * 2, 2);
                    // Channel c goes to position 2 - c, giving BGR, and keeps the high byte, so
                    // 0x1234 becomes 0x12.
                    dst[x * 3 + 2 - c] = static_cast<uint8_t>(w >> 8);
                }
        } else if (depth == 8) {
            if (invertGray) {
                for (size_t x = 0; x < static_cast<size_t>(width); ++x) dst[x] = static_cast<uint8_t>(~src[x]);
            } else {
                std::memcpy(dst, src, static_cast<size_t>(width));
            }
        } else {
            // 16-bit gray keeps its high byte and is inverted for vanilla like 8-bit.
            for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
                uint16_t w;
                std::memcpy(&w, src + x * 2, 2);
                const auto v = static_cast<uint8_t>(w >> 8);
                dst[x] = invertGray ? static_cast<uint8_t>(~v) : v;
            }
        }
    }
}

// first and count are clamped to the sheet, so 100 rows with first 90 and count 20 copy 10. out
// must hold bytesPerRow times the clamped count.
void TwainRows(const Frame& frame, int first, int count, bool vanilla, uint8_t* out) {
    const size_t row = static_cast<size_t>(frame.bytesPerRow);
    first = std::clamp(first, 0, frame.rows);
    count = std::clamp(count, 0, frame.rows - first);
    const size_t bytes = row * static_cast<size_t>(count);
    std::memcpy(out, frame.data.data() + row * static_cast<size_t>(first), bytes);
    if (frame.Rgb()) return;
    // 1-bit rows are inverted for chocolate and gray rows for vanilla; RGB rows are copied as they
    // are.
    const bool invert = frame.depth == 1 ? !vanilla : vanilla;
    if (invert)
        for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(~out[i]);
}

}  // namespace quirelle::twaindsm
