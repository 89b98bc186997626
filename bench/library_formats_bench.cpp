// Decoding speed of the readers that go through libwebp, libheif, OpenJPEG and LibRaw, beside the
// libraries' own command-line decoders on the same files, in one run:
//   WebP (lossy and lossless) against dwebp, HEIC and AVIF against heif-convert, JPEG 2000 against
//   opj_decompress, a DNG against dcraw_emu -w.
// The files are made by the libraries' own encoders (cwebp, heif-enc, opj_compress) from one
// photo-like picture; the DNG is written here. Ours: the reader from memory into the buffer. The
// tools: the whole process, decoding and writing raw output (PPM, or Y4M for heif-convert, its
// rawest), so their figure also holds starting the process and writing the file; the cost of
// that alone is shown for one tool beside. Times are processor time (ours: this process's; the
// tools': the child's user + system time), best of N runs, so that other load does not count.
//   bench_library_formats [repetitions]     (default 5)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/codecs_page.h"
#include "bench/processtimes.h"
#include "image/iebitmap.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"
#include "readers/ieheif.h"
#include "readers/iejp2.h"
#include "readers/ieraw.h"
#include "readers/iewebp.h"

using namespace quirelle;
using namespace quirelle::bench;

namespace {

using Reader = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, bool, ProgressRecord&);

// Returns the least processor time over all repetitions. Each run gets a fresh stream, bitmap,
// parameters and progress record, so no decoded state carries over. If a run sets the cancel flag,
// its reason is stored in failure.
double BestOurs(Reader reader, const std::vector<uint8_t>& file, int repetitions, std::string& failure) {
    double best = 1e9;
    for (int i = 0; i < repetitions; ++i) {
        // The reader decodes from the in-memory bytes of the file, so disk reads are not timed.
        MemoryReadStream stream(file.data(), static_cast<int64_t>(file.size()));
        TIEBitmap bitmap;
        TIOParamsVals params;
        uint8_t cancel = 0;
        std::string reason;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        progress.FailureReason = &reason;
        // Only the reader call lies between the two ProcessCpu readings, so this process's CPU
        // time for that call alone is measured.
        const double cpu = ProcessCpu();
        reader(stream, bitmap, params, false, progress);
        best = std::min(best, ProcessCpu() - cpu);
        // A failed run still takes part in the minimum; the failure only shows up in the printed
        // line.
        if (cancel) failure = reason;
    }
    return best;
}

// Reads the file once, times our reader on its bytes and the tool on the file, then prints both
// with a ratio.
void Report(const char* what, Reader reader, const std::filesystem::path& file, const std::string& tool,
            double megapixels, int repetitions) {
    std::string failure;
    // The file is read before timing starts, so reading it from disk is never counted.
    const std::vector<uint8_t> bytes = ReadAll(file);
    const double ours = BestOurs(reader, bytes, repetitions, failure);
    // A result of 0 or less from BestCommand is taken as the tool failing, as the branch below
    // shows.
    const double theirs = BestCommand(tool, repetitions);
    std::printf("%s (%.1f Mpx, %zu bytes)%s%s\n", what, megapixels, bytes.size(),
                failure.empty() ? "" : "  FAILED: ", failure.c_str());
    std::printf("  ours                     %8.1f ms  %7.1f Mpx/s\n", ours * 1e3, megapixels / ours);
    // The tool is named by its command up to the first space; a ratio below 1 means our reader
    // took less processor time.
    if (theirs > 0)
        std::printf("  %-24s %8.1f ms  %7.1f Mpx/s   ours / theirs %.2f\n", tool.substr(0, tool.find(' ')).c_str(),
                    theirs * 1e3, megapixels / theirs, ours / theirs);
    else
        std::printf("  %s failed\n", tool.c_str());
}

