// quirelle-convert: the engine from the command line. Image files in, one PDF or PostScript
// document out, with the wizard's paper sizes and compressions; also the format of files as the
// engine detects them, and an image decoded to PNM as the engine loads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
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
#include "cli/batch.h"
#include "cli/convert.h"
#include "cli/documentoutput.h"
#include "cli/inputsource.h"
#include "cli/options.h"
#include "image/iecolorprofiles.h"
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
#include "platform/ietext.h"
#include "platform/ieversion.h"

namespace {

using namespace quirelle;
namespace fs = std::filesystem;

constexpr const char* kVersion = QUIRELLE_VERSION;

const char* const kHelp = R"(NAME
    quirelle-convert - turn images into one PDF or PostScript document

SYNOPSIS
    quirelle-convert [OPTIONS] INPUT... -o OUTPUT
    quirelle-convert --batch FILE [--shard K/N] [--skip-existing] [--report FILE] [OPTIONS]
    quirelle-convert --list-sources
    quirelle-convert --detect FILE...
    quirelle-convert --decode FILE -o OUT.pnm [--alpha OUT.pgm]
    quirelle-convert --help | --version | --list-options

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
           Load and encode pages on N workers (default: the cores this process may run
           on, as its CPU affinity says). Pages are written in input order, at most
           N + 1 pages are held at once, and the document is the same whatever N is.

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

    --batch FILE
           Make many documents, one for each line of FILE ("-": standard input), a JSON
           object (JSON Lines):
             {"output": "a.pdf", "inputs": ["p1.tif", "p2.jpg"], "options": {"paper": "letter"}}
           "inputs" are files or addresses, as on the command line; "options" (which may
           be left out) holds document options by their long names without the dashes,
           values as strings and true for flags ({"pdfa": true, "jpeg-quality": "60"}).
           They apply over the options given on the command line, which thus set the
           defaults of every document; -j and --progress are for the whole run. Relative
           names are taken from the current folder, and the folders of outputs are made
           as needed. Every line is checked before anything is made: a line that is not
           JSON, names an unknown option or a bad value, has no inputs, or repeats an
           earlier output is refused by its number, and nothing is made (exit status 2).
           The documents are made in order, their pages on the -j workers; a document
           that cannot be made is reported and the next one goes on. Blank lines are
           passed over but keep their numbers.

    --shard K/N
           With --batch, make only the lines whose number (from 1) is K modulo N: N
           processes, on one machine or many, given 1/N to N/N, share a manifest
           without talking to each other (see docs/batch.md).

    --skip-existing
           With --batch, leave out documents whose output exists. An output appears only
           when it is complete, so one that exists is whole; a run done again after a
           failure or an interruption makes only what is missing.

    --report FILE
           With --batch, append one JSON line to FILE ("-": standard output) as each
           document ends: "line" (its number in the manifest), "output", "status"
           ("done", "partial": written without some inputs under keep-going, "failed",
           "skipped": the output exists), "pages" (null unless made now), "bytes" (the
           document's size; null when there is none), "seconds" and "reason" (why it
           failed or was partial; null when done). Lines come as documents end; each is written whole, so processes on
           one machine may share a report.

    --detect FILE...
           For each FILE print one line: the path, a tab, the format id, a tab and the
           format's description ("unknown" for id 0). The content decides; the extension
           names formats that have no signature of their own.

    --decode FILE -o OUT.pnm [--alpha OUT.pgm]
           Load FILE (a file, an address or "-") as the engine loads it, without turning
           it upright, and write the image as PNM: P4 for 1-bit images, P6 otherwise.
           With --alpha, also write the image's alpha plane as a P5 file when it has one.

