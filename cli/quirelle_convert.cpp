// quirelle-convert: the engine from the command line. Image files in, one PDF or PostScript
// document out, with the wizard's paper sizes and compressions; also the format of files as the
// engine detects them, and an image decoded to PNM as the engine loads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acquire/iexAcquire.h"
#include "cli/documentoutput.h"
#include "cli/inputsource.h"
#include "cli/pagepipeline.h"
#include "io/ieengine.h"
#include "io/ieformattable.h"
#include "io/ieloadexplain.h"
#include "io/iepage.h"
#include "io/ieformats.h"
#include "io/iepages.h"
#include "io/ieurl.h"
#include "io/iepapers.h"
#include "io/imageio.h"
#include "platform/ieclock.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "recognise/ocrengine.h"
#include "platform/ietext.h"
#include "platform/ieversion.h"

namespace {

using namespace quirelle;
namespace fs = std::filesystem;

// Put in front of every message on standard error by Report and UsageError, and printed with
// kVersion by --version.
constexpr const char* kProgram = "quirelle-convert";
// QUIRELLE_VERSION is a macro supplied from outside this file; --version prints it after the
// program name.
constexpr const char* kVersion = QUIRELLE_VERSION;

// Exit statuses.
constexpr int kDone = 0, kFailed = 1, kUsage = 2, kSkipped = 3;

// One -c choice. automatic asks the page maker to choose per page. An empty pdf or ps makes Run
// refuse the choice for that document kind, so "none", "lzw" and "flate" can only be used for PDF.
struct Compression {
    const char* name;
    bool automatic;
    std::optional<PdfCoding> pdf;  // none: not available for PDF
    std::optional<PsCoding> ps;    // none: not available for PostScript
};
// auto (each page as suits it best, compressed data passed through where it can be), the
// wizard's four choices mapped as the wizard maps them, and none, lzw and flate for PDF.
constexpr Compression kCompressions[] = {{"auto", true, PdfCoding::Flate, PsCoding::RunLength},
                                         {"rle", false, PdfCodingForChoice[0], PsCodingForChoice[0]},
                                         {"g3", false, PdfCodingForChoice[1], PsCodingForChoice[1]},
                                         {"g4", false, PdfCodingForChoice[2], PsCodingForChoice[2]},
                                         {"jpeg", false, PdfCodingForChoice[3], PsCodingForChoice[3]},
                                         {"none", false, PdfCoding::None, std::nullopt},
                                         {"lzw", false, PdfCoding::Lzw, std::nullopt},
                                         {"flate", false, PdfCoding::Flate, std::nullopt}};

// The man-page text for --help. The line "@READABLE_FORMATS@" must appear in it exactly once:
// HelpText replaces it with the engine's format list, and std::string::replace throws
// std::out_of_range when find returns npos.
const char* const kHelp = R"(NAME
    quirelle-convert - turn images into one PDF or PostScript document

SYNOPSIS
    quirelle-convert [OPTIONS] INPUT... -o OUTPUT
    quirelle-convert --list-sources
    quirelle-convert --detect FILE...
    quirelle-convert --decode FILE -o OUT.pnm [--alpha OUT.pgm]
    quirelle-convert --help | --version

DESCRIPTION
    Every INPUT image becomes one page of OUTPUT, in the order given. Each image is scaled
    to fit the paper, keeping its proportions, and placed at the top-left corner of its
    page. Black-and-white (1-bit) images stay black-and-white pages; all others become
    colour pages.

    INPUT is a file, an http://, https:// or ftp:// address (https certificates are
    verified), or "-" for standard input. Every page of a multi-page file (TIFF, DCX)
    becomes a page, in order; an animated GIF or WebP gives its first frame and a HEIF
    collection its primary image (see --all-frames); an icon file gives the one image the
    engine chooses from it. A photo whose Exif data (JPEG) or Orientation field (TIFF) says
    it was taken turned is turned upright; HEIF pictures and camera raw files come turned
    as the file says.

    Inputs are recognised by their content; the extension only breaks ties. Readable
    formats:
