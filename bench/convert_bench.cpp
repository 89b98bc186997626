// Pixel-format conversion speed on an A4 page at 300 dpi (2480 x 3508, 8.7 million pixels), in
// megapixels per second, beside plain row copies of the same images for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "image/ieutils.h"

namespace {

using namespace quirelle;

// One page is 2480 x 3508 = 8,699,840 pixels, the figure Report multiplies by the iteration count.
constexpr int32_t kWidth = 2480, kHeight = 3508;

// A scan-like colour page: smooth gradients with a little noise (millions of distinct colours).
TIEBitmap& Page24() {
    // A function-local static is built once, on the first call, by the lambda invoked in place;
    // every later call returns the same bitmap, so the page is drawn only once for all benchmarks.
    static const std::unique_ptr<TIEBitmap> page = [] {
        auto page = std::make_unique<TIEBitmap>(kWidth, ie24RGB, kHeight);
        TIEBitmap& b = *page;
        // A fixed seed of 1 gives the same noise on every run, so the timings compare like with
        // like.
        std::mt19937 random(1);
        for (int32_t y = 0; y < kHeight; ++y) {
            uint8_t* row = b.RowAddress(y);
            for (int32_t x = 0; x < kWidth; ++x) {
                // random() % 9 lies in 0..8, so the noise lies in -4..4.
                const int noise = static_cast<int>(random() % 9) - 4;
                // Red rises from left to right: at x = 1240 it is 1240 * 255 / 2480 = 127, plus
                // the noise, clamped to 0..255.
                row[3 * x] = static_cast<uint8_t>(std::clamp(x * 255 / kWidth + noise, 0, 255));
                row[3 * x + 1] = static_cast<uint8_t>(std::clamp(y * 255 / kHeight - noise, 0, 255));
                // Blue forms a checkerboard of 40-pixel squares at 60 or 180 (0 or 1 times 120,
                // plus 60), plus the noise.
                row[3 * x + 2] = static_cast<uint8_t>(std::clamp(((x / 40 + y / 40) % 2) * 120 + 60 + noise, 0, 255));
            }
        }
        return page;
    }();
    // Callers get the shared page itself, so anything that converts it must work on a copy.
    return *page;
}

std::unique_ptr<TIEBitmap> PageIn(PixelFormatCode format) {
    // The shared page is copied before ConvertFormat, so converting never changes Page24 for the
    // other benchmarks.
    auto b = std::make_unique<TIEBitmap>(Page24());
    b->ConvertFormat(format);
    return b;
}

void Report(benchmark::State& state) {
    // This is the total number of pixels handled: 10 iterations give 86,998,400.
    const double pixels = static_cast<double>(state.iterations()) * kWidth * kHeight;
    // kIsRate divides the counter by the elapsed seconds, so the column reads as millions of
    // pixels per second.
    state.counters["Mpx/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
}

// Row-by-row memcpy between two buffers of one format: the yardstick for byte conversions.
void PlainCopy(benchmark::State& state, PixelFormatCode format) {
    auto source = PageIn(format);
    TIEBitmap target(kWidth, format, kHeight);
    // Source and target have the same width and format, so one row length serves both.
    const auto length = static_cast<size_t>(source->RowLength());
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y) std::memcpy(target.RowAddress(y), source->RowAddress(y), length);
        // ClobberMemory makes the compiler treat the copied rows as used, so it cannot drop the
        // copies.
        benchmark::ClobberMemory();
    }
    Report(state);
}

void Convert(benchmark::State& state, PixelFormatCode from, PixelFormatCode to, uint8_t method = 1) {
    auto source = PageIn(from);
    // The target is allocated once, outside the timed loop, so each iteration times only the
    // conversion into it.
    TIEBitmap target(kWidth, to, kHeight);
    // The ie1g registrations below pass 0 or 1 here; every other registration keeps the default of
    // 1.
    target.BilevelMethod = method;
    for (auto _ : state) {
        target.ConvertedCopyFrom(*source);
        benchmark::ClobberMemory();
    }
    Report(state);
}

BENCHMARK_CAPTURE(PlainCopy, copy_ie8g, ie8g)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PlainCopy, copy_ie24RGB, ie24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PlainCopy, copy_ie32RGBX, ie32RGBX)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie24RGB_to_ie1g_threshold, ie24RGB, ie1g, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie24RGB_to_ie1g_dither, ie24RGB, ie1g, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie8p_to_ie24RGB, ie8p, ie24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie24RGB_to_ie8g, ie24RGB, ie8g)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie8g_to_ie24RGB, ie8g, ie24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie24RGB_to_ie32RGBX, ie24RGB, ie32RGBX)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie1g_to_ie24RGB, ie1g, ie24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie24RGB_to_ie8p, ie24RGB, ie8p)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ieCMYK_to_ie24RGB_managed, ieCMYK, ie24RGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, ie24RGB_to_ieCMYK_managed, ie24RGB, ieCMYK)->Unit(benchmark::kMillisecond);

// The same page converted in place while its rows live in a temporary file.
void ConvertInTemporaryFile(benchmark::State& state) {
    for (auto _ : state) {
        // Timing is paused here, so building the bitmap and copying the page into it are not
        // counted; only ConvertFormat is timed.
        state.PauseTiming();
        auto b = std::make_unique<TIEBitmap>();
        // The threshold is set to 0 before CopyFrom, so it is already in force when the page's
        // rows are stored.
        b->MemoryThreshold = 0;
        b->CopyFrom(Page24());
        state.ResumeTiming();
        b->ConvertFormat(ie8g);
        state.PauseTiming();
        // Freeing the bitmap is also kept out of the timing.
        b.reset();
        state.ResumeTiming();
    }
    Report(state);
}
BENCHMARK(ConvertInTemporaryFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
