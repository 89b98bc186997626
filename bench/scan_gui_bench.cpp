// A feeder scan as the wizard makes it, over the scripted scanner (tests/acquire/fakesane.cpp):
// ten A4 sheets, each read slowly, each added to a PDF document as it arrives. Measures what the
// user feels: the longest time the application's event loop stood still (a 5 ms timer's longest
// gap), and for each sheet the time from its last byte leaving the scanner to its page being in
// the document.
// With "scan" as the third argument the pages are only taken, not coded into the document: the
// scanner's share of the stalls alone. "memory" as the fourth uses buffered memory transfers.
//   bench/scan_gui_bench [SLOWREAD_MS] [DPI] [page|scan] [native|memory]  (defaults: 20 75 page native)
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "acquire/iexAcquire.h"
#include "acquire/ietwain.h"
#include "io/imageio.h"
#include "platform/iesystem.h"


namespace {

long long Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quirelle;
    const int slowRead = argc > 1 ? std::atoi(argv[1]) : 20;
    const int dpi = argc > 2 ? std::atoi(argv[2]) : 75;
    const bool pages = !(argc > 3 && std::string(argv[3]) == "scan");
    const bool memory = argc > 4 && std::string(argv[4]) == "memory";
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char work[] = "/tmp/quirelle-scan-bench-XXXXXX";
    if (!mkdtemp(work)) return 1;
    const std::string dir = work;
    setenv("QUIRELLE_LIBSANE", QUIRELLE_FAKE_SANE, 1);
    setenv("QUIRELLE_FAKESANE", ("sheets=10;area=210x297;slowread=" + std::to_string(slowRead)).c_str(), 1);
    setenv("QUIRELLE_FAKESANE_LOG", (dir + "/log").c_str(), 1);
    setenv("QUIRELLE_FAKESANE_TIMES", "1", 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    QApplication app(argc, argv);

    TImageIO io;
    TIEAcquireParams acquire(io);
    AcquireUi().ProcessEvents = [](int ms) { QCoreApplication::processEvents(QEventLoop::AllEvents, ms); };
    AcquireUi().KeepAlive = [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };
    if (!acquire.SetSourceFromId("twain:fake:0")) {
        std::fprintf(stderr, "the scripted scanner is not there\n");
        return 1;
    }
    acquire.TwainSide().ShowDialog = false;
    acquire.TwainSide().BufferedTransfer = memory;
    AcquireSettings settings;
    settings.Source = PaperSource::Feeder;
    settings.Resolution = dpi;
    std::vector<std::string> notes;
    acquire.ApplySettings(settings, notes);
    io.Params().PdfMediaWidth = 595;
    io.Params().PdfMediaHeight = 842;
    io.BeginPdfDocument(dir + "/scans.pdf");

    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer ticks;
    ticks.setInterval(5);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    std::vector<long long> pageDone;
    clock.start();
    ticks.start();
    const bool ok = acquire.AcquirePages(*io.Bitmap(), io.Params(), false, nullptr, [&](TIEBitmap&, TIOParamsVals&) {
        if (pages) io.AddPdfPage();
        pageDone.push_back(Now());
        return true;
    });
    ticks.stop();
    const qint64 total = clock.elapsed();
    io.EndPdfDocument();

    std::map<int, long long> lastByte;
    std::ifstream in(dir + "/log");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string a, b;
        int sheet = 0;
        long long at = 0;
        if (words >> a >> b >> sheet >> at && a == "last" && b == "byte") lastByte[sheet] = at;
    }
    std::vector<double> latency;
    for (size_t i = 0; i < pageDone.size(); ++i)
        if (lastByte.count(static_cast<int>(i + 1)))
            latency.push_back((pageDone[i] - lastByte[static_cast<int>(i + 1)]) / 1e6);
    std::sort(latency.begin(), latency.end());
    std::printf("feeder scan: %zu A4 pages at %d dpi, %d ms per read, %s transfers, %s, %s, %.2f s in all\n",
                pageDone.size(), dpi, slowRead, memory ? "memory" : "native",
                pages ? "each coded into the document" : "taken only", ok ? "done" : "FAILED", total / 1000.0);
    std::printf("  longest stall of the event loop: %lld ms\n", static_cast<long long>(longest));
    if (!latency.empty())
        std::printf("  last byte of a sheet to its page in the document: median %.1f ms, most %.1f ms\n",
                    latency[latency.size() / 2], latency.back());
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
