// The wizard's page strip with many pages: N A4 300-dpi colour pages (a photo-like scan, JPEG
// coded) added from files, held until page 3's Next, then written. Prints the time to add each
// page, the time to write the document and the peak resident memory of the process.
// "direct" measures the way pages were added before pages were held: each page made and appended
// to the open document at once (the same page road and preview), the document completed at the
// end, with no preview kept. Run each mode as its own process, so that the peak memory is its own.
//   bench/bench_page_strip [strip|direct] [PAGES] [pdf|ps]   (defaults: strip 300 pdf)

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/umain.h"
#include "bench/processtimes.h"
#include "gui/iedialogs.h"
#include "gui/ieimageview.h"
#include "gui/iepagestrip.h"
#include "gui/iepicturebutton.h"
#include "gui/ieworkprogress.h"
#include "io/iepage.h"
#include "io/imageio.h"
#include "platform/iesystem.h"

namespace {

using quirelle::bench::PeakMiB;

// A4 at 300 dpi: smooth shading with fine grain, as a scanned colour page looks to a coder.
void WritePage(const std::filesystem::path& path) {
    const int w = 2480, h = 3508;
    std::ofstream out(path, std::ios::binary);
    out << "P6 " << w << " " << h << " 255\n";
    std::vector<char> row(static_cast<size_t>(w) * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = static_cast<int>(seed >> 28) - 8;
            row[3 * x] = static_cast<char>(std::clamp(x * 255 / w + grain, 0, 255));
            row[3 * x + 1] = static_cast<char>(std::clamp(y * 255 / h + grain, 0, 255));
            row[3 * x + 2] = static_cast<char>(std::clamp(((x / 64 + y / 64) % 2) * 120 + 60 + grain, 0, 255));
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quirelle;
    const std::string mode = argc > 1 ? argv[1] : "strip";
    const int pages = argc > 2 ? std::atoi(argv[2]) : 300;
    const bool pdf = !(argc > 3 && std::string(argv[3]) == "ps");
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char work[] = "/tmp/quirelle-strip-bench-XXXXXX";
    if (!mkdtemp(work)) return 1;
    const std::filesystem::path dir = work;
    setenv("HOME", work, 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("XDG_CONFIG_HOME");
    TempDirectoryOverride = dir.string();
    WritePage(dir / "page.ppm");
    QApplication app(argc, argv);
    gui::WorkProgress::DefaultShowAfterMs() = 1 << 30;  // no progress window in the measurement
    gui::DialogHooks().MessageBox = [](const QString& text, const QString&, int) {
        std::fprintf(stderr, "message: %s\n", text.toUtf8().constData());
        return gui::IDOK;
    };

    {
        Tmainform form;
        form.show();
        if (!pdf) form.btnChoosePSClick();
        form.cbb2->setCurrentIndex(3);  // JPEG
        form.Page1NextClick();
        form.Page2NextClick();
        const QString page = QString::fromStdString((dir / "page.ppm").string());
        QElapsedTimer clock;
        double adding = 0, writing = 0;
        if (mode == "direct") {
            // Each page made and written to the document at once.
            TImageIO& io = form.IO();
            clock.start();
            for (int n = 0; n < pages; ++n) {
                PageSource source = PageSource::File(page.toStdString());
                PageOptions options;
                options.Document = pdf ? DocumentKind::Pdf : DocumentKind::PostScript;
                options.PaperWidth = 595;
                options.PaperHeight = 842;
                options.Coding = {false, PdfCoding::Jpeg, PsCoding::Jpeg};
                options.DetectBy = LoadBy::Extension;
                PageResult made = MakePage(source, options, io);
                if (!made) return 2;
                form.ImageView1->Update();
                io.AddFinishedPage(*made.Page);
            }
            adding = clock.elapsed() / 1000.0;
            clock.restart();
            if (pdf)
                io.EndPdfDocument();
            else
                io.EndPsDocument();
            writing = clock.elapsed() / 1000.0;
        } else {
            QStringList files;
            for (int n = 0; n < pages; ++n) files << page;
            clock.start();
            form.AddFilesAsPages(files);
            adding = clock.elapsed() / 1000.0;
            if (form.PageStrip1->PageCount() != pages) return 3;
            clock.restart();
            form.Page3NextClick();
            writing = clock.elapsed() / 1000.0;
            if (form.CurrentPage() != 4) return 4;
        }
        const auto document = dir / (pdf ? "Quirelle_PDF.pdf" : "Quirelle_PS.ps");
        std::printf(
            "%s %s, %d pages: adding %.1f s (%.0f ms a page), writing %.1f s, peak RSS %.0f MB, document %.0f MB\n",
            mode.c_str(), pdf ? "PDF" : "PostScript", pages, adding, 1000 * adding / pages, writing, PeakMiB(),
            std::filesystem::file_size(document) / 1048576.0);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