@READABLE_FORMATS@

    OUTPUT is written to a temporary file beside it and renamed into place when it is
    complete: an existing OUTPUT survives any failure, no partial document is left, and
    runs writing the same OUTPUT at once each leave a whole document. A file that is
    replaced keeps its permissions and its group; a new file gets them from the umask.
    When OUTPUT is a symbolic link, the file it leads to is replaced and the link stays
    a link. Devices, pipes, sockets, "-", /dev/stdout, /dev/stderr and /dev/fd/N are
    written directly, in order, once the document is complete; when writing there
    fails, the output may be incomplete. OUTPUT may not be one of the inputs.

    --scan ID may stand among the inputs, any number of times: every image that
    acquisition source delivers (every sheet of a document feeder, every picture of a
    camera or phone in the device's order) becomes a page at that place. --list-sources
    shows the sources and their ids: "twain:" and a SANE device for scanners,
    "camera:MODEL@PORT" for cameras and phones (through libgphoto2), "folder:" and the
    mount point for the DCIM folder of a mounted memory card, camera or phone.

OPTIONS
    -o, --output FILE
           The document to write. Its kind follows the extension: .pdf for PDF, .ps or
           .eps for PostScript. "-" writes to standard output (not to a terminal), with
           --kind.

    --kind pdf|ps
           The document kind, whatever the extension of OUTPUT.

    -p, --paper NAME
           A0, A1, A2, A3, A4, A5, A6, B5, letter, legal, ledger or 11x17, in any case.
           Default: A4.

    -c, --compression NAME
           auto   (default) each page as suits it: compressed data the document can
                  carry passes through unchanged (JPEG files; a single-strip CCITT G4
                  TIFF page and a PNG file without transparency, up to 8 bits and not
                  interlaced, into PDF); other 1-bit pages CCITT Group 4; other pages
                  Flate in PDF, run-length in PostScript. Lossless: pixels are never
                  changed, and a photo to be turned upright is decoded and turned.
           rle    run-length, lossless
           g3     CCITT Group 3 (2-D) for black-and-white pages
           g4     CCITT Group 4 for black-and-white pages
           jpeg   JPEG for colour pages (black-and-white pages get CCITT Group 3)
           none   no compression (PDF only)
           lzw    LZW, lossless (PDF only)
           flate  Flate (zlib) with PNG predictors, lossless (PDF only)
           With g3 and g4, colour pages are run-length coded in PostScript and stored
           uncompressed in PDF.

    --pdfa
           Write an archival PDF: PDF/A-1b (ISO 19005-1, level B), as archives, courts
           and public offices ask for. The document carries its title, author and the
           other texts also as XMP metadata, and an sRGB output intent; CMYK images get
           the press profile. PDF only, and not with -c lzw, which PDF/A does not allow.

    --ocr LANG[+LANG...]
           Make the text searchable: recognise the text of every page (Tesseract) and
           lay it invisibly over the page, so that PDF viewers find, select and copy the
           words where they stand while the page looks as before. LANG names the
           language of the text (eng, deu, fra, rus, ...; several joined by "+", the main
           one first); the languages installed are Debian's tesseract-ocr-LANG packages.
           Pages are also turned upright by their text, a sheet fed upside down or
           sideways included, unless --no-auto-rotate is given. A page whose text cannot
           be recognised is written without text, with a warning. PDF only.

    --deskew
           Straighten pages: the slant of a page's lines of text (up to about 12
           degrees either way) is measured and the page turned straight, white filling
           the corners; black-and-white pages stay black-and-white. Pages under 0.1
           degree off, and pages without lines to measure (photos), stay as they are.

    --crop
           Cut a sheet smaller than the scanner's glass out of the darker lid around it
           (a card or an A5 sheet on an A4 flatbed becomes a page of its own size).
           Scans without visible lid stay whole.

    --skip-blank[=PERCENT]
           Leave out blank pages: a page is blank when, apart from a 1% margin, fewer
           than PERCENT (default 0.15) of its pixels are darker than 70% white, not
           counting dust specks and punch holes. Each page left out is reported; when
           every page is blank, no document is written (status 1).

           These three apply to pages as they are decoded; a page they leave as it was
           keeps its data passing through.

    --title TEXT
           The document title: the PDF Info dictionary's Title and the PostScript
           %%Title line.

    --author TEXT, --subject TEXT, --keywords TEXT, --creator TEXT, --producer TEXT
           The other entries of the PDF Info dictionary.

           TEXT is UTF-8 in any language; text that is not valid UTF-8 is refused.
           PDF readers show it as given. In PostScript, where comments are 7-bit, a
           title beyond printable ASCII is written as a PostScript string with octal
           escapes, and a title is cut to fit the 255-character comment line.

    --jpeg-quality N
           JPEG quality from 1 to 100. Default: 80.

    -j, --jobs N
           Load and encode pages on N workers (default: the number of cores). Pages
           are written in input order, at most N + 1 pages are held at once, and the
           document is the same whatever N is.

    --scan ID
           An input: every image the acquisition source ID delivers, as pages at this
           place. Scanners are reached through SANE; their ids are "twain:" and the SANE
           device name, for example twain:test:0 or twain:epson2:libusb:001:004.

    --resolution DPI
           The resolution of scans, where the device has that setting.

    --mode color|gray|bw
           Scan in colour, in gray or in black and white (1 bit per pixel), where the
           device offers the mode.

    --source flatbed|adf|duplex
           Scan from the flatbed, from the automatic document feeder, or both sides of
           each sheet from the feeder (front and back become consecutive pages), where
           the device has them.

    --list-sources
           For each acquisition source print one line: its id, a tab, its interface
           (TWN scanner, WIA camera, DCM camera folder), a tab, its kind (SCN scanner,
           CAM camera, DRV drive, --- unknown), a tab and its name (a scanner's maker
           and model, as "Epson Perfection V39").

    --progress, --no-progress
           Report each page on standard error as it joins the document. On by
           default when standard error is a terminal.

    --first-frame
           Take only the first page or frame of every input.

    --all-frames
           Every frame of an animated GIF or WebP becomes a page, as it is shown at that
           frame, and every image of a HEIF or AVIF collection.

    --no-auto-rotate
           Keep the pixels as stored, whatever the file's orientation (or, with --ocr,
           its text) says.

    --keep-going
           An input that cannot be read is reported and skipped, and the document is made
           from the others (exit status 3). Without it the first unreadable input stops the
           run and no document is written.

    --detect FILE...
           For each FILE print one line: the path, a tab, the format id, a tab and the
           format's description ("unknown" for id 0). The content decides; the extension
           names formats that have no signature of their own.

    --decode FILE -o OUT.pnm [--alpha OUT.pgm]
           Load FILE (a file, an address or "-") as the engine loads it, without turning
           it upright, and write the image as PNM: P4 for 1-bit images, P6 otherwise.
           With --alpha, also write the image's alpha plane as a P5 file when it has one.

    -h, --help
           Show this text.

    --version
           Show the version.

EXIT STATUS
    0   the document (or every detection or decoding) was written
    1   an input, a scan source or the output failed; the message names the file or the
        source and the reason
    2   bad usage (also an OUTPUT that is one of the inputs)
    3   with --keep-going: the document was written, but some inputs were skipped

ENVIRONMENT
    TMPDIR
           Where large images and PDF image data wait while the document is built, and
           where a document for a device, a pipe or standard output is built.
    SOURCE_DATE_EPOCH
           When set, the creation date written into documents, so that outputs are
           reproducible.
    SANE_CONFIG_DIR
           Where SANE finds its configuration (dll.conf names the scanner backends).
    QUIRELLE_SCAN_TIMEOUT
           Seconds a scanner may make no progress before its scan is ended with a
           message (default 60).
    QUIRELLE_LIBSANE
           The SANE library to load instead of the system's libsane (for tests).
    QUIRELLE_CAMERA_DIRS
           Folders (separated by ":") that stand for cameras, each listed as
           "camera:Directory Browse@disk:FOLDER".
    QUIRELLE_MOUNTINFO, QUIRELLE_SYSFS
           A mount table and a folder that stand for /proc/self/mountinfo and /sys when
           camera folders are looked for.

