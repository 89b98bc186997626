// Builds a document of many pages whose image streams are spooled to temporary files as they are
// made, writes it to a file in the temporary folder, and reports wall time, throughput, peak
// resident memory (which should stay near one image, not grow with the document) and whether every
// temporary file is gone afterwards. Arguments: pages (default 64), MiB per image (default 8), and
// optionally a path where the document is kept for inspection (otherwise it is deleted).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/processtimes.h"
#include "output/pdf/iepdfdocument.h"
#include "output/pdf/iepdfobjects.h"
#include "platform/iestreams.h"
#include "platform/iesystem.h"

namespace {

using quirelle::bench::PeakMiB;

// Counts the entries in dir whose names start with "ietemp-". main compares this count before and
// after the document's objects are destroyed.
size_t SpoolFilesIn(const std::filesystem::path& dir) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("ietemp-")) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quirelle;
    using Clock = std::chrono::steady_clock;
    const int pages = argc > 1 ? std::atoi(argv[1]) : 64;
    // The shift turns MiB into bytes: the default 8 becomes 8 << 20 = 8388608. The ternary's type
    // is long long, so large arguments do not overflow an int.
    const int64_t imageBytes = (argc > 2 ? std::atoll(argv[2]) : 8) << 20;
    const int width = 2048;
    // Three bytes per RGB pixel at a fixed width of 2048. For 8 MiB, 8388608 / 6144 = 1365 rows
    // after truncation, so an image holds 8386560 bytes, a little under the request.
    const int height = static_cast<int>(imageBytes / (3 * width));

    const std::filesystem::path dir = std::filesystem::path(TempDirectory()) / "quirelle-pdf-bench";
    std::filesystem::create_directories(dir);
    // dir is taken from TempDirectory() before the override is set, so dir itself lies under the
    // usual temporary folder. The spool check below counts files only in dir.
    TempDirectoryOverride = dir.string();
    const bool keep = argc > 3;
    const std::filesystem::path output = keep ? std::filesystem::path(argv[3]) : dir / "document.pdf";
    // Counting first means that files left in dir by an earlier run do not make this run fail.
    const size_t filesBefore = SpoolFilesIn(dir);

    const auto start = Clock::now();
    double buildSeconds = 0;
    double peakWhileBuilding = 0;
    {
        PdfObjectList list;
        PdfPageList pageList;
        std::vector<std::unique_ptr<TIEPDFStreamObject>> images;
        std::vector<std::unique_ptr<TIEPDFStreamObject>> contents;
        auto catalog = CreateCatalog(list);
        auto resources = std::make_unique<TIEPDFDictionaryObject>();
        // One resources dictionary is passed to every CreatePage call below, so all pages share a
        // single XObject dictionary.
        resources->Shared = true;
        auto xobjects = std::make_unique<TIEPDFDictionaryObject>();
        // This reference is kept before ownership moves into resources, so that each page's image
        // can still be entered in the dictionary later.
        TIEPDFDictionaryObject& xobjectDict = *xobjects;
        resources->Add("XObject", std::move(xobjects));
        AddIndirect(list, *resources);

        for (int page = 1; page <= pages; ++page) {
            std::vector<uint8_t> pixels(static_cast<size_t>(3) * width * height);
            // Only every 4096th byte is set, to page + i truncated to 8 bits. The rest stays zero,
            // so building the pixels costs little next to spooling them.
            for (size_t i = 0; i < pixels.size(); i += 4096) pixels[i] = static_cast<uint8_t>(page + i);
            auto image = std::make_unique<TIEPDFStreamObject>(std::move(pixels));
            image->Dictionary().Add("ColorSpace", std::make_unique<TIEPDFNameObject>("DeviceRGB"));
            image->Dictionary().Add("BitsPerComponent", std::make_unique<TIEPDFNumericObject>(8));
            // Insert at positions 0 and 1 puts Type and Subtype ahead of the ColorSpace and
            // BitsPerComponent entries that were added first.
            image->Dictionary().Insert(0, "Type", std::make_unique<TIEPDFNameObject>("XObject"));
            image->Dictionary().Insert(1, "Subtype", std::make_unique<TIEPDFNameObject>("Image"));
            image->Dictionary().Add("Width", std::make_unique<TIEPDFNumericObject>(width));
            image->Dictionary().Add("Height", std::make_unique<TIEPDFNumericObject>(height));
            AddIndirect(list, *image);
            image->SpoolToTempFile();

            // In PDF content syntax, q and Q save and restore the graphics state, cm scales the
            // unit image square to 595 x 842 points, and Do paints the XObject named lm followed
            // by the page number.
            const std::string text = "q\n595 0 0 842 0 0 cm\n/lm" + std::to_string(page) + " Do\nQ";
            auto content = std::make_unique<TIEPDFStreamObject>(
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
            AddIndirect(list, *content);
            // The name must match the one used in the content stream above. It refers to the
            // image's object number with generation 0.
            xobjectDict.Add("lm" + std::to_string(page), std::make_unique<TIEPDFRefObject>(image->ObjectNumber, 0));
            auto box = std::make_unique<TIEPDFArrayObject>();
            for (double v : {0.0, 0.0, 595.0, 842.0}) box->Add(std::make_unique<TIEPDFNumericObject>(v));
            CreatePage(list, pageList, resources.get(), content->ObjectNumber, std::move(box));
            // The owning pointers stay in these vectors for the whole scope, so every object added
            // to list still exists when WriteObjects runs.
            images.push_back(std::move(image));
            contents.push_back(std::move(content));
        }
        auto tree = CreatePagesTree(list, pageList);
        auto info = std::make_unique<TIEPDFDictionaryObject>();
        info->Add("CreationDate", std::make_unique<TIEPDFStringObject>("D:20261209134502"));
        AddIndirect(list, *info);
        // Build time and peak memory are taken before the file is written, so the printed peak
        // reflects spooling alone.
        buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        peakWhileBuilding = PeakMiB();

        // The header, the objects, and the cross-reference table with the trailer are written in
        // that order; info becomes the trailer's Info entry.
        TIEWideFileStream out(output, OpenCreate);
        WritePdfHeader(out);
        WriteObjects(out, list);
        WriteXrefAndTrailer(out, list, info.get());
    }
    // The write time printed below is this total minus buildSeconds.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The size is read before the document is deleted in the non-keep case.
    const double fileMiB = static_cast<double>(std::filesystem::file_size(output)) / (1 << 20);
    if (!keep) std::filesystem::remove(output);
    const bool gone = SpoolFilesIn(dir) == filesBefore;
    std::filesystem::remove(dir);

    std::printf("document: %d pages, %.1f MiB per image, file %.1f MiB\n", pages,
                static_cast<double>(imageBytes) / (1 << 20), fileMiB);
    std::printf("build and spool: %.2f s; write: %.2f s (%.0f MiB/s); total %.2f s\n", buildSeconds,
                seconds - buildSeconds, fileMiB / (seconds - buildSeconds), seconds);
    std::printf("peak resident memory: %.1f MiB after building, %.1f MiB at the end\n", peakWhileBuilding, PeakMiB());
    std::printf("temporary files removed: %s\n", gone ? "yes" : "NO");
    // The exit status is 1 when any spool file outlived its object, so a script can detect
    // leftovers.
    return gone ? 0 : 1;
}
