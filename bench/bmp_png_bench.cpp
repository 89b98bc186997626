// Decoding large BMP and PNG files: our readers beside libpng's own row reading (the same
// transformations, into one reused row) and Pillow (decode only, timed inside Python), in one run.
// Mpx/s (of wall time) is the figure to compare.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "readers/iebmp.h"
#include "readers/iepng.h"

namespace {

using namespace quirelle;

// An A4 page at 300 dpi.
constexpr int32_t kWidth = 2480, kHeight = 3508;
// 2480 x 3508 is 8,699,840 pixels, so kMegapixels is about 8.70; every Mpx/s figure below is built
// from it and the number of decodes.
constexpr double kMegapixels = kWidth * double{kHeight} / 1e6;

// A photograph-like picture: smooth gradients with a little noise, so that PNG compresses it as
// it would a scan.
uint8_t Sample(std::mt19937& random, int32_t x, int32_t y, int channel) {
    // Each channel mixes x and y with its own weights, so the three channels differ; random() % 9
    // adds 0 to 8 of noise, and & 255 wraps the sum into a byte, giving repeating gradient bands.
    const int v = (x * (channel + 1) / 11 + y * (3 - channel) / 13 + static_cast<int>(random() % 9)) & 255;
    return static_cast<uint8_t>(v);
}

// Builds an uncompressed BMP in memory: a 14-byte file header, a 40-byte info header, a 256-entry
// palette when bits is 8, then kHeight rows; only 8 and 24 bits are used.
std::string MakeBmp(int bits) {
    std::mt19937 random(1);
    // Rows pad to a multiple of 4 bytes: for 24 bits (2480 * 24 + 31) / 32 * 4 = 7440, exactly
    // 2480 * 3, and for 8 bits 2480, so neither file carries padding.
    const int32_t stride = (kWidth * bits + 31) / 32 * 4;
    // 256 palette entries of 4 bytes each.
    const uint32_t table = bits == 8 ? 1024 : 0;
    // The string starts zero-filled, so every header field not written below (compression, image
    // size, colours used) stays 0.
    std::string file(14 + 40 + table + size_t{static_cast<uint32_t>(stride)} * kHeight, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(v >> (8 * i));
    };
    file[0] = 'B', file[1] = 'M';
    // Total file size; for 24 bits 54 + 7440 * 3508 = 26,099,574 bytes.
    put32(2, static_cast<uint32_t>(file.size()));
    // Offset of the pixel data, just after the headers and the palette.
    put32(10, 54 + table);
    put32(14, 40);
    put32(18, kWidth);
    // A positive height marks the rows as stored bottom-up; the data is noise-like either way.
    put32(22, kHeight);
    // One colour plane; the 16-bit field's high byte stays zero.
    file[26] = 1;
    file[28] = static_cast<char>(bits);
    // Offsets 38 and 42 hold the horizontal and vertical resolution in pixels per metre; 11811 is
    // 300 / 0.0254 rounded, matching the 300 dpi page.
    put32(38, 11811);
    put32(42, 11811);
    // Entry i holds i in blue, green and red with a zero fourth byte, a grey ramp from 0 to 255.
    for (uint32_t i = 0; i < table / 4; ++i) put32(54 + 4 * i, i * 0x010101u);
    for (int32_t y = 0; y < kHeight; ++y) {
        char* row = file.data() + 54 + table + size_t{static_cast<uint32_t>(stride)} * y;
        for (int32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < bits / 8; ++c) row[x * (bits / 8) + c] = static_cast<char>(Sample(random, x, y, c));
    }
    return file;
}

// Encodes the same kind of picture as an 8-bit RGB PNG into a string, one reused row at a time;
// the fixed seed makes the file identical on every run.
std::string MakePng() {
    std::mt19937 random(1);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            // Appends libpng's output to the string given as the io pointer; a string needs no
            // flush callback, hence the nullptr.
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t{kWidth} * 3);
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + size_t(c)] = Sample(random, x, y, c);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

const std::string& BmpFile(int bits) {
    // Both BMPs are made together on the first call and kept for the process; any bits other than
    // 24 returns the 8-bit file.
    static const std::string b24 = MakeBmp(24), b8 = MakeBmp(8);
    return bits == 24 ? b24 : b8;
}
const std::string& PngFile() {
    static const std::string file = MakePng();
    return file;
}

