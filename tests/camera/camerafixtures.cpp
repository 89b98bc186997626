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

namespace {
void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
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
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Chunk(out, "IHDR", ihdr);
    std::vector<uint8_t> raw;
    for (int32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (int32_t x = 0; x < width; ++x) raw.insert(raw.end(), {uint8_t(x * 16), uint8_t(y * 16), 200});
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    Chunk(out, "IDAT", packed);
    Chunk(out, "IEND", {});
    return out;
}

std::vector<uint8_t> MakePpm(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    for (int32_t i = 0; i < width * height; ++i) out.insert(out.end(), {r, g, b});
    return out;
}

EnvSetting::EnvSetting(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
}

EnvSetting::~EnvSetting() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace quirelle::test