// A Bayer-pattern DNG of 12-bit samples in 16-bit words, little-endian, uncompressed.
void WriteDng(const std::filesystem::path& path, const std::vector<uint8_t>& grey, uint32_t width, uint32_t height) {
    // The little-endian TIFF header gives the one IFD's offset as 8.
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // An IFD entry: tag, TIFF type, count, and its value as ready-made little-endian bytes.
    struct Field {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> value;  // little-endian bytes
    };
    auto shorts = [](std::initializer_list<uint32_t> v) {
        std::vector<uint8_t> b;
        for (uint32_t x : v) b.insert(b.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)});
        return b;
    };
    auto longs = [](std::initializer_list<uint32_t> v) {
        std::vector<uint8_t> b;
        for (uint32_t x : v)
            for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(x >> s));
        return b;
    };
    // Keeps the closing NUL, so "Quirelle" gives 9 bytes to match its count of 9.
    auto text = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t) + 1); };
    // Two bytes per sample: 4000 x 3000 gives 24,000,000 bytes.
    const uint32_t dataBytes = width * height * 2;
    // Counts are in units of the type: the entry of type 10 with count 9 takes 18 longs (72
    // bytes), two per value. The values 200 and 4095 bound the samples written below, which run
    // from 200 to 200 + 255 * 15 = 4025.
    std::vector<Field> fields = {{254, 4, 1, longs({0})},
                                 {256, 4, 1, longs({width})},
                                 {257, 4, 1, longs({height})},
                                 {258, 3, 1, shorts({16})},
                                 {259, 3, 1, shorts({1})},
                                 {262, 3, 1, shorts({32803})},
                                 {271, 2, 9, text("Quirelle")},
                                 {272, 2, 6, text("Bench")},
                                 {273, 4, 1, longs({0})},
                                 {274, 3, 1, shorts({1})},
                                 {277, 3, 1, shorts({1})},
                                 {278, 4, 1, longs({height})},
                                 {279, 4, 1, longs({dataBytes})},
                                 {284, 3, 1, shorts({1})},
                                 {33421, 3, 2, shorts({2, 2})},
                                 {33422, 1, 4, {0, 1, 1, 2}},
                                 {50706, 1, 4, {1, 4, 0, 0}},
                                 {50708, 2, 15, text("Quirelle Bench")},
                                 {50714, 4, 1, longs({200})},
                                 {50717, 4, 1, longs({4095})},
                                 {50721, 10, 9, longs({1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1})},
                                 {50728, 5, 3, longs({1, 2, 1, 1, 2, 3})},
                                 {50778, 3, 1, shorts({21})}};
    // An IFD is a 2-byte count, 12 bytes per entry and a 4-byte next offset: 23 entries give 2 +
    // 276 + 4 = 282 bytes.
    const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(fields.size()) + 4;
    // Values over 4 bytes follow the IFD, each padded to an even length (10 + 6 + 16 + 72 + 24 =
    // 128 bytes), so the pixels start at 8 + 282 + 128 = 418.
    uint32_t extra = 8 + ifdSize;
    std::vector<uint8_t> blobs;
    for (Field& f : fields)
        if (f.value.size() > 4) extra += static_cast<uint32_t>(f.value.size() + f.value.size() % 2);
    const uint32_t dataAt = extra;
    auto put16 = [&](uint32_t v) { out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
    auto put32 = [&](uint32_t v) {
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
    };
    put16(static_cast<uint32_t>(fields.size()));
    uint32_t blobAt = 8 + ifdSize;
    for (Field& f : fields) {
        // The strip offset can be filled in only now, once dataAt is known from the sizing pass.
        if (f.tag == 273) f.value = longs({dataAt});
        put16(f.tag);
        put16(f.type);
        put32(f.count);
        // Values of up to 4 bytes are stored inline, padded on the right with zeros to fill the
        // 4-byte field.
        if (f.value.size() <= 4) {
            std::vector<uint8_t> v = f.value;
            v.resize(4, 0);
            out.insert(out.end(), v.begin(), v.end());
        } else {
            // blobAt advances by the same padded sizes that the sizing pass summed into extra, so
            // these offsets agree with dataAt.
            put32(blobAt);
            blobs.insert(blobs.end(), f.value.begin(), f.value.end());
            if (f.value.size() % 2) blobs.push_back(0);
            blobAt += static_cast<uint32_t>(f.value.size() + f.value.size() % 2);
        }
    }
    // A next-IFD offset of 0 leaves a single IFD.
    put32(0);
    out.insert(out.end(), blobs.begin(), blobs.end());
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // grey rows are width + 64 wide. The x % 2 and y % 2 shifts of 17 and 31 columns make
            // neighbouring pattern positions read different spots; the farthest read is column
            // width - 1 + 48, which stays inside the row.
            const uint32_t v = 200 + grey[static_cast<size_t>(y) * (width + 64) + x + (x % 2) * 17 + (y % 2) * 31] * 15;
            out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    for (const char* tool :
         {"cwebp", "dwebp", "heif-enc", "heif-convert", "opj_compress", "opj_decompress", "dcraw_emu"})
        if (!Run(std::string("command -v ") + tool)) {
            std::printf("%s is not installed (webp, libheif-examples, libopenjp2-tools, libraw-bin)\n", tool);
            return 0;
        }
    // mkdtemp replaces the X's in place and creates the folder, returning null on failure.
    char pattern[] = "/tmp/quirelle-bench-formats-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    // Quotes a path in the scratch folder for the shell.
    auto q = [&](const char* name) { return "'" + (dir / name).string() + "'"; };

    // The picture: three differently shifted grey images as R, G, B; 4000 x 3000, and a
    // 2000 x 1500 one for AVIF, whose encoder is slow.
    const int32_t w = 4000, h = 3000;
    // The grey image is 64 columns wider than the picture, so the reads at x + 17 and x + 63 stay
    // inside each row: 3999 + 63 = 4062 < 4064.
    const std::vector<uint8_t> grey = bench::MakeGreyImage(w + 64, h);
    auto writePpm = [&](const char* name, int32_t width, int32_t height) {
        std::ofstream ppm(dir / name, std::ios::binary);
        ppm << "P6\n" << width << " " << height << "\n255\n";
        std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* g = grey.data() + static_cast<size_t>(y) * (w + 64);
            for (int32_t x = 0; x < width; ++x) {
                row[static_cast<size_t>(x) * 3] = g[x];
                row[static_cast<size_t>(x) * 3 + 1] = g[x + 17];
                row[static_cast<size_t>(x) * 3 + 2] = static_cast<uint8_t>(255 - g[x + 63]);
            }
            ppm.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
        }
    };
    writePpm("photo.ppm", w, h);
    // The small picture takes the top-left quarter of the same grey image, with the same row
    // stride.
    writePpm("small.ppm", w / 2, h / 2);
    WriteDng(dir / "photo.dng", grey, w, h);
    // && stops at the first encoder that fails, and the remaining files are not made.
    const bool made = Run("cwebp -q 85 " + q("photo.ppm") + " -o " + q("photo.webp")) &&
                      Run("cwebp -lossless " + q("photo.ppm") + " -o " + q("lossless.webp")) &&
                      Run("/usr/bin/convert " + q("photo.ppm") + " " + q("photo.png")) &&
                      Run("/usr/bin/convert " + q("small.ppm") + " " + q("small.png")) &&
                      Run("heif-enc -q 85 " + q("photo.png") + " -o " + q("photo.heic")) &&
                      Run("heif-enc -A -q 85 -p speed=8 " + q("small.png") + " -o " + q("small.avif")) &&
                      Run("opj_compress -i " + q("photo.ppm") + " -o " + q("photo.jp2"));
    if (!made) {
        std::printf("the libraries' encoders could not make the test files\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    // 12.0 megapixels; AVIF is reported with mpx / 4 = 3.0, since its picture is half as wide and
    // half as high.
    const double mpx = w * static_cast<double>(h) / 1e6;
    std::printf("processor time, best of %d runs each\n", repetitions);
    Report("WebP lossy 4000 x 3000", ReadWebp, dir / "photo.webp",
           "dwebp -ppm " + q("photo.webp") + " -o " + q("out.ppm"), mpx, repetitions);
    Report("WebP lossless 4000 x 3000", ReadWebp, dir / "lossless.webp",
           "dwebp -ppm " + q("lossless.webp") + " -o " + q("out.ppm"), mpx, repetitions);
    Report("HEIC 4000 x 3000", ReadHeif, dir / "photo.heic", "heif-convert " + q("photo.heic") + " " + q("out.y4m"),
           mpx, repetitions);
    Report("AVIF 2000 x 1500", ReadHeif, dir / "small.avif", "heif-convert " + q("small.avif") + " " + q("out.y4m"),
           mpx / 4, repetitions);
    Report("JPEG 2000 4000 x 3000", ReadJpeg2000, dir / "photo.jp2",
           "opj_decompress -i " + q("photo.jp2") + " -o " + q("out.ppm"), mpx, repetitions);
    Report("DNG 4000 x 3000", ReadCameraRaw, dir / "photo.dng",
           "dcraw_emu -w -Z " + q("out.ppm") + " " + q("photo.dng"), mpx, repetitions);
    // dwebp runs once to produce out.ppm, and only then is cp timed; if dwebp fails, floor is -1
    // and no line is printed. 4000 x 3000 x 3 bytes gives the 36 MB PPM.
    const double floor = BestCommand("dwebp -ppm " + q("photo.webp") + " -o " + q("out.ppm"), 1) > 0
                             ? BestCommand("cp " + q("out.ppm") + " " + q("copy.ppm"), repetitions)
                             : -1;
    if (floor > 0) std::printf("(cp of a 36 MB PPM, the cost of writing such an output: %.1f ms)\n", floor * 1e3);
    std::filesystem::remove_all(dir);
    return 0;
}
