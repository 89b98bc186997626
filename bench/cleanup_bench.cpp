// Scan clean-up on an A4 page at 300 dpi (2480 x 3508): the whole clean step (blank test, deskew,
// crop to the sheet) as the page road runs it, and each part alone, on a bilevel and on a colour
// page. The goals: at most 30 ms for the clean step on a bilevel page, 60 ms on a colour one.
// The pages are text set by Ghostscript, turned by 3 degrees (a typical slant from a feeder), and
// the same text straight (measured, nothing to turn).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/iebitmap.h"
#include "recognise/cleanup.h"

namespace quirelle {
namespace {

constexpr int32_t kWidth = 2480, kHeight = 3508;

const char* const kLines[] = {
    "Quirelle turns images into one multi-page document, a PDF or a PostScript file.",
    "Every added image becomes one page, scaled to fit the chosen paper size.",
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod",
    "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam,",
    "quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo.",
};

// A text page turned by angle degrees as 8-bit gray or RGB samples, rendered by Ghostscript; an
// empty vector when Ghostscript is missing.
std::vector<uint8_t> Render(double angle, bool colour) {
    if (access("/usr/bin/gs", X_OK) != 0) return {};
    const auto dir = std::filesystem::temp_directory_path() / ("quirelle-cleanup-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto ps = dir / "page.ps", pnm = dir / "page.pnm";
    {
        std::ofstream out(ps);
        out << "%!PS\n"
            << (colour ? "0.97 0.95 0.88 setrgbcolor" : "1 setgray") << " 0 0 596 842 rectfill\n"
            << "298 421 translate " << angle << " rotate -298 -421 translate\n"
            << (colour ? "0.1 0.1 0.4 setrgbcolor" : "0 setgray") << "\n/DejaVuSans findfont 10 scalefont setfont\n";
        int i = 0;
        for (int y = 760; y > 60; y -= 13, ++i) out << "60 " << y << " moveto (" << kLines[i % 5] << ") show\n";
        out << "showpage\n";
    }
    const std::string command = std::string("/usr/bin/gs -q -dSAFER -dBATCH -dNOPAUSE -dTextAlphaBits=4 -sDEVICE=") +
                                (colour ? "ppmraw" : "pgmraw") + " -r300 -g2480x3508 -sOutputFile='" + pnm.string() +
                                "' '" + ps.string() + "' >/dev/null 2>&1";
    std::vector<uint8_t> bytes;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(pnm, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    const size_t samples = static_cast<size_t>(kWidth) * kHeight * (colour ? 3 : 1);
    if (bytes.size() < samples) return {};
    return std::vector<uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(samples), bytes.end());
}

// The page as a scanner delivers it: a little noise, then ie1g (thresholded) or ie24RGB.
std::unique_ptr<TIEBitmap> Page(double angle, bool colour) {
    static std::map<std::pair<double, bool>, std::vector<uint8_t>> cache;
    auto& samples = cache[{angle, colour}];
    if (samples.empty()) samples = Render(angle, colour);
    if (samples.empty()) return nullptr;
    auto page = std::make_unique<TIEBitmap>(kWidth, colour ? ie24RGB : ie1g, kHeight);
    std::mt19937 random(1);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = page->RowAddress(y);
        const uint8_t* in = samples.data() + static_cast<size_t>(y) * kWidth * (colour ? 3 : 1);
        if (colour) {
            for (int32_t x = 0; x < kWidth; ++x)
                for (int k = 0; k < 3; ++k)
                    row[3 * x + k] = static_cast<uint8_t>(std::clamp(in[3 * x + 2 - k] + noise(random), 0, 255));
        } else {
            std::fill(row, row + page->RowLength(), 0);
            for (int32_t x = 0; x < kWidth; ++x)
                if (in[x] + noise(random) >= 128) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
    }
    return page;
}

CleanOptions All() {
    CleanOptions o;
    o.Deskew = o.Crop = o.SkipBlank = true;
    o.Dpi = 300;
    return o;
}

// args: angle in tenths of a degree, colour (0/1)
void BM_CleanPage(benchmark::State& state) {
    auto page = Page(state.range(0) / 10.0, state.range(1) != 0);
    if (!page) return state.SkipWithError("Ghostscript is needed to render the page");
    for (auto _ : state) {
        CleanedPage cleaned = CleanPage(*page, All());
        benchmark::DoNotOptimize(cleaned.Page);
        if (state.range(0) != 0 && !cleaned.Page) return state.SkipWithError("the page was not turned");
    }
}
BENCHMARK(BM_CleanPage)
    ->ArgNames({"angle10", "colour"})
    ->Args({30, 0})
    ->Args({30, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond);

void BM_FindSkew(benchmark::State& state) {
    auto page = Page(3.0, state.range(0) != 0);
    if (!page) return state.SkipWithError("Ghostscript is needed to render the page");
    for (auto _ : state) benchmark::DoNotOptimize(FindSkew(*page));
}
BENCHMARK(BM_FindSkew)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Turn(benchmark::State& state) {
    auto page = Page(3.0, state.range(0) != 0);
    if (!page) return state.SkipWithError("Ghostscript is needed to render the page");
    const SkewEstimate skew{3.0, 100};
    for (auto _ : state) benchmark::DoNotOptimize(Deskew(*page, skew));
}
BENCHMARK(BM_Turn)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IsBlank(benchmark::State& state) {
    auto page = Page(3.0, state.range(0) != 0);
    if (!page) return state.SkipWithError("Ghostscript is needed to render the page");
    for (auto _ : state) benchmark::DoNotOptimize(IsBlank(*page, 300));
}
BENCHMARK(BM_IsBlank)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FindSheet(benchmark::State& state) {
    auto page = Page(3.0, state.range(0) != 0);
    if (!page) return state.SkipWithError("Ghostscript is needed to render the page");
    for (auto _ : state) benchmark::DoNotOptimize(FindSheet(*page, 300));
}
BENCHMARK(BM_FindSheet)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// For scale: a copy of the page into a new buffer, which any step that changes the page pays.
void BM_CopyPage(benchmark::State& state) {
    auto page = Page(3.0, state.range(0) != 0);
    if (!page) return state.SkipWithError("Ghostscript is needed to render the page");
    for (auto _ : state) benchmark::DoNotOptimize(std::make_unique<TIEBitmap>(*page));
}
BENCHMARK(BM_CopyPage)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirelle

BENCHMARK_MAIN();
