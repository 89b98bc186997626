// Reference pixels from Pillow for the BMP, PNG and icon tests: decoding a batch of files in one
// Python run, and comparing a decoded buffer (with its transparency mask or alpha plane) with
// them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image/ieutils.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle::test {

struct RgbaImage {
    int32_t width = 0, height = 0;
    std::string mode;  // Pillow's mode of the decoded image
    std::vector<uint8_t> rgba;
    // Whether any pixel is less than opaque (modes without an alpha channel may still carry a
    // transparent colour).
    bool HasAlpha() const {
        for (size_t i = 3; i < rgba.size(); i += 4)
            if (rgba[i] != 255) return true;
        return false;
    }
    const uint8_t* At(int32_t x, int32_t y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

// Decodes the files with Pillow (/usr/bin/python3) in one run; an entry is empty when Pillow
// cannot read the file. Empty altogether when Pillow is missing.
inline std::vector<std::optional<RgbaImage>> PillowDecode(const std::vector<std::filesystem::path>& files) {
    std::vector<std::optional<RgbaImage>> out(files.size());
    if (files.empty()) return out;
    ScratchDir scratch;
    std::string command = "/usr/bin/python3 " + ShellQuote((SourceDir() / "tests/support/pillow_reference.py").string()) +
                          " " + ShellQuote(scratch.Path().string());
    for (const auto& f : files) command += " " + ShellQuote(f.string());
    if (RunCommand(command) != 0) return {};
    for (size_t i = 0; i < files.size(); ++i) {
        const auto path = scratch / (std::to_string(i) + ".ref");
        if (!std::filesystem::exists(path)) continue;
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        const auto newline = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
        if (newline == bytes.end()) continue;
        std::istringstream head(std::string(bytes.begin(), newline));
        RgbaImage image;
        int frames = 0;
        head >> image.width >> image.height >> image.mode >> frames;
        image.rgba.assign(newline + 1, bytes.end());
        if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) continue;
        out[i] = std::move(image);
    }
    return out;
}

// Decodes a file with ImageMagick (its colour only: the result counts as opaque); empty when
// ImageMagick is missing or cannot read it.
inline std::optional<RgbaImage> MagickDecode(const std::filesystem::path& file) {
    if (!std::filesystem::exists("/usr/bin/convert")) return std::nullopt;
    ScratchDir scratch;
    std::string size;
    if (RunCommand("/usr/bin/identify -format '%w %h' " + ShellQuote(file.string() + "[0]"), &size) != 0)
        return std::nullopt;
    RgbaImage image;
    std::istringstream(size) >> image.width >> image.height;
    const auto out = scratch / "magick.rgba";
    if (RunCommand("/usr/bin/convert " + ShellQuote(file.string() + "[0]") + " -depth 8 " +
                   ShellQuote("rgba:" + out.string())) != 0)
        return std::nullopt;
    image.mode = "RGB";
    image.rgba = ReadFileBytes(out);
    if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) return std::nullopt;
    return image;
}

// 16-bit gray PNGs as their high bytes (Pillow's RGBA conversion clips them instead), with the
// transparent gray level, if any, as alpha 0. Empty when Pillow cannot read the file.
inline std::optional<RgbaImage> PillowGray16HighBytes(const std::filesystem::path& file) {
    ScratchDir scratch;
    const auto out = scratch / "gray16.ref";
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.load()\n"
        "t = im.info.get('transparency')\nw, h = im.size\nout = bytearray()\n"
        "for v in im.getdata():\n    g = (v >> 8) & 255\n    out += bytes((g, g, g, 0 if v == t else 255))\n"
        "open(sys.argv[2], 'wb').write(b'%d %d %s 1\\n' % (w, h, im.mode.encode()) + bytes(out))\n";
    const auto scriptPath = scratch / "gray16.py";
    WriteFileBytes(scriptPath, std::vector<uint8_t>(script.begin(), script.end()));
    if (RunCommand("/usr/bin/python3 " + ShellQuote(scriptPath.string()) + " " + ShellQuote(file.string()) + " " +
                   ShellQuote(out.string())) != 0)
        return std::nullopt;
    const std::vector<uint8_t> bytes = ReadFileBytes(out);
    const auto newline = std::find(bytes.begin(), bytes.end(), uint8_t{'\n'});
    if (newline == bytes.end()) return std::nullopt;
    RgbaImage image;
    std::istringstream(std::string(bytes.begin(), newline)) >> image.width >> image.height >> image.mode;
    image.rgba.assign(newline + 1, bytes.end());
    if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) return std::nullopt;
    return image;
}

