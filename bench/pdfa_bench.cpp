// What PDF/A-1b costs a document beyond the same document without it: the same pages (JPEG data
// as passed through, already encoded, so only the writer's own work is timed) written to a file,
// plain and as PDF/A, with RGB pages and with a CMYK page (which brings the press profile). The
// difference of the two figures is the cost per document; the goal is 2 ms at most.
// The sRGB profile is made once per process; that one-time cost, which a command-line run pays
// in full, is timed first and printed before the benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image/iecolorprofiles.h"
#include "output/pdf/iepdfpages.h"
#include "platform/ieclock.h"
#include "platform/iestreams.h"
#include "platform/iesystem.h"

namespace quirelle {
namespace {

// A JPEG-sized block of data standing for a 150-dpi A4 photo (the writer does not decode it).
CompressedImage Photo(int components, uint8_t seed) {
    CompressedImage image;
    image.Type = CompressedImage::Kind::Jpeg;
    image.Width = 1240;
    image.Height = 1754;
    image.Components = components;
    image.InvertedCmyk = components == 4;
    image.Data.resize(300 * 1024);
    uint32_t x = 2463534242u + seed;
    for (uint8_t& b : image.Data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return image;
}

void WriteDocument(PdfConformance conformance, const std::vector<CompressedImage>& pages, const std::filesystem::path& out) {
    auto state = PdfOpenDocument(conformance);
    for (const CompressedImage& page : pages) PdfAppendPageImage(*state, PdfPassthroughPageImage(page), 595, 842);
    TIOParamsVals params;
    params.PdfInfoTitle = "Mietvertrag \xE2\x80\x93 Z\xC3\xBCrich";
    params.PdfInfoAuthor = "J\xC3\xB6rg M\xC3\xBCller";
    params.PdfInfoProducer = "Quirelle";
    TIEWideFileStream stream(out, OpenCreate);
    PdfCloseDocument(state, stream, params, DocumentDate());
}

void BM_Document(benchmark::State& state, PdfConformance conformance, int components) {
    std::vector<CompressedImage> pages;
    for (int i = 0; i < state.range(0); ++i) pages.push_back(Photo(i == 0 ? components : 3, static_cast<uint8_t>(i)));
    const std::filesystem::path out = TempDirectory() / "quirelle-bench-pdfa.pdf";
    for (auto _ : state) WriteDocument(conformance, pages, out);
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(out));
    std::filesystem::remove(out);
}
BENCHMARK_CAPTURE(BM_Document, plain_rgb, PdfConformance::Plain, 3)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Document, pdfa_rgb, PdfConformance::PdfA1b, 3)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Document, plain_cmyk, PdfConformance::Plain, 4)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Document, pdfa_cmyk, PdfConformance::PdfA1b, 4)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirelle

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const size_t size = quirelle::SrgbProfileBytes().size();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("sRGB profile, made once per process: %.3f ms (%zu bytes)\n", ms, size);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