    --list-options
           Print every option as one JSON line: "name", "letter" (null when none),
           "value" ("none", "required", "optional": only as --NAME=VALUE),
           "placeholder", "help", "choices" (the values it takes, or null when any value
           of its kind goes) and "scope" ("document": it may also stand in a batch
           line's "options"; "run"). For shell completions and other tools.

    -h, --help
           Show this text.

    --version
           Show the version.

EXIT STATUS
    0   the document (or every detection or decoding, or every document of a batch) was
        written
    1   an input, a scan source or the output failed; the message names the file or the
        source and the reason (with --batch: the manifest or the report)
    2   bad usage (also an OUTPUT that is one of the inputs, and a bad line of a batch)
    3   with --keep-going: the document was written, but some inputs were skipped;
        with --batch: some documents could not be made (or only without some inputs)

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
    QUIRELLE_LIBCURL, QUIRELLE_LIBLCMS2, QUIRELLE_LIBHEIF, QUIRELLE_LIBWEBP
           Another file to load instead of libcurl (addresses as inputs), Little CMS
           (CMYK colour management, PDF/A), libheif or libwebp; QUIRELLE_LIBOPENJP2
           and QUIRELLE_LIBRAW likewise for OpenJPEG and LibRaw. Each library is
           loaded only when a run needs it; without it, what needs it says which
           library is missing, and the rest works.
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

    Every document a manifest lists, as four processes sharing the work:
        parallel quirelle-convert --batch list.jsonl --shard {}/4 -j 1 --skip-existing ::: 1 2 3 4

    What the engine makes of some files:
        quirelle-convert --detect *.jpg mystery.bin

    An image as the engine reads it, for a closer look:
        quirelle-convert --decode photo.jpg -o photo.ppm
)";

// The help text with the formats the engine reads, from its format table.
std::string HelpText() {
    InitializeEngine();
    std::string formats;
    for (const FormatRow* row : ReadableFormatRows()) {
        std::string line = std::string("        ") + row->Description;
        const std::string extensions = ExtensionsText(*row);
        if (!extensions.empty()) line += " (" + extensions + ")";
        if (*row->Notes) line += std::string("\n            ") + row->Notes;
        formats += line + "\n";
    }
    if (!formats.empty()) formats.pop_back();
    std::string help = kHelp;
    const std::string mark = "@READABLE_FORMATS@";
    help.replace(help.find(mark), mark.size(), formats);
    return help;
}

// ---------------------------------------------------------------------------------------------
// Errors

int UsageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(), kProgram);
    return kUsage;
}

void ReportFailure(const std::exception& e, const std::string& output) { Report(FailureText(e, output)); }

// ---------------------------------------------------------------------------------------------
// Acquisition sources

// One line per acquisition source: id, API, kind and the name people know it by (a scanner's
// maker and model), tab-separated.
int ListSources() {
    TImageIO io;
    TIEAcquireParams acquire(io);
    const auto sources = acquire.ListSourceIds(kEveryAcquireApi);
    for (const auto& [id, source] : sources)
        std::printf("%s\t%s\t%s\t%s\n", id.c_str(), AcquireApiText(source.Api), AcquireKindText(source.Kind),
                    source.Shown().c_str());
    // Sources of a kind that cannot be used here (a library is missing) are named by the reason.
    for (const std::string& note : acquire.UnavailableNotes()) Report(note);
    if (sources.empty()) Report("no acquisition sources were found");
    return kDone;
}

// ---------------------------------------------------------------------------------------------
// Commands

int Detect(const std::vector<std::string>& files) {
    int status = kDone;
    for (const std::string& file : files) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            Report(file + (fs::exists(file, ec) ? ": not a regular file" : ": no such file"));
            status = kFailed;
            continue;
        }
        // As the converter loads: the content decides, the extension breaks ties (formats such as
        // the wireless bitmap have no content signature at all).
        int32_t id = DetectFileFormat(file, false);
        if (id == 0) id = FormatIdFromExtension(fs::path(file).extension().string());
        const TIEFileFormatInfo* info = id != 0 ? FormatRegistryFind(id) : nullptr;
        std::printf("%s\t%d\t%s\n", file.c_str(), id, info ? info->Description.c_str() : "unknown");
    }
    return status;
}

void WritePnmFile(const OutputTarget& target, TIEBitmap& bitmap, int32_t bits, int32_t channels) {
    TIOParamsVals params;
    params.ChannelBits = bits;
    params.ChannelCount = channels;
    ProgressRecord progress;
    uint8_t cancel = 0;
    progress.CancelFlag = &cancel;
    PendingOutput pending(target);
    {
        TIEWideFileStream file(pending.Path(), OpenCreate);
        FindFormatRow(iofmtPXM)->Write(file, bitmap, params, progress);  // the PNM writer
    }
    if (cancel) throw EIEException("the image could not be written as PNM");
    pending.Commit();
}