// The alpha of pixel (x, y): the mask's value (ie8g, or ie1g with 1 = opaque), the buffer's
// alpha plane, or 255.
inline uint8_t AlphaOf(TIEBitmap& bitmap, TIEBitmap* mask, int32_t x, int32_t y) {
    if (mask && !mask->IsEmpty()) {
        if (mask->Format() == ie1g) return mask->GetPixel1(x, y) ? 255 : 0;
        return mask->RowAddress(y)[x];
    }
    if (bitmap.HasAlphaPlane()) return bitmap.AlphaPlane()->RowAddress(y)[x];
    return 255;
}

// Maps a reference channel value (red 0, green 1, blue 2) to the value the reader must give.
using ChannelExpectation = std::function<uint8_t(int channel, uint8_t reference)>;

// Compares the buffer with the reference: the colour of every pixel the reference does not show
// as fully transparent, and, when the reference has alpha, the alpha values. Empty when they
// match, else the first difference.
// With zeroAlphaIsOpaque, a reference whose alpha is 0 everywhere counts as opaque (bitmaps whose
// alpha bytes are all 0 do not use them).
inline std::string CompareWithReference(TIEBitmap& bitmap, TIEBitmap* mask, const RgbaImage& ref,
                                        const ChannelExpectation& expect = nullptr, bool zeroAlphaIsOpaque = false) {
    if (bitmap.Width() != ref.width || bitmap.Height() != ref.height)
        return "size " + std::to_string(bitmap.Width()) + "x" + std::to_string(bitmap.Height()) + ", reference " +
               std::to_string(ref.width) + "x" + std::to_string(ref.height);
    bool useAlpha = ref.HasAlpha();
    if (useAlpha && zeroAlphaIsOpaque) {
        bool allZero = true;
        for (size_t i = 3; i < ref.rgba.size() && allZero; i += 4) allZero = ref.rgba[i] == 0;
        useAlpha = !allZero;
    }
    for (int32_t y = 0; y < ref.height; ++y)
        for (int32_t x = 0; x < ref.width; ++x) {
            const uint8_t* r = ref.At(x, y);
            const uint8_t alpha = AlphaOf(bitmap, mask, x, y);
            char where[64];
            std::snprintf(where, sizeof where, "pixel %d,%d: ", x, y);
            if (useAlpha && alpha != r[3])
                return where + std::string("alpha ") + std::to_string(alpha) + ", reference " + std::to_string(r[3]);
            if (useAlpha && r[3] == 0) continue;
            // A reference without transparency shows the colour of pixels the reader made fully
            // transparent (Pillow ignores a cursor's AND mask): those are not compared.
            if (!useAlpha && alpha == 0) continue;
            const BgrColor c = bitmap.PixelAsBgr(x, y);
            const uint8_t got[3] = {c.r, c.g, c.b};
            for (int ch = 0; ch < 3; ++ch) {
                const uint8_t want = expect ? expect(ch, r[ch]) : r[ch];
                if (got[ch] != want)
                    return where + std::string("rgb ") + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                           std::to_string(c.b) + ", reference " + std::to_string(r[0]) + "," + std::to_string(r[1]) +
                           "," + std::to_string(r[2]);
            }
        }
    return {};
}

// The ref= renderings named in an index row's notes (paths relative to the testdata folder).
inline std::vector<std::string> NotedReferences(const std::string& notes) {
    std::vector<std::string> out;
    const auto at = notes.find("ref=");
    if (at == std::string::npos || (at > 0 && notes[at - 1] != ' ' && notes[at - 1] != ';')) return out;
    const auto end = notes.find(';', at);
    std::string list = notes.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace quirelle::test
