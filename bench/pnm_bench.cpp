// Reading and writing PNM files and reading WBMP files: bytes of file per second for each form,
// from memory and (for the ASCII form, where the token reader works byte by byte) from a file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "readers/iepnm.h"
#include "readers/iewbmp.h"

namespace {

using namespace quirelle;

// An A4 page at 150 dpi.
constexpr int32_t kWidth = 1240, kHeight = 1754;

// Builds the header "magic width height", adds the maximum value except for P1 and P4, which in
// the PNM formats have none, and then writes random pixel data in the form the magic selects.
std::string MakeFile(const std::string& magic, int32_t maxValue) {
    std::mt19937 random(1);
    std::string file = magic + " " + std::to_string(kWidth) + " " + std::to_string(kHeight);
    if (magic != "P1" && magic != "P4") file += " " + std::to_string(maxValue);
    file += "\n";
    const int64_t pixels = int64_t{kWidth} * kHeight;
    // Following netpbm, a maximum above 255 stores each sample in two bytes.
    const int bytesPerSample = maxValue > 255 ? 2 : 1;
    if (magic == "P1") {
        // Each pixel is a one-character token and a space, so the P1 body is 2 x 1240 x 1754 =
        // 4349920 bytes on one line.
        for (int64_t i = 0; i < pixels; ++i) file += (random() & 1) ? "1 " : "0 ";
    } else if (magic == "P2" || magic == "P3") {
        const int samples = magic == "P3" ? 3 : 1;
        for (int64_t i = 0; i < pixels * samples; ++i)
            file += std::to_string(random() % (maxValue + 1)) + (i % 16 == 15 ? "\n" : " ");
    } else {
        // P4 packs 8 pixels per byte and pads each row, giving (1240 + 7) / 8 = 155 bytes per row
        // and 271870 in all.
        const int64_t bytes = magic == "P4"   ? (kWidth + 7) / 8 * int64_t{kHeight}
                              : magic == "P5" ? pixels * bytesPerSample
                                              : pixels * 3 * bytesPerSample;
        // For 8-bit data the bytes stay within 0..maxValue, for example 0..100 for P6_max100. For
        // 16-bit data, any byte pair is a valid sample up to 65535.
        for (int64_t i = 0; i < bytes; ++i) file.push_back(static_cast<char>(random() % (maxValue > 255 ? 256 : maxValue + 1)));
    }
    return file;
}

// The file is made once per benchmark. Only constructing the stream and reading are repeated, and
// native is passed to the reader as NativePixelFormat.
void ReadFromMemory(benchmark::State& state, const std::string& magic, int32_t maxValue, bool native) {
    const std::string file = MakeFile(magic, maxValue);
    for (auto _ : state) {
        MemoryReadStream stream(file.data(), static_cast<int64_t>(file.size()));
        TIEBitmap bitmap;
        TIOParamsVals params;
        params.NativePixelFormat = native;
        uint8_t cancel = 0;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        ReadPnm(stream, bitmap, params, false, progress);
        if (cancel) state.SkipWithError("the reader cancelled");
        benchmark::DoNotOptimize(bitmap.RowAddress(0));
    }
    // Rates are counted in bytes of file, so the ASCII and binary forms of the same image can be
    // compared by throughput.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}

BENCHMARK_CAPTURE(ReadFromMemory, P1, std::string("P1"), 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFromMemory, P2, std::string("P2"), 255, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFromMemory, P3, std::string("P3"), 255, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFromMemory, P4, std::string("P4"), 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFromMemory, P5, std::string("P5"), 255, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFromMemory, P6, std::string("P6"), 255, false)->Unit(benchmark::kMillisecond);
// A maximum value of 100 gives a header maximum other than 255. The two 16-bit cases differ only
// in the native flag.
BENCHMARK_CAPTURE(ReadFromMemory, P6_max100, std::string("P6"), 100, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFromMemory, P6_16bit, std::string("P6"), 65535, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFromMemory, P6_16bit_native, std::string("P6"), 65535, true)->Unit(benchmark::kMillisecond);

// The ASCII form from a file on disk: the buffered reader keeps this close to the memory case.
void ReadP3FromFile(benchmark::State& state) {
    const std::string file = MakeFile("P3", 255);
    // The process id in the name keeps runs happening at the same time from sharing one file.
    const auto path = std::filesystem::temp_directory_path() / ("quirelle-bench-" + std::to_string(getpid()) + ".ppm");
    {
        TIEWideFileStream out(path, OpenCreate);
        out.WriteString(file);
    }
    for (auto _ : state) {
        // The file is reopened in every iteration, so opening it is part of the measured time.
        TIEWideFileStream stream(path, OpenRead);
        TIEBitmap bitmap;
        TIOParamsVals params;
        uint8_t cancel = 0;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        ReadPnm(stream, bitmap, params, false, progress);
        if (cancel) state.SkipWithError("the reader cancelled");
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(ReadP3FromFile)->Unit(benchmark::kMillisecond);

// The bitmap is filled with random bytes once. ChannelBits and ChannelCount choose the output
// form, such as one 8-bit channel from an RGB bitmap in P5_from_colour.
void WriteToMemory(benchmark::State& state, PixelFormatCode format, int32_t bits, int32_t channels) {
    TIEBitmap bitmap(kWidth, format, kHeight);
    std::mt19937 random(1);
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = bitmap.RowAddress(y);
        for (int32_t i = 0; i < bitmap.RowLength(); ++i) row[i] = static_cast<uint8_t>(random());
    }
    TIOParamsVals params;
    params.ChannelBits = bits;
    params.ChannelCount = channels;
    int64_t written = 0;
    for (auto _ : state) {
        TMemoryStream stream;
        ProgressRecord progress;
        WritePnm(stream, bitmap, params, progress);
        // Only the last iteration's size is kept; it is the same on every pass.
        written = stream.Size();
    }
    state.SetBytesProcessed(state.iterations() * written);
}
BENCHMARK_CAPTURE(WriteToMemory, P4, ie1g, 1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteToMemory, P5_from_colour, ie24RGB, 8, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteToMemory, P6, ie24RGB, 8, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteToMemory, P6_16bit, ieRGB48, 16, 3)->Unit(benchmark::kMillisecond);

void ReadWbmpFromMemory(benchmark::State& state) {
    // 1240 = 0x09 0x58 as a multi-byte integer, 1754 = 0x0D 0x5A.
    std::string file = {0, 0, static_cast<char>(0x89), 0x58, static_cast<char>(0x8D), 0x5A};
    // Each row holds (1240 + 7) / 8 = 155 bytes, so 1754 rows add 271870 bytes of a constant
    // pattern.
    file.append(static_cast<size_t>((kWidth + 7) / 8) * kHeight, '\x5A');
    for (auto _ : state) {
        MemoryReadStream stream(file.data(), static_cast<int64_t>(file.size()));
        TIEBitmap bitmap;
        TIOParamsVals params;
        uint8_t cancel = 0;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        ReadWbmp(stream, bitmap, params, false, progress);
        if (cancel) state.SkipWithError("the reader cancelled");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(ReadWbmpFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