int Decode(const Options& o, const OutputTarget& target, const std::optional<OutputTarget>& alphaTarget) {
    TImageIO io;
    InputSource input(o.inputs.front());
    std::string failure = FetchInput(input, io);
    if (failure.empty()) {
        // The image as it is loaded: not turned upright, transparency kept.
        PageSource source = input.inMemory ? PageSource::Memory(input.Shown(), input.data, input.extensionHint)
                                           : PageSource::File(input.name, input.Shown());
        PageOptions options;
        options.Output = PageOutput::Image;
        options.TurnUpright = false;
        const PageResult result = MakePage(source, options, io);
        if (!result) failure = result.Failure->Text;
    }
    if (!failure.empty()) {
        Report(failure);
        return kFailed;
    }
    ReportWarnings(input.Shown(), 0, io.LastWarnings);
    TIEBitmap& image = *io.Bitmap();
    try {
        if (image.Format() == ie1g)
            WritePnmFile(target, image, 1, 1);
        else
            WritePnmFile(target, image, 8, 3);
        if (alphaTarget && image.HasAlphaPlane()) {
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
    if (output == "-" && ::isatty(STDOUT_FILENO) == 1)
        return UsageError("standard output is a terminal: redirect it or name an output file");
    return kDone;
}

// Finds what OUTPUT names (following links) and refuses an output that is one of the inputs, which
// writing would destroy.
int ResolveOutput(const std::string& output, const std::vector<std::string>& inputs,
                  std::optional<OutputTarget>& target) {
    try {
        target = OutputTarget::Resolve(output);
    } catch (const std::exception& e) {
        ReportFailure(e, output);
        return kFailed;
    }
    if (const auto input = InputOverwrittenBy(*target, inputs))
        return UsageError("output '" + output + "' is the same file as input '" + *input +
                          "': writing it would destroy the input");
    return kDone;
}

// The cores this process may run on: its CPU affinity, which taskset, Slurm's CPU binding and
// container CPU sets narrow, rather than every core of the machine.
int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return std::min(CPU_COUNT(&set), 256);
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u));
}

// ---------------------------------------------------------------------------------------------
// Arguments

int Run(int argc, char** argv) {
    Options o;
    if (const std::string error = ParseArguments(std::vector<std::string>(argv + 1, argv + argc), o); !error.empty())
        return UsageError(error);
    if (o.help) {
        std::fputs(HelpText().c_str(), stdout);
        return kDone;
    }
    if (o.version) {
        std::printf("%s %s\n", kProgram, kVersion);
        return kDone;
    }
    if (o.listOptions) {
        std::fputs(OptionTableJsonLines().c_str(), stdout);
        return kDone;
    }
    if (o.jobs == 0) o.jobs = UsableCores();
    if (!o.batch.empty()) {
        if (o.listSources || o.detect || o.decode || !o.alpha.empty())
            return UsageError("--batch makes documents: it cannot be used with --list-sources, --detect or --decode");
        if (!o.inputs.empty() || !o.scans.empty() || !o.output.empty())
            return UsageError(
                "with --batch, the manifest names each document's inputs and output: give none on the command line");
        InitializeEngine();
        return RunBatch(o);
    }
    if (o.shardCount > 0 || o.skipExisting || !o.report.empty())
        return UsageError("--shard, --skip-existing and --report go with --batch");

    InitializeEngine();
    if (o.listSources) return ListSources();
    if (o.detect && o.decode) return UsageError("--detect and --decode cannot be used together");
    if (o.detect) {
        if (o.inputs.empty()) return UsageError("--detect needs at least one file");
        return Detect(o.inputs);
    }
    if (o.decode) {
        if (o.inputs.size() != 1) return UsageError("--decode takes exactly one file");
        if (o.output.empty()) return UsageError("--decode needs an output file (-o OUT.pnm)");
        if (const int refused = RefuseTerminalOutput(o.output); refused != kDone) return refused;
        std::optional<OutputTarget> target, alphaTarget;
        if (const int status = ResolveOutput(o.output, o.inputs, target); status != kDone) return status;
        if (!o.alpha.empty()) {
            if (const int refused = RefuseTerminalOutput(o.alpha); refused != kDone) return refused;
            if (const int status = ResolveOutput(o.alpha, o.inputs, alphaTarget); status != kDone) return status;
        }
        return Decode(o, *target, alphaTarget);
    }
    if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
        return UsageError("standard input ('-') can be read only once");
    if (!o.alpha.empty()) return UsageError("--alpha goes with --decode");
    if (o.inputs.empty() && o.scans.empty()) return UsageError("no input images");
    if (o.output.empty()) return UsageError("no output document (-o OUTPUT)");
    if (const std::string error = CheckDocumentOptions(o); !error.empty()) return UsageError(error);
    if (const int refused = RefuseTerminalOutput(o.output); refused != kDone) return refused;
    std::optional<OutputTarget> target;
    if (const int status = ResolveOutput(o.output, o.inputs, target); status != kDone) return status;
    return Convert(o, *target);
}

}  // namespace

int main(int argc, char** argv) {
    int status = kFailed;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& e) {
        Report(e.what());
    }
    // CMYK pages made without Little CMS are still made, by the plain rule; the user hears why.
    if (const std::string note = UnmanagedCmykNote(); !note.empty()) Report("note: " + note);
    return status;
}