EXAMPLES
    Three scans into an A4 PDF with Group 4 compression:
        quirelle-convert scan1.pbm scan2.pbm scan3.pbm -c g4 -o letter.pdf

    Scanned letters in German and English as a searchable PDF:
        quirelle-convert letter*.jpg --ocr deu+eng -o letters.pdf

    The same scans as an archival PDF/A-1b document with a title:
        quirelle-convert scan1.pbm scan2.pbm scan3.pbm --pdfa --title "Lease 2026" -o lease.pdf

    Photos into a letter-size PDF with JPEG pages and a title:
        quirelle-convert IMG_0001.jpg IMG_0002.jpg -p letter -c jpeg --title "Holiday" -o holiday.pdf

    The same pages as PostScript for a printer:
        quirelle-convert IMG_0001.jpg IMG_0002.jpg -c jpeg -o holiday.ps

    Every page of a fax TIFF and a picture from the web, upright, into standard output:
        quirelle-convert fax.tif https://example.org/photo.jpg -o - --kind pdf > out.pdf

    An image from another program, and a folder of scans where some may be damaged:
        convert logo.svg png:- | quirelle-convert - -o logo.pdf
        quirelle-convert --keep-going scans/*.jpg -o scans.pdf

    Every sheet in the document feeder, in gray at 300 dpi, after a cover page:
        quirelle-convert cover.png --scan twain:test:0 --source adf --mode gray --resolution 300 -o scans.pdf

    What the engine makes of some files:
        quirelle-convert --detect *.jpg mystery.bin

    An image as the engine reads it, for a closer look:
        quirelle-convert --decode photo.jpg -o photo.ppm
)";

// The help text with the formats the engine reads, from its format table.
std::string HelpText() {
    // --help is handled while the arguments are still being read, before Run initialises the
    // engine, so the engine is initialised here before its format table is read.
    InitializeEngine();
    std::string formats;
    // Each readable format becomes an indented line, for example "        Description (exts)".
    // When the row has notes, a second, deeper-indented line follows.
    for (const FormatRow* row : ReadableFormatRows()) {
        std::string line = std::string("        ") + row->Description;
        const std::string extensions = ExtensionsText(*row);
        if (!extensions.empty()) line += " (" + extensions + ")";
        // Notes is tested by its first character, so a row whose notes are an empty string gets no
        // notes line.
        if (*row->Notes) line += std::string("\n            ") + row->Notes;
        formats += line + "\n";
    }
    // Drops the newline after the last format. The marker's own line ending in kHelp then ends the
    // list, and no blank line appears before the next paragraph.
    if (!formats.empty()) formats.pop_back();
    std::string help = kHelp;
    const std::string mark = "@READABLE_FORMATS@";
    help.replace(help.find(mark), mark.size(), formats);
    return help;
}

// ---------------------------------------------------------------------------------------------
// Errors

int UsageError(const std::string& message) {
    // Every usage error ends with the --help hint and gives exit status 2, which keeps bad usage
    // apart from failed inputs (status 1).
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(), kProgram);
    return kUsage;
}

// Used for errors, warnings and notices alike. They all go to standard error, so a document
// written to standard output is never mixed with messages.
void Report(const std::string& message) { std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str()); }

// What a reader passed over in an image it still read whole: the page is made, the file named.
void ReportWarnings(const std::string& shown, int32_t page, const std::vector<std::string>& warnings) {
    // page is counted from 0. The first page (0) is named by its source alone, for example
    // "scan.tif: warning: …". Page index 2 reads "scan.tif: page 3: warning: …".
    for (const std::string& warning : warnings)
        Report(page > 0 ? FormatText("%s: page %d: warning: %s", shown.c_str(), page + 1, warning.c_str())
                        : shown + ": warning: " + warning);
}

// Engine failures about a file name it in their message; any other failure while writing a
// document gets the document's name in front.
void ReportFailure(const std::exception& e, const std::string& output) {
    // An engine exception that carries a file name already names that file in its message.
    // Prefixing the output's name would then point at the wrong file, so only other failures get
    // the prefix.
    const auto* engine = dynamic_cast<const EIEException*>(&e);
    if (engine && !engine->FileName.empty())
        Report(e.what());
    else
        Report(output + ": " + e.what());
}

// ---------------------------------------------------------------------------------------------
// Progress on standard error

class ProgressReporter {
public:
    // With enabled false, all three methods do nothing, so callers can call them unconditionally.
    explicit ProgressReporter(bool enabled) : enabled_(enabled) {}

    // Pages are made on worker threads; a line is shown for each as it joins the document.
    void StartPage(int page, int pages, const std::string& name) {
        if (!enabled_) return;
        // Kept until EndPage, so StartPage must come before EndPage for the same page. Example:
        // input 2 of 5, the first page of a three-page TIFF, gives "[2/5] fax.tif page 1/3".
        prefix_ = FormatText("[%d/%d] %s", page, pages, name.c_str());
    }
    void EndPage(const std::string& detail) {
        if (!enabled_) return;
        // Prints the stored prefix with the page maker's detail text, one line per page that
        // joined or was left out.
        std::fprintf(stderr, "%s: %s\n", prefix_.c_str(), detail.c_str());
    }
    void Message(const std::string& text) {
        if (enabled_) std::fprintf(stderr, "%s\n", text.c_str());
    }

private:
    // Decided once in Convert: the --progress choice, or whether standard error is a terminal, and
    // off whenever the document itself is written to standard error.
    bool enabled_;
    std::string prefix_;
};

// ---------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------
// Acquisition sources

// One line per acquisition source: id, API, kind and the name people know it by (a scanner's
// maker and model), tab-separated.
int ListSources() {
    // An I/O object of its own, used only to build the acquisition front end that enumerates
    // sources.
    TImageIO io;
    TIEAcquireParams acquire(io);
    // The sources of every acquisition interface, each as an id and a description. The id is what
    // --scan accepts.
    const auto sources = acquire.ListSourceIds(kEveryAcquireApi);
    for (const auto& [id, source] : sources)
        std::printf("%s\t%s\t%s\t%s\n", id.c_str(), AcquireApiText(source.Api), AcquireKindText(source.Kind),
                    source.Shown().c_str());
    // The notice goes to standard error and the status is still 0, so standard output simply stays
    // empty when nothing is found.
    if (sources.empty()) Report("no acquisition sources were found");
    return kDone;
}

// ---------------------------------------------------------------------------------------------
// Commands

// A --scan among the inputs: the source's images go before inputs[position].
struct ScanInput {
    // The number of file inputs given before this --scan. Run records it, and Convert puts the
    // source's pages before the file at that index. A value equal to the number of files puts them
    // at the end.
    size_t position = 0;
    std::string id;
};

// Everything the command line set, filled by Run and then checked there against the chosen mode
// (convert, --detect, --decode or --list-sources).
struct Options {
    std::vector<std::string> inputs;
    std::vector<ScanInput> scans;
    AcquireSettings scanSettings;
    bool listSources = false;
    std::string output;
    std::string kind;  // "pdf" or "ps"
    // Points into the shared PaperSizes table and never owns it. -p replaces it with the matching
    // table entry.
    const PaperSize* paper = &PaperSizes[kDefaultPaperIndex];
    // Points into kCompressions. Run checks that the entry has a coding for the chosen document
    // kind before Convert uses it.
    const Compression* compression = &kCompressions[0];  // auto
    // Unset and empty are the same for the PDF Info entries, because Convert uses value_or("").
    // The PostScript title is only set when the option was given.
    std::optional<std::string> title, author, subject, keywords, creator, producer;
    int jpegQuality = 80;
    // Unset means progress is shown when standard error is a terminal.
    std::optional<bool> progress;
    bool detect = false;
    bool decode = false;
    std::string alpha;
    FramePolicy frames = FramePolicy::Pages;
    bool autoRotate = true;
    bool keepGoing = false;
    bool pdfa = false;  // PDF/A-1b
    CleanOptions clean;  // --deskew, --crop, --skip-blank
    std::string ocr;    // text recognition languages ("eng", "deu+eng"); empty: none
    // Run replaces 0 with the number of cores (at least 1) before Convert runs, so MakePages never
    // receives 0 from here.
    int jobs = 0;  // 0: the number of cores
};

// Builds the whole document from MadePage results handed over in input order. Nothing reaches
// OUTPUT unless every step succeeds and pending.Commit runs. Returns 0, 1, or 3 when --keep-going
// skipped inputs.
int Convert(const Options& o, const OutputTarget& target) {
    // Run has already set kind to "pdf" or "ps", from --kind or from the output's extension.
    const bool pdf = o.kind == "pdf";
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // Progress on standard error would end up inside a document written there.
    const bool documentOnStderr = target.kind == OutputTarget::Descriptor && target.descriptor == STDERR_FILENO;
    ProgressReporter progress(o.progress.value_or(terminal) && !documentOnStderr);

    // One parameter set serves both kinds. For PostScript its media size and title are read when
    // the document is opened; for PDF its Info texts are read when the document is closed.
    TIOParamsVals p;
    int pageNumber = 0, skipped = 0, leftOut = 0;
    try {
        // The document is written to PendingOutput's own path. Leaving this block by return or
        // exception before Commit abandons that file.
        PendingOutput pending(target);
        TIEWideFileStream stream(pending.Path(), OpenCreate);
        std::unique_ptr<PdfDocState> pdfDocument;
        std::unique_ptr<PsDocState> psDocument;
        if (pdf) {
            pdfDocument = PdfOpenDocument(o.pdfa ? PdfConformance::PdfA1b : PdfConformance::Plain);
        } else {
            p.PsMediaWidth = o.paper->Width;
            p.PsMediaHeight = o.paper->Height;
            if (o.title) p.PsDocTitle = *o.title;
            // The PostScript document is opened on the stream right away, with the creation date
            // from DocumentDate. The PDF state is only given the stream when it is closed.
            psDocument = PsOpenDocument(stream, p, DocumentDate());
        }
        PageSettings settings;
        PageOptions& options = settings.page;
        options.Document = pdf ? DocumentKind::Pdf : DocumentKind::PostScript;
        options.Coding.Automatic = o.compression->automatic;
        // Run refuses a compression that lacks a coding for the chosen kind. These fallbacks
        // therefore only fill the coding of the kind that is not being written.
        options.Coding.Pdf = o.compression->pdf.value_or(PdfCoding::Flate);
        options.Coding.PostScript = o.compression->ps.value_or(PsCoding::RunLength);
        options.JpegQuality = o.jpegQuality;
        options.PaperWidth = o.paper->Width;
        options.PaperHeight = o.paper->Height;
        options.Frames = o.frames;
        options.TurnUpright = o.autoRotate;
        options.Clean = o.clean;
        options.OcrLanguages = o.ocr;
        // The scan settings are given once here, for every --scan input.
        settings.scan = o.scanSettings;
        // Scans stand among the inputs at their places.
        std::vector<PageInput> inputs;
        // The index runs one past the last file so that scans given after every file are still
        // placed. Scans at the same position keep their command-line order. Example: "a.png --scan
        // S b.png" gives a.png, S, b.png.
        for (size_t i = 0; i <= o.inputs.size(); ++i) {
            for (const ScanInput& scan : o.scans)
                if (scan.position == i) inputs.push_back({scan.id, true});
            if (i < o.inputs.size()) inputs.push_back({o.inputs[i], false});
        }
        // The denominator of the progress "[n/N]" prefix. It counts inputs, not pages.
        const int inputCount = static_cast<int>(inputs.size());
        std::string failure;
        std::string lastInput;
        int inputNumber = 0;
        // take is called on this thread in input order. So the counters, the stream and the
        // document state below are touched by one thread only, even when pages are made on o.jobs
        // workers.
        MakePages(inputs, settings, o.jobs, [&](MadePage& page) {
            // Counts the inputs reached. Each input's first page, or a change of input name,
            // starts a new one. Example: a.tif pages 0 and 1 and then b.png page 0 give input
            // numbers 1, 1 and 2.
            if (page.page == 0 || page.input != lastInput) ++inputNumber;
            lastInput = page.input;
            // A failure arrives as its own MadePage with no finished page. It stands for the whole
            // input or for the rest of its pages.
            if (!page.failure.empty()) {
                if (!o.keepGoing) {
                    // Kept for after the run: the report and status 1 are given once MakePages has
                    // returned.
                    failure = page.failure;
                    return false;
                }
                // With --keep-going the input (or the rest of its pages) is skipped and the run
                // goes on.
                Report(page.failure + " (skipped)");
                ++skipped;
                return true;
            }
            // Example: page index 1 of a five-page file reads "fax.tif page 2/5". A scan page with
            // index 3, whose count stays at 1, reads "S page 4". An input's single page is shown
            // by its name alone.
            const std::string name = page.pages > 1   ? FormatText("%s page %d/%d", page.input.c_str(), page.page + 1, page.pages)
                                     : page.page > 0 ? FormatText("%s page %d", page.input.c_str(), page.page + 1)
                                                     : page.input;
            progress.StartPage(inputNumber, inputCount, name);
            // Present whenever failure is empty, because the page maker sets either finished or
            // failure.
            FinishedPage& finished = *page.finished;
            ReportWarnings(page.input == "-" ? "standard input" : page.input, page.page, finished.Warnings);
            // A page that --skip-blank found blank. It is reported and counted but never added, so
            // it does not advance pageNumber.
            if (finished.LeftOut) {
                // "page 4 (scan twain:..., sheet 4): blank, left out": the page's place among
                // all the pages, and where it came from.
                const bool scan =
                    std::any_of(o.scans.begin(), o.scans.end(), [&](const ScanInput& s) { return s.id == page.input; });
                const std::string from = scan ? FormatText("scan %s, sheet %d", page.input.c_str(), page.page + 1)
                                         : page.pages > 1 || page.page > 0
                                             ? FormatText("%s, page %d", page.input.c_str(), page.page + 1)
                                             : page.input;
                // The page's place among all pages, kept and left out. Example: after 3 pages
                // written and 1 left out, the next blank page is reported as "page 5".
                Report(FormatText("page %d (%s): blank, left out", pageNumber + leftOut + 1, from.c_str()));
                ++leftOut;
                progress.EndPage(finished.Detail);
                return true;
            }
            // The PDF state takes over the encoded page and the recognised words. PostScript pages
            // are written through the stream at once.
            if (pdf)
                PdfAppendPageImage(*pdfDocument, std::move(*finished.Pdf), o.paper->Width, o.paper->Height, finished.Words);
            else
                PsAppendPageImage(*psDocument, stream, *finished.PostScript, o.paper->Width, o.paper->Height);
            ++pageNumber;
            progress.EndPage(finished.Detail);
            return true;
        });
        // The document is abandoned on a failure: the pending file goes, OUTPUT stays as it was.
        if (!failure.empty()) {
            Report(failure);
            return kFailed;
        }
        // Checked before the general case. Pages that were all left out as blank get their own
        // message, apart from a run where every input was skipped as unreadable.
        if (pageNumber == 0 && leftOut > 0) {
            Report(o.output + ": every page is blank, so no document was written");
            return kFailed;
        }
        // With --keep-going and every input skipped, nothing was added: no document is written and
        // the status is 1, not 3.
        if (pageNumber == 0) {
            Report(o.output + ": no input could be read, so no document was written");
            return kFailed;
        }
        if (pdf) {
            // The Info texts are filled only now, just before the PDF is closed, since only the
            // closing call takes the parameter set.
            p.PdfInfoTitle = o.title.value_or("");
            p.PdfInfoAuthor = o.author.value_or("");
            p.PdfInfoSubject = o.subject.value_or("");
            p.PdfInfoKeywords = o.keywords.value_or("");
            p.PdfInfoCreator = o.creator.value_or("");
            p.PdfInfoProducer = o.producer.value_or("");
            PdfCloseDocument(pdfDocument, stream, p, DocumentDate());
        } else {
            PsCloseDocument(psDocument, stream);
        }
        // OUTPUT is replaced only here, after the document was closed completely. The final "N
        // pages" message comes after this, so it never reports a document that was not written.
        pending.Commit();
        progress.Message(FormatText("%s: %d page%s", o.output.c_str(), pageNumber, pageNumber == 1 ? "" : "s"));
    } catch (const std::exception& e) {
        ReportFailure(e, o.output);
        return kFailed;
    }
    // Checked after the document was committed. Skipped inputs turn a successful run into status
    // 3, with the count named, for example "written without 2 unreadable inputs".
    if (skipped > 0) {
        Report(FormatText("%s: written without %d unreadable input%s", o.output.c_str(), skipped, skipped == 1 ? "" : "s"));
        return kSkipped;
    }
    return kDone;
}

// Prints one line for each path and goes on after a bad one. The status becomes 1 if any path was
// missing or not a regular file.
int Detect(const std::vector<std::string>& files) {
    int status = kDone;
    for (const std::string& file : files) {
        // The error_code forms keep a path that cannot be examined from throwing; it is reported
        // like a missing file.
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            Report(file + (fs::exists(file, ec) ? ": not a regular file" : ": no such file"));
            status = kFailed;
            continue;
        }
        // As the converter loads: the content decides, the extension breaks ties (formats such as
        // the wireless bitmap have no content signature at all).
        int32_t id = DetectFileFormat(file, false);
        // The extension includes its dot (for example ".wbmp"). A file whose content and extension
        // both fail stays at id 0 and prints "unknown".
        if (id == 0) id = FormatIdFromExtension(fs::path(file).extension().string());
        const TIEFileFormatInfo* info = id != 0 ? FormatRegistryFind(id) : nullptr;
        std::printf("%s\t%d\t%s\n", file.c_str(), id, info ? info->Description.c_str() : "unknown");
    }
    return status;
}

// bits and channels choose the PNM variant the format table's writer produces: 1 bit with 1
// channel for P4, 8 bits with 3 channels for P6, and 8 bits with 1 channel for the alpha plane's
// P5.
void WritePnmFile(const OutputTarget& target, TIEBitmap& bitmap, int32_t bits, int32_t channels) {
    TIOParamsVals params;
    params.ChannelBits = bits;
    params.ChannelCount = channels;
    ProgressRecord progress;
    uint8_t cancel = 0;
    // The writer reports failure by setting this flag. It is read after the stream has been
    // closed, so the file is complete or abandoned before Commit.
    progress.CancelFlag = &cancel;
    PendingOutput pending(target);
    {
        TIEWideFileStream file(pending.Path(), OpenCreate);
        FindFormatRow(iofmtPXM)->Write(file, bitmap, params, progress);  // the PNM writer
    }
    // Throwing here skips Commit, so the pending file is abandoned and an existing output is left
    // as it was.
    if (cancel) throw EIEException("the image could not be written as PNM");
    pending.Commit();
}

// Loads the one input, reads its image from io's bitmap, writes it as PNM to target and, when
// asked and present, writes its alpha plane to alphaTarget. Returns 0 or 1.
int Decode(const Options& o, const OutputTarget& target, const std::optional<OutputTarget>& alphaTarget) {
    TImageIO io;
    InputSource input(o.inputs.front());
    // FetchInput reads an address or standard input into memory. An empty result means success.
    std::string failure = FetchInput(input, io);
    if (failure.empty()) {
        // The image as it is loaded: not turned upright, transparency kept.
        PageSource source = input.inMemory ? PageSource::Memory(input.Shown(), input.data, input.extensionHint)
                                           : PageSource::File(input.name, input.Shown());
        PageOptions options;
        // Asks MakePage for the loaded image itself, not an encoded page. The bitmap is left in
        // io, where it is read below.
        options.Output = PageOutput::Image;
        options.TurnUpright = false;
        const PageResult result = MakePage(source, options, io);
        if (!result) failure = result.Failure->Text;
    }
    if (!failure.empty()) {
        Report(failure);
        return kFailed;
    }
    // Warnings are read from io, which MakePage loaded into. They are shown as for the first page,
    // without a page number.
    ReportWarnings(input.Shown(), 0, io.LastWarnings);
    TIEBitmap& image = *io.Bitmap();
    try {
        // A 1-bit image becomes P4. Any other format is written with 8 bits and 3 channels, as P6.
        if (image.Format() == ie1g)
            WritePnmFile(target, image, 1, 1);
        else
            WritePnmFile(target, image, 8, 3);
        // An image without an alpha plane writes no alpha file at all, even when --alpha was
        // given.
        if (alphaTarget && image.HasAlphaPlane()) {
            // The plane is copied into a bitmap of its own, so the writer is given an ordinary
            // single-plane image.
            TIEBitmap alpha;
            alpha.CopyFrom(*image.AlphaPlane());
            WritePnmFile(*alphaTarget, alpha, 8, 1);
        }
    } catch (const std::exception& e) {
        ReportFailure(e, o.output);
        return kFailed;
    }
    return kDone;
}

// ---------------------------------------------------------------------------------------------
// The output, looked at before anything is read

// "-" writes to standard output, which must not be a terminal: a document there would only
// scramble it.
int RefuseTerminalOutput(const std::string& output) {
    // Only "-" is checked. A path that reaches a terminal by another name goes on to
    // ResolveOutput.
    if (output == "-" && ::isatty(STDOUT_FILENO) == 1)
        return UsageError("standard output is a terminal: redirect it or name an output file");
    // kDone here only means "go on"; callers stop on any other value.
    return kDone;
}

// Finds what OUTPUT names (following links) and refuses an output that is one of the inputs, which
// writing would destroy.
int ResolveOutput(const std::string& output, const std::vector<std::string>& inputs, std::optional<OutputTarget>& target) {
    try {
        // Resolve follows links and tells a file from a device, pipe or standard output. A failure
        // is reported with the output's name and gives status 1, not a usage error.
        target = OutputTarget::Resolve(output);
    } catch (const std::exception& e) {
        ReportFailure(e, output);
        return kFailed;
    }
    // InputOverwrittenBy gives the name of the first input that is the same file as the target, if
    // any. That is refused as bad usage, status 2.
    if (const auto input = InputOverwrittenBy(*target, inputs))
        return UsageError("output '" + output + "' is the same file as input '" + *input + "': writing it would destroy the input");
    return kDone;
}

// ---------------------------------------------------------------------------------------------
// Arguments

int Run(int argc, char** argv) {
    // Reads every argument first and only then checks which mode was asked for and what it needs.
    // Each mode's checks run in a fixed order, and the first failure decides the message and
    // status.
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    bool endOfOptions = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        // Only "--" options are split at the first "=". Example: "--paper=A4" gives arg "--paper"
        // and value "A4", while "-p=A4" stays one unknown option.
        if (!endOfOptions && arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            inlineValue = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        // An inline value wins. Otherwise the next argument is taken whatever it looks like, so
        // "-o -" names standard output, and an option at the very end has no value.
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 >= args.size()) return std::nullopt;
            (void)name;
            return args[++i];
        };
        auto need = [&](const char* name, std::string& out) -> bool {
            const auto v = value(name);
            if (!v) return false;
            out = *v;
            return true;
        };
        std::string v;
        // After "--", a lone "-", an empty argument and anything not starting with "-" are inputs,
        // kept in the order given.
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
            o.inputs.push_back(args[i]);
        } else if (arg == "--") {
            endOfOptions = true;
        } else if (arg == "-h" || arg == "--help") {
            // --help and --version end the run as soon as they are reached. Later arguments are
            // not checked, while an error before them has already returned.
            std::fputs(HelpText().c_str(), stdout);
            return kDone;
        } else if (arg == "--version") {
            std::printf("%s %s\n", kProgram, kVersion);
            return kDone;
        } else if (arg == "-o" || arg == "--output") {
            if (!need("--output", o.output)) return UsageError("option '" + arg + "' needs a file name");
        } else if (arg == "--kind") {
            if (!need("--kind", v)) return UsageError("option '--kind' needs pdf or ps");
            // Lower-cased first, so "PDF" is accepted as pdf.
            v = AsciiLower(v);
            if (v != "pdf" && v != "ps") return UsageError("unknown document kind '" + v + "' (use pdf or ps)");
            o.kind = v;
        } else if (arg == "-p" || arg == "--paper") {
            if (!need("--paper", v)) return UsageError("option '" + arg + "' needs a paper name");
            // Both the table's short name and the argument are lower-cased, so "a4", "A4" and
            // "LETTER" all match.
            const auto* paper = std::find_if(PaperSizes.begin(), PaperSizes.end(),
                                             [&](const PaperSize& p) { return AsciiLower(p.ShortName) == AsciiLower(v); });
            if (paper == PaperSizes.end())
                return UsageError("unknown paper '" + v + "' (A0 A1 A2 A3 A4 A5 A6 B5 letter legal ledger 11x17)");
            o.paper = paper;
        } else if (arg == "-c" || arg == "--compression") {
            if (!need("--compression", v)) return UsageError("option '" + arg + "' needs a compression name");
            const auto* c = std::find_if(std::begin(kCompressions), std::end(kCompressions),
                                         [&](const Compression& k) { return k.name == AsciiLower(v); });
            if (c == std::end(kCompressions))
                return UsageError("unknown compression '" + v + "' (auto rle g3 g4 jpeg none lzw flate)");
            o.compression = c;
        } else if (arg == "--title" || arg == "--author" || arg == "--subject" || arg == "--keywords" ||
                   arg == "--creator" || arg == "--producer") {
            // The six Info texts share one branch. field refers to the matching Options member and
            // is set only after the UTF-8 check passes.
            if (!need(arg.c_str(), v)) return UsageError("option '" + arg + "' needs a text");
            auto& field = arg == "--title"      ? o.title
                          : arg == "--author"   ? o.author
                          : arg == "--subject"  ? o.subject
                          : arg == "--keywords" ? o.keywords
                          : arg == "--creator"  ? o.creator
                                                : o.producer;
            // Documents hold text as Unicode; bytes that are not UTF-8 would only turn into
            // replacement characters, so they are refused here where the user can fix them.
            if (const size_t bad = FindInvalidUtf8(v); bad != std::string::npos)
                return UsageError(FormatText("option '%s' needs UTF-8 text: byte %zu (0x%02X) is not valid UTF-8", arg.c_str(),
                                           bad + 1, static_cast<unsigned>(static_cast<uint8_t>(v[bad]))));
            field = v;
        } else if (arg == "--jpeg-quality") {
            if (!need("--jpeg-quality", v)) return UsageError("option '--jpeg-quality' needs a number from 1 to 100");
            char* end = nullptr;
            const long q = std::strtol(v.c_str(), &end, 10);
            // end must reach the string's end, so "80x" and an empty value are refused, as is any
            // number outside 1 to 100.
            if (v.empty() || *end || q < 1 || q > 100) return UsageError("JPEG quality '" + v + "' is not a number from 1 to 100");
            o.jpegQuality = static_cast<int>(q);
        } else if (arg == "--scan") {
            if (!need("--scan", v)) return UsageError("option '--scan' needs a source id (--list-sources shows them)");
            // The scan's place is the number of files read so far. Files given later come after
            // its pages.
            o.scans.push_back({o.inputs.size(), v});
        } else if (arg == "--list-sources") {
            o.listSources = true;
        } else if (arg == "--resolution") {
            if (!need("--resolution", v)) return UsageError("option '--resolution' needs a number of dots per inch");
            char* end = nullptr;
            const long dpi = std::strtol(v.c_str(), &end, 10);
            // Whole numbers from 1 to 100000 are accepted. Whether the device uses the value is
            // left to the acquisition code.
            if (v.empty() || *end || dpi < 1 || dpi > 100000)
                return UsageError("resolution '" + v + "' is not a number of dots per inch");
            o.scanSettings.Resolution = static_cast<int>(dpi);
        } else if (arg == "--mode") {
            if (!need("--mode", v)) return UsageError("option '--mode' needs color, gray or bw");
            v = AsciiLower(v);
            // Both spellings of colour and gray are accepted, after lower-casing.
            if (v == "color" || v == "colour")
                o.scanSettings.Mode = ScanMode::Color;
            else if (v == "gray" || v == "grey")
                o.scanSettings.Mode = ScanMode::Gray;
            else if (v == "bw")
                o.scanSettings.Mode = ScanMode::BlackWhite;
            else
                return UsageError("unknown scan mode '" + v + "' (use color, gray or bw)");
        } else if (arg == "--source") {
            if (!need("--source", v)) return UsageError("option '--source' needs flatbed, adf or duplex");
            v = AsciiLower(v);
            if (v != "flatbed" && v != "adf" && v != "duplex")
                return UsageError("unknown scan source '" + v + "' (use flatbed, adf or duplex)");
            // flatbed is the remaining case, since the three names were checked just above.
            o.scanSettings.Source = v == "adf"      ? PaperSource::Feeder
                                    : v == "duplex" ? PaperSource::Duplex
                                                    : PaperSource::Flatbed;
        } else if (arg == "--progress") {
            o.progress = true;
        } else if (arg == "--no-progress") {
            o.progress = false;
        } else if (arg == "-j" || arg == "--jobs") {
            if (!need("--jobs", v)) return UsageError("option '" + arg + "' needs a number of workers");
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // The same strict number check as for --jpeg-quality. The range is 1 to 256, and 0 is
            // refused because 0 stands for "the number of cores".
            if (v.empty() || *end || n < 1 || n > 256) return UsageError("number of workers '" + v + "' is not a number from 1 to 256");
            o.jobs = static_cast<int>(n);
        } else if (arg == "--first-frame") {
            // --first-frame and --all-frames overwrite one field, so the last one given wins.
            o.frames = FramePolicy::FirstOnly;
        } else if (arg == "--all-frames") {
            o.frames = FramePolicy::AllFrames;
        } else if (arg == "--no-auto-rotate") {
            o.autoRotate = false;
        } else if (arg == "--keep-going") {
            o.keepGoing = true;
        } else if (arg == "--pdfa") {
            o.pdfa = true;
        } else if (arg == "--deskew") {
            o.clean.Deskew = true;
        } else if (arg == "--crop") {
            o.clean.Crop = true;
        } else if (arg == "--skip-blank") {
            // The share is given only as --skip-blank=PERCENT, so that a file name after the
            // option stays an input.
            o.clean.SkipBlank = true;
            // Only the "=" form carries a share. A bare --skip-blank keeps the default, and a
            // number after it is read as an input.
            if (inlineValue) {
                char* end = nullptr;
                const double percent = std::strtod(inlineValue->c_str(), &end);
                // Written as !(…), so strtod's NaN fails the range test as well. Example:
                // "--skip-blank=0" and "--skip-blank=150" are refused, and "--skip-blank=0.5" is
                // kept.
                if (inlineValue->empty() || *end || !(percent > 0 && percent <= 100))
                    return UsageError("blank-page share '" + *inlineValue + "' is not a percentage above 0 and at most 100");
                o.clean.Blank.CoveragePercent = percent;
            }
        } else if (arg == "--ocr") {
            if (!need("--ocr", o.ocr)) return UsageError("option '--ocr' needs a language, such as eng or deu+eng");
        } else if (arg == "--detect") {
            o.detect = true;
        } else if (arg == "--decode") {
            o.decode = true;
        } else if (arg == "--alpha") {
            if (!need("--alpha", o.alpha)) return UsageError("option '--alpha' needs a file name");
        } else {
            return UsageError("unknown option '" + arg + "'");
        }
    }

    // The engine is initialised once the arguments are known, before any mode touches formats or
    // acquisition.
    InitializeEngine();
    // --list-sources wins over every other mode and ignores inputs and output.
    if (o.listSources) return ListSources();
    if (o.detect && o.decode) return UsageError("--detect and --decode cannot be used together");
    if (o.detect) {
        if (o.inputs.empty()) return UsageError("--detect needs at least one file");
        return Detect(o.inputs);
    }
    if (o.decode) {
        // Scans are not looked at here. Only the number of file inputs must be exactly one.
        if (o.inputs.size() != 1) return UsageError("--decode takes exactly one file");
        if (o.output.empty()) return UsageError("--decode needs an output file (-o OUT.pnm)");
        if (const int refused = RefuseTerminalOutput(o.output); refused != kDone) return refused;
        std::optional<OutputTarget> target, alphaTarget;
        // The output is checked against the inputs before anything is loaded, so a decode can
        // never overwrite its own source.
        if (const int status = ResolveOutput(o.output, o.inputs, target); status != kDone) return status;
        if (!o.alpha.empty()) {
            if (const int refused = RefuseTerminalOutput(o.alpha); refused != kDone) return refused;
            if (const int status = ResolveOutput(o.alpha, o.inputs, alphaTarget); status != kDone) return status;
        }
        return Decode(o, *target, alphaTarget);
    }
    // Standard input can be read only once, so a second "-" is refused before any reading starts.
    if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1) return UsageError("standard input ('-') can be read only once");
    if (!o.alpha.empty()) return UsageError("--alpha goes with --decode");
    if (o.inputs.empty() && o.scans.empty()) return UsageError("no input images");
    if (o.output.empty()) return UsageError("no output document (-o OUTPUT)");
    if (o.kind.empty()) {
        // Lower-cased, so "OUT.PDF" is taken as PDF. "-o -" has no extension and therefore needs
        // --kind.
        const std::string ext = AsciiLower(fs::path(o.output).extension().string());
        if (ext == ".pdf")
            o.kind = "pdf";
        else if (ext == ".ps" || ext == ".eps")
            o.kind = "ps";
        else
            return UsageError("cannot tell the document kind from '" + o.output + "' (use .pdf, .ps or --kind)");
    }
    // hardware_concurrency may return 0, so at least one worker is used.
    if (o.jobs == 0) o.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // For PostScript the entry's ps must be present. Example: "-c lzw -o x.ps" fails here, because
    // the lzw row has no PostScript coding.
    if (o.kind == "pdf" ? !o.compression->pdf : !o.compression->ps)
        return UsageError(std::string("compression '") + o.compression->name + "' is only available for PDF");
    if (o.pdfa && o.kind != "pdf") return UsageError("--pdfa makes PDF/A documents: it cannot be used with PostScript output");
    if (o.pdfa && o.compression->pdf == PdfCoding::Lzw)
        return UsageError("compression 'lzw' cannot be used with --pdfa: PDF/A-1 does not allow LZW (flate is lossless too)");
    // Checked before the output is resolved, so a missing language ends the run before anything is
    // read or written.
    if (!o.ocr.empty()) {
        if (o.kind != "pdf")
            return UsageError("--ocr adds an invisible text layer, which PostScript cannot carry: it cannot be used with "
                              "PostScript output");
        if (const std::vector<std::string> missing = OcrMissingLanguages(o.ocr); !missing.empty()) {
            std::string installed;
            // Lists what is installed, separated by spaces, so the message can tell the user what
            // to choose instead.
            for (const std::string& language : OcrInstalledLanguages()) installed += (installed.empty() ? "" : " ") + language;
            return UsageError("text recognition language '" + missing.front() + "' is not installed (" +
                              (installed.empty() ? std::string("none is") : "installed: " + installed) +
                              "; more are in Debian's tesseract-ocr-LANG packages)");
        }
    }
    // The terminal check and output resolution come last, after every other usage check has
    // passed.
    if (const int refused = RefuseTerminalOutput(o.output); refused != kDone) return refused;
    std::optional<OutputTarget> target;
    if (const int status = ResolveOutput(o.output, o.inputs, target); status != kDone) return status;
    return Convert(o, *target);
}

}  // namespace

int main(int argc, char** argv) {
    // Run returns its status. Any std::exception that reaches this point is reported with the
    // program's name and gives status 1.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        Report(e.what());
        return kFailed;
    }
}
