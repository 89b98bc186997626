/*
 * Builds small picture files in memory for the camera tests. MakeJpeg encodes a one-colour bitmap
 * with the library's own JPEG writer. MakeJpegWithThumbnail calls MakeJpeg twice and splices the
 * second result into the first as an Exif APP1 segment. MakePng assembles a gradient PNG chunk by
 * chunk with zlib, and MakePpm writes a binary PPM by hand. EnvSetting changes one environment
 * variable and, when destroyed, restores its earlier value or its absence.
 */
#include "tests/camera/camerafixtures.h"

#include <zlib.h>

#include <cstdlib>
#include <string>

#include "codecs/jpegfilt.h"
#include "image/iebitmap.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle::test {

std::vector<uint8_t> MakeJpeg(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
    TIEBitmap bitmap;
    bitmap.Allocate(width, height, ie24RGB);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = bitmap.RowAddress(y);
        for (int32_t x = 0; x < width; ++x) {
            // Each pixel takes three bytes, written blue first and red last.
            row[x * 3] = b;
            row[x * 3 + 1] = g;
            row[x * 3 + 2] = r;
        }
    }
    TIOParamsVals params;
    params.JpegQualityLevel = 95;
    ProgressRecord progress;
    TMemoryStream out;
    SaveJpegToStream(out, bitmap, params, progress);
    return out.Bytes();
}

std::vector<uint8_t> MakeJpegWithThumbnail(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b,
                                           int32_t thumbWidth, int32_t thumbHeight, uint8_t tr, uint8_t tg,
                                           uint8_t tb) {
    const std::vector<uint8_t> main = MakeJpeg(width, height, r, g, b);
    const std::vector<uint8_t> thumb = MakeJpeg(thumbWidth, thumbHeight, tr, tg, tb);
    // A little-endian TIFF structure: IFD0 with no entries, then IFD1 naming the thumbnail
    // (Compression 6, JPEGInterchangeFormat and its length), then the thumbnail's bytes.
    std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto le16 = [&](uint32_t v) { tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    const auto le32 = [&](uint32_t v) {
        tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    // Offsets count from the TIFF header's first byte, as Exif offsets do: ifd1 = 8 (header) + 2
    // (IFD0's entry count) + 4 (its next-IFD link) = 14, and thumbAt = 14 + 2 + 3 * 12 + 4 = 56.
    const uint32_t ifd1 = 8 + 2 + 4, thumbAt = ifd1 + 2 + 3 * 12 + 4;
    // IFD0 holds no entries, and its next-IFD link points at IFD1.
    le16(0);
    le32(ifd1);
    le16(3);
    // Each row is tag, field type (3 = SHORT, 4 = LONG) and value, and each entry is written with
    // a count of 1.
    const uint32_t entries[3][3] = {{0x0103, 3, 6}, {0x0201, 4, thumbAt}, {0x0202, 4, uint32_t(thumb.size())}};
    for (const auto& e : entries) {
        le16(e[0]);
        le16(e[1]);
        le32(1);
        le32(e[2]);
    }
    // A next-IFD link of 0 ends the chain, so tiff is now exactly 56 bytes and the thumbnail lands
    // at thumbAt.
    le32(0);
    tiff.insert(tiff.end(), thumb.begin(), thumb.end());
    std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // A JPEG segment length counts its own two bytes and the payload, but not the FF E1 marker.
    const size_t length = app1.size() + 2;
    // main[0] and main[1] are the start-of-image marker, so APP1 goes right after it and the rest
    // of main follows unchanged.
    std::vector<uint8_t> out = {main[0], main[1], 0xff, 0xe1, uint8_t(length >> 8), uint8_t(length)};
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), main.begin() + 2, main.end());
    return out;
}

namespace {
void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// The length field counts only the data, while the CRC covers the four type bytes plus the data.
void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    PutBe32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    PutBe32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}
}  // namespace

std::vector<uint8_t> MakePng(int32_t width, int32_t height) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    PutBe32(ihdr, static_cast<uint32_t>(width));
    PutBe32(ihdr, static_cast<uint32_t>(height));
    // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods all 0.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Chunk(out, "IHDR", ihdr);
    std::vector<uint8_t> raw;
    for (int32_t y = 0; y < height; ++y) {
        // Each scanline starts with filter byte 0, so the samples follow unfiltered.
        raw.push_back(0);
        // The uint8_t casts wrap: x = 17 gives 272, stored as 16.
        for (int32_t x = 0; x < width; ++x) raw.insert(raw.end(), {uint8_t(x * 16), uint8_t(y * 16), 200});
    }
    // compressBound gives the worst-case size, and compress then lowers size to the bytes it
    // actually wrote, which the resize keeps.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    Chunk(out, "IDAT", packed);
    Chunk(out, "IEND", {});
    return out;
}

std::vector<uint8_t> MakePpm(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
    // Maxval 255 means one byte per sample, and the samples follow the header's last newline
    // directly.
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    for (int32_t i = 0; i < width * height; ++i) out.insert(out.end(), {r, g, b});
    return out;
}

EnvSetting::EnvSetting(const char* name, const std::string& value) : name_(name) {
    // The value from getenv is copied into old_ before setenv, which may replace the string it
    // points to.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
}

// If the variable was unset before, it is removed rather than set to an empty value.
EnvSetting::~EnvSetting() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace quirelle::test
