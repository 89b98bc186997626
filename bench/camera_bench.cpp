// Cameras and camera folders: a 6-megapixel photo through a libgphoto2 Directory Browse camera
// and through a camera-folder import, against loading the same file directly; reading the whole
// item tree of a camera with 500 pictures (what selecting a camera once cost), against connecting
// and showing what the picture dialog shows first (the top folder and DCIM), and opening the
// folder of 500 pictures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "acquire/iewia.h"
#include "acquire/iexDCIM.h"
#include "codecs/jpegfilt.h"
#include "io/ieengine.h"
#include "io/ieloadexplain.h"
#include "platform/iestreams.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;

// A folder standing for a camera: DCIM/100BENCH/IMG_0001.JPG (3000 x 2000, textured) and, in
// DCIM/101BENCH, 500 small pictures. Removed at exit.
struct BenchCamera {
    fs::path root;
    // The engine is initialised before any JPEG is encoded; the tree is then built under a fresh
    // directory.
    BenchCamera() {
        InitializeEngine();
        // mkdtemp replaces the XXXXXX in place, so the name must be a writable array rather than a
        // string literal.
        char name[] = "/tmp/quirelle-camera-bench-XXXXXX";
        root = ::mkdtemp(name);
        fs::create_directories(root / "DCIM" / "100BENCH");
        fs::create_directories(root / "DCIM" / "101BENCH");
        Write(root / "DCIM" / "100BENCH" / "IMG_0001.JPG", Jpeg(3000, 2000));
        // One encoded 16 x 16 JPEG is written 500 times, as IMG_1000.JPG to IMG_1499.JPG.
        const std::vector<uint8_t> small = Jpeg(16, 16);
        for (int i = 0; i < 500; ++i)
            Write(root / "DCIM" / "101BENCH" / ("IMG_" + std::to_string(1000 + i) + ".JPG"), small);
        // Points QUIRELLE_CAMERA_DIRS at the folder, replacing any value already set.
        setenv("QUIRELLE_CAMERA_DIRS", root.c_str(), 1);
    }
    ~BenchCamera() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root, ec);
    }
    static std::vector<uint8_t> Jpeg(int32_t w, int32_t h) {
        TIEBitmap b;
        b.Allocate(w, h, ie24RGB);
        uint32_t seed = 7;
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* row = b.RowAddress(y);
            for (int32_t i = 0; i < w * 3; ++i) {
                // A linear congruential step; seed >> 28 keeps its top four bits, 0 to 15 of
                // noise.
                seed = seed * 1103515245u + 12345u;
                // (i / 3 + y) / 8 * 16 steps by 16 every 8 pixels along x + y and wraps in a byte:
                // at x = 8, y = 0 the base is 16.
                row[i] = static_cast<uint8_t>((i / 3 + y) / 8 * 16 + (seed >> 28));
            }
        }
        TIOParamsVals params;
        params.JpegQualityLevel = 90;
        ProgressRecord progress;
        TMemoryStream out;
        SaveJpegToStream(out, b, params, progress);
        return out.Bytes();
    }
    static void Write(const fs::path& p, const std::vector<uint8_t>& bytes) {
        // The temporary stream closes, flushing the file, at the end of the statement.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

BenchCamera& Camera() {
    // Built on first call and destroyed at exit, which removes the folder; each benchmark calls it
    // first so the files and the variable exist before any camera is opened.
    static BenchCamera camera;
    return camera;
}

void BM_LoadPhotoFile(benchmark::State& state) {
    const fs::path file = Camera().root / "DCIM" / "100BENCH" / "IMG_0001.JPG";
    for (auto _ : state) {
        TImageIO io;
        benchmark::DoNotOptimize(LoadAndExplain(io, file, LoadBy::Content));
    }
    // Counting the JPEG file size makes this rate comparable with the camera transfer below.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_LoadPhotoFile)->Unit(benchmark::kMillisecond);

void BM_CameraTransferPhoto(benchmark::State& state) {
    const fs::path file = Camera().root / "DCIM" / "100BENCH" / "IMG_0001.JPG";
    // Connected once outside the loop, so only the transfers are timed.
    TIEWia wia;
    wia.WiaSelectByName("Directory Browse");
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    // at(0) throws if the camera lists no pictures.
    TIEWiaItem* photo = wia.Pictures().at(0);
    for (auto _ : state) {
        if (!wia.WiaTransfer(photo, false)) state.SkipWithError(wia.LastError().c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_CameraTransferPhoto)->Unit(benchmark::kMillisecond);

void BM_CameraFolderImportPhoto(benchmark::State& state) {
    TIEDcimAcquire dcim;
    dcim.SelectFolder((Camera().root / "DCIM" / "100BENCH").string());
    TIEBitmap bitmap;
    TIOParamsVals params;
    for (auto _ : state) {
        if (!dcim.ImportImages(false, bitmap, nullptr, {}, params)) state.SkipWithError(dcim.LastError().c_str());
    }
}
BENCHMARK(BM_CameraFolderImportPhoto)->Unit(benchmark::kMillisecond);

void BM_ConnectAndReadTree501(benchmark::State& state) {
    Camera();
    // A new TIEWia each iteration, so connecting and reading the tree of 501 pictures is timed
    // every time.
    for (auto _ : state) {
        TIEWia wia;
        if (!wia.WiaSelectByName("Directory Browse")) state.SkipWithError(wia.LastError().c_str());
        benchmark::DoNotOptimize(wia.Pictures().size());
    }
}
BENCHMARK(BM_ConnectAndReadTree501)->Unit(benchmark::kMillisecond);

// Connects and runs the picture dialog, which reads the folders in `folders` and is cancelled.
void ConnectAndBrowse(benchmark::State& state, std::vector<std::string> folders) {
    Camera();
    size_t listed = 0;
    // The hook lists each requested folder and returns no pictures, so the dialog ends with
    // nothing chosen; it captures folders and listed by reference.
    WiaUi().ChooseItems = [&](void*, WiaUserInterface::ItemChoice& choice, bool) {
        for (const std::string& folder : folders) listed += choice.ListFolder(folder).Pictures.size();
        return std::vector<WiaPictureEntry>{};
    };
    for (auto _ : state) {
        TIEWia wia;
        if (!wia.WiaSelectByName("Directory Browse")) state.SkipWithError(wia.LastError().c_str());
        wia.WiaChooseItems(true);
    }
    // The hook refers to this function's locals, so it is cleared before they go out of scope.
    WiaUi().ChooseItems = nullptr;
    // Using the summed counts keeps the folder listings from being optimized away.
    benchmark::DoNotOptimize(listed);
}

// With no folders the dialog lists nothing, leaving only the connection cost.
void BM_ConnectOnly(benchmark::State& state) { ConnectAndBrowse(state, {}); }
BENCHMARK(BM_ConnectOnly)->Unit(benchmark::kMillisecond);

void BM_ConnectAndShowDcim(benchmark::State& state) { ConnectAndBrowse(state, {"/", "/DCIM"}); }
BENCHMARK(BM_ConnectAndShowDcim)->Unit(benchmark::kMillisecond);

void BM_ConnectAndOpenFolderOf500(benchmark::State& state) {
    ConnectAndBrowse(state, {"/", "/DCIM", "/DCIM/101BENCH"});
}
BENCHMARK(BM_ConnectAndOpenFolderOf500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quirelle

BENCHMARK_MAIN();