void SetRate(benchmark::State& state) {
    // The counter holds all megapixels decoded, and kIsRate has the framework divide it by the
    // elapsed time.
    state.counters["Mpx/s"] = benchmark::Counter(kMegapixels * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

template <typename Reader>
void RunReader(benchmark::State& state, const std::string& file, Reader read) {
    // Stream, bitmap, parameters and progress are made afresh each iteration, so every decode
    // starts from an empty bitmap and pays its own allocation.
    for (auto _ : state) {
        MemoryReadStream stream(file.data(), static_cast<int64_t>(file.size()));
        TIEBitmap bitmap;
        TIOParamsVals params;
        uint8_t cancel = 0;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        read(stream, bitmap, params, progress);
        // Checking the cancel flag after the call marks the run as failed instead of reporting a
        // partial decode.
        if (cancel) state.SkipWithError("the reader cancelled");
        // Touching row 0 keeps the decoded bitmap from being optimized away.
        benchmark::DoNotOptimize(bitmap.RowAddress(0));
    }
    SetRate(state);
}

// pal8 expands the indices to blue-green-red; pal8native keeps them (ie8p), as Pillow does.
void OurBmp(benchmark::State& state, int bits, bool native) {
    RunReader(state, BmpFile(bits), [native](TStream& s, TIEBitmap& b, TIOParamsVals& p, ProgressRecord& r) {
        ReaderExtra extra;
        // The reader is given the stream's whole length as its data size.
        extra.DataSize = s.Size();
        p.NativePixelFormat = native;
        ReadBmpStream(s, b, p, false, r, extra);
    });
}
// Real time is the measure, so these rates compare with the wall-time figures of the other
// decoders.
BENCHMARK_CAPTURE(OurBmp, rgb24, 24, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OurBmp, pal8, 8, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OurBmp, pal8native, 8, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void OurPng(benchmark::State& state) {
    RunReader(state, PngFile(), [](TStream& s, TIEBitmap& b, TIOParamsVals& p, ProgressRecord& r) {
        ReadPng(s, b, p, false, r);
    });
}
BENCHMARK(OurPng)->Unit(benchmark::kMillisecond)->UseRealTime();

// libpng reading the same file from memory with the same transformation (BGR order), row by row
// into one row buffer: the least a libpng-based reader can do.
struct MemorySource {
    // The file being read and the read position, advanced by the read callback.
    const std::string* file;
    size_t position;
};
// With image set, each row goes to its place in the image (allocated per call, as a reader's
// buffer is), not into one reused row.
bool LibpngDecode(const std::string& file, std::vector<uint8_t>& row, std::vector<uint8_t>* image = nullptr) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemorySource source{&file, 0};
    // Set before the first libpng call that can fail: any png_error, including the short-file one
    // in the read callback, jumps back here, frees both structures and returns false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, [](png_structp p, png_bytep data, png_size_t length) {
        auto* s = static_cast<MemorySource*>(png_get_io_ptr(p));
        // Reading past the end raises a libpng error instead of copying out of range.
        if (s->position + length > s->file->size()) png_error(p, "short");
        std::memcpy(data, s->file->data() + s->position, length);
        s->position += length;
    });
    png_read_info(png, info);
    png_set_bgr(png);
    // Updating the info after png_set_bgr makes png_get_rowbytes report the transformed row, 7440
    // bytes for this RGB file.
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    const png_uint_32 height = png_get_image_height(png, info);
    // Assigning a new vector frees the previous image, so each call allocates, and resize
    // zero-fills, the whole 26 MB image again.
    if (image) {
        *image = std::vector<uint8_t>();
        image->resize(row.size() * height);
    }
    // Without image every row overwrites the same buffer; with it row y lands at offset y *
    // rowbytes.
    for (png_uint_32 y = 0; y < height; ++y)
        png_read_row(png, image ? image->data() + row.size() * y : row.data(), nullptr);
    // Reads the chunks after the image data, so the whole file is consumed as a full decode would.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}
void LibpngRows(benchmark::State& state) {
    std::vector<uint8_t> row;
    for (auto _ : state) {
        // The row vector survives iterations, so after the first its resize allocates nothing.
        if (!LibpngDecode(PngFile(), row)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(row.data());
    }
    SetRate(state);
}
BENCHMARK(LibpngRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows written into a whole image, as any reader that keeps the image does.
void LibpngImage(benchmark::State& state) {
    std::vector<uint8_t> row, image;
    for (auto _ : state) {
        if (!LibpngDecode(PngFile(), row, &image)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(image.data());
    }
    SetRate(state);
}
BENCHMARK(LibpngImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pillow decoding the same file (Image.open and load, timed in Python), one decode per iteration.
void Pillow(benchmark::State& state, const std::string& kind) {
    // "png" picks the PNG, "bmp24" the 24-bit BMP and any other kind the 8-bit one.
    const std::string& file = kind == "png" ? PngFile() : BmpFile(kind == "bmp24" ? 24 : 8);
    // The process id keeps concurrent runs from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("quirelle-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The first three letters of kind give the extension, bmp or png.
    const auto path = dir / ("image." + kind.substr(0, 3));
    std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
    // Python reads the file once, times five Image.open plus load calls on an in-memory copy and
    // prints the mean seconds per decode; its stderr is discarded.
    const std::string command = "/usr/bin/python3 -c \"import io,sys,time\nfrom PIL import Image\n"
                                "data=open(sys.argv[1],'rb').read()\nn=int(sys.argv[2])\nt=time.perf_counter()\n"
                                "for i in range(n):\n im=Image.open(io.BytesIO(data)); im.load()\n"
                                "print((time.perf_counter()-t)/n)\" " +
                                path.string() + " 5 2>/dev/null";
    double seconds = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // A missing Python or Pillow, or any other failure, leaves nothing to parse, so seconds
        // stays 0.
        if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
        pclose(pipe);
    }
    // The directory is removed before the result is checked, so it goes in both cases.
    std::filesystem::remove_all(dir);
    if (seconds <= 0) {
        state.SkipWithError("Pillow is not available");
        // The state loop is still entered; with the error set it runs no iterations.
        for (auto _ : state) {
        }
        return;
    }
    // With UseManualTime and one iteration, the reported time is Python's mean decode time, not
    // the time spent here.
    for (auto _ : state) state.SetIterationTime(seconds);
    // A plain value, not a rate, since seconds is already the time of one decode.
    state.counters["Mpx/s"] = kMegapixels / seconds;
}
BENCHMARK_CAPTURE(Pillow, bmp24, std::string("bmp24"))->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pillow, bmp8, std::string("bmp8"))->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pillow, png, std::string("png"))->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
