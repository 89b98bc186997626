// Decoding speed of the TIFF reader beside libtiff on the same files, in one run:
//   - a 2480 x 3508 Group 4 page (the 300-dpi A4 text page of the codec benchmarks),
//   - a 4000 x 3000 RGB photo-like image in LZW (with and without the horizontal predictor).
// The files are made by libtiff's own ppm2tiff. Ours: ReadTiff from memory into the buffer. libtiff:
// `tiffcp -c none` (decode, write uncompressed) and `tiff2rgba -c none` (decode into RGBA, write)
// on the same file, each process timed whole; `tiffcp -c none` of the uncompressed result is the
// cost of the processes' reading and writing alone, shown as the floor. Times are processor time
// (ours: this process's; libtiff's: the child process's user + system time), so that other load on
// a shared machine does not count; wall time is shown beside ours.
//   bench_tiff_libtiff [repetitions]     (default 5; the best time of each is shown)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/codecs_page.h"
#include "bench/processtimes.h"
#include "codecs/tiflzw.h"
#include "image/iebitmap.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"
#include "readers/tiffilt.h"

using namespace quirelle;
using namespace quirelle::bench;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double BestOurs(const std::vector<uint8_t>& file, int repetitions, std::string& failure, double& bestWall) {
    double best = 1e9;
    bestWall = 1e9;
    for (int i = 0; i < repetitions; ++i) {
        MemoryReadStream stream(file.data(), static_cast<int64_t>(file.size()));
        TIEBitmap bitmap;
        TIOParamsVals params;
        params.TiffLzwDecoder = TiffLzwDecodeRow;
        uint8_t cancel = 0;
        std::string reason;
        ProgressRecord progress;
        progress.CancelFlag = &cancel;
        progress.FailureReason = &reason;
        const auto start = Clock::now();
        const double cpu = ProcessCpu();
        ReadTiff(stream, bitmap, params, false, progress);
        best = std::min(best, ProcessCpu() - cpu);
        bestWall = std::min(bestWall, Seconds(start));
        if (cancel) failure = reason;
    }
    return best;
}

void Report(const char* what, double megapixels, const std::vector<uint8_t>& file, const std::filesystem::path& path,
            const std::filesystem::path& dir, int repetitions) {
    std::string failure;
    double wall = 0;
    const double ours = BestOurs(file, repetitions, failure, wall);
    const std::string q = "'" + path.string() + "'";
    const std::filesystem::path plain = dir / "plain.tif", rgba = dir / "rgba.tif", copy = dir / "copy.tif";
    const double tiffcp = BestCommand("tiffcp -c none " + q + " '" + plain.string() + "'", repetitions);
    const double tiff2rgba = BestCommand("tiff2rgba -c none " + q + " '" + rgba.string() + "'", repetitions);
    const double floor = BestCommand("tiffcp -c none '" + plain.string() + "' '" + copy.string() + "'", repetitions);
    std::printf("%s (%.1f Mpx, %zu bytes)%s%s\n", what, megapixels, file.size(),
                failure.empty() ? "" : "  FAILED: ", failure.c_str());
    std::printf("  ours (ReadTiff)          %8.1f ms  %8.1f Mpx/s   (wall %.1f ms)\n", ours * 1e3, megapixels / ours,
                wall * 1e3);
    if (tiffcp > 0)
        std::printf("  libtiff tiffcp -c none   %8.1f ms  %8.1f Mpx/s\n", tiffcp * 1e3, megapixels / tiffcp);
    if (tiff2rgba > 0)
        std::printf("  libtiff tiff2rgba        %8.1f ms  %8.1f Mpx/s\n", tiff2rgba * 1e3, megapixels / tiff2rgba);
    if (floor > 0)
        std::printf("  (tiffcp copying the uncompressed file: %.1f ms of process, reading and writing)\n", floor * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!Run("command -v ppm2tiff") || !Run("command -v tiffcp") || !Run("command -v tiff2rgba")) {
        std::printf("libtiff-tools (ppm2tiff, tiffcp, tiff2rgba) are not installed\n");
        return 0;
    }
    char pattern[] = "/tmp/quirelle-bench-tiff-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;

    // The G4 page: the text page as PBM (1 = black), coded by libtiff.
    const bench::TextPage page = bench::MakeTextPage();
    {
        std::ofstream pbm(dir / "page.pbm", std::ios::binary);
        pbm << "P4\n" << page.Width << " " << page.Height << "\n";
        const std::vector<uint8_t> bytes = page.Inverted().PackedBytes();
        pbm.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The photo: three differently shifted grey images as R, G, B.
    const int32_t w = 4000, h = 3000;
    {
        const std::vector<uint8_t> grey = bench::MakeGreyImage(w + 64, h);
        std::ofstream ppm(dir / "photo.ppm", std::ios::binary);
        ppm << "P6\n" << w << " " << h << "\n255\n";
        std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* g = grey.data() + static_cast<size_t>(y) * (w + 64);
            for (int32_t x = 0; x < w; ++x) {
                row[static_cast<size_t>(x) * 3] = g[x];
                row[static_cast<size_t>(x) * 3 + 1] = g[x + 17];
                row[static_cast<size_t>(x) * 3 + 2] = static_cast<uint8_t>(255 - g[x + 63]);
            }
            ppm.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
        }
    }
    const auto g4 = dir / "page-g4.tif", lzw = dir / "photo-lzw.tif", lzw2 = dir / "photo-lzw-predictor.tif";
    if (!Run("ppm2tiff -c g4 '" + (dir / "page.pbm").string() + "' '" + g4.string() + "'") ||
        !Run("ppm2tiff -c lzw -r 16 '" + (dir / "photo.ppm").string() + "' '" + lzw.string() + "'") ||
        !Run("ppm2tiff -c lzw:2 -r 16 '" + (dir / "photo.ppm").string() + "' '" + lzw2.string() + "'")) {
        std::printf("ppm2tiff could not make the test files\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::printf("processor time, best of %d runs each; page: %s\n", repetitions, page.Source.c_str());
    Report("G4 page 2480 x 3508", page.Width * static_cast<double>(page.Height) / 1e6, ReadAll(g4), g4, dir,
           repetitions);
    Report("LZW RGB 4000 x 3000", w * static_cast<double>(h) / 1e6, ReadAll(lzw), lzw, dir, repetitions);
    Report("LZW RGB 4000 x 3000, horizontal predictor", w * static_cast<double>(h) / 1e6, ReadAll(lzw2), lzw2, dir,
           repetitions);
    std::filesystem::remove_all(dir);
    return 0;
}
