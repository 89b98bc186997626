// Decoding speed of the GIF, PCX and Targa readers on large files (4000 x 3000), beside Pillow
// decoding the same files in the same run. Prints megapixels per second for both.
//   bench_palette_formats [runs]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "codecs/giflzw.h"
#include "readers/giffilter.h"
#include "readers/ietga.h"
#include "readers/pcxfilter.h"

using namespace quirelle;

namespace {

using Reader = void (*)(TStream&, TIEBitmap&, TIOParamsVals&, bool, ProgressRecord&);

// Adapts ReadTga, which takes an extra flag and a mask out-parameter, to the Reader signature that
// every case shares, so one loop can call all the readers; the mask it receives is dropped when
// the wrapper returns.
void ReadTgaWithMask(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                     ProgressRecord& progress) {
    std::unique_ptr<TIEBitmap> mask;
    ReadTga(stream, bitmap, params, false, mask, paramsOnly, progress);
}

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    TIEWideFileStream file(path, OpenRead);
    std::vector<uint8_t> bytes(static_cast<size_t>(file.Size()));
    file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return bytes;
}

// Runs a shell command and returns what it printed; a non-zero exit status clears the output, so
// the caller treats an empty string as failure.
std::string Run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        if (pclose(p) != 0) out.clear();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Assigned before any reader runs and never changed afterwards.
    DefGifLzwDecoder = GifLzwDecode;
    // The process id in the folder name keeps two runs at the same time from writing over each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("quirelle-bench-palette-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string script = std::string(QUIRELLE_SOURCE_DIR) + "/bench/palette_formats.py";
    // The script's make mode writes the five files named in cases into dir. The paths are
    // single-quoted for the shell, and a failure removes dir before returning 1.
    if (std::system(("/usr/bin/python3 '" + script + "' make '" + dir.string() + "'").c_str()) != 0) {
        std::fprintf(stderr, "cannot make the files (Pillow at /usr/bin/python3 is needed)\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    const struct {
        const char* name;
        const char* file;
        Reader reader;
    } cases[] = {
        {"GIF 256 colours", "photo.gif", LoadGif},
        {"PCX 8-bit RLE", "photo8.pcx", ReadPcxStream},
        {"PCX 24-bit RLE", "photo24.pcx", ReadPcxStream},
        {"Targa 24-bit", "photo.tga", ReadTgaWithMask},
        {"Targa 24-bit RLE", "photo-rle.tga", ReadTgaWithMask},
    };
    std::printf("%-18s %10s %12s %12s\n", "file", "Mpx", "ours Mpx/s", "Pillow Mpx/s");
    for (const auto& c : cases) {
        const auto path = dir / c.file;
        const std::vector<uint8_t> bytes = ReadAll(path);
        // best starts far above any real time, so the first good run replaces it. If the first run
        // fails, best stays 1e30 and megapixels stays 0, and the row prints 0.0 for our rate.
        double best = 1e30, megapixels = 0;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            // A fresh stream and bitmap are made for each run inside the timed span, so every run
            // reads from byte 0 and its allocation is counted.
            MemoryReadStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
            TIEBitmap bitmap;
            TIOParamsVals params;
            uint8_t cancel = 0;
            ProgressRecord progress;
            progress.CancelFlag = &cancel;
            c.reader(stream, bitmap, params, false, progress);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (cancel || bitmap.IsEmpty()) {
                std::fprintf(stderr, "%s: the reader failed\n", c.name);
                break;
            }
            // Width times height in millions: a 4000 x 3000 file gives 12.
            megapixels = static_cast<double>(bitmap.Width()) * bitmap.Height() / 1e6;
            best = std::min(best, seconds);
        }
        const std::string pillow =
            Run("/usr/bin/python3 '" + script + "' time '" + path.string() + "' " + std::to_string(runs));
        // The script's time mode prints seconds. An empty reply from Run turns into 0, and the row
        // then prints 0.0 for Pillow instead of dividing by zero.
        const double pillowSeconds = pillow.empty() ? 0 : std::atof(pillow.c_str());
        std::printf("%-18s %10.1f %12.1f %12.1f\n", c.name, megapixels, megapixels / best,
                    pillowSeconds > 0 ? megapixels / pillowSeconds : 0.0);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
