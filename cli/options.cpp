/*
 * Holds the one table of option rows and the routines that read it. Each row's apply lambda checks
 * its value and writes it into Options. ParseArguments walks the arguments, finds a row by long
 * name or letter, gathers the value as the row's OptionValue says, then calls apply.
 * OptionTableJsonLines exports the rows as data. CheckDocumentOptions runs after parsing and
 * checks combinations no single row can see, such as compression or --pdfa against the kind taken
 * from the output's extension.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/ieexception.h"
#include "platform/ietext.h"
#include "recognise/ocrengine.h"

namespace quirelle {

namespace {

namespace fs = std::filesystem;

// A whole decimal number from low to high, or nothing.
std::optional<long> Number(const std::string& text, long low, long high) {
    // strtol leaves end at the first unparsed character. A trailing "*end" therefore rejects
    // "12x", and the empty check rejects "", which strtol would read as 0. Leading spaces and a
    // "+" are still accepted. A number too large for long is clamped by strtol and then fails the
    // high bound. For example, Number("101", 1, 100) gives nothing.
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || n < low || n > high) return std::nullopt;
    return n;
}

// Documents hold text as Unicode; bytes that are not UTF-8 would only turn into replacement
// characters, so they are refused here where the user can fix them.
std::string SetText(std::optional<std::string>& field, const std::string& value, const std::string& shown) {
    // bad is the zero-based offset of the first invalid byte, shown one-based. For "ab\xFF" it is
    // 2, so the message reads "byte 3 (0xFF)". The cast through uint8_t keeps a negative char from
    // printing as a sign-extended value.
    if (const size_t bad = FindInvalidUtf8(value); bad != std::string::npos)
        return FormatText("option '%s' needs UTF-8 text: byte %zu (0x%02X) is not valid UTF-8", shown.c_str(), bad + 1,
                          static_cast<unsigned>(static_cast<uint8_t>(value[bad])));
    // The field is written only when the whole text is valid; on an error it keeps its earlier
    // value.
    field = value;
    return {};
}

using O = Options;
using V = const std::string&;
// Short names so the rows below stay readable: flags take no value, the rest require one.
constexpr OptionValue kFlag = OptionValue::None, kValue = OptionValue::Required;
constexpr OptionScope kRun = OptionScope::Run;

// Paper names in the order of PaperSizes. They serve as the row's choices and as the list in the
// unknown-paper message.
std::vector<std::string> PaperNames() {
    std::vector<std::string> names;
    for (const PaperSize& paper : PaperSizes) names.push_back(paper.ShortName);
    return names;
}
// Names in the order of kCompressions, so "auto" comes first.
std::vector<std::string> CompressionNames() {
    std::vector<std::string> names;
    for (const Compression& c : kCompressions) names.push_back(c.name);
    return names;
}
std::vector<std::string> KindNames() { return {"pdf", "ps"}; }
// The "colour" and "grey" spellings the mode row also accepts are left out of this list.
std::vector<std::string> ModeNames() { return {"color", "gray", "bw"}; }
std::vector<std::string> SourceNames() { return {"flatbed", "adf", "duplex"}; }

// "A0 A1 A2 ..." for messages.
std::string Listed(const std::vector<std::string>& names, const char* separator = " ") {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : separator) + name;
    return text;
}

// One row per option. A row without a scope describes a document: it works on the command line and
// in a batch line's "options" alike.
const OptionRow kOptionRows[] = {
    {.name = "output",
     .letter = 'o',
     .value = kValue,
     .placeholder = "FILE",
     .help = "the document to write; its kind follows the extension (.pdf, .ps, .eps), \"-\" is standard output",
     .needs = "a file name",
     .apply = [](O& o, V v, V) { return o.output = v, std::string(); },
     .scope = kRun},
    {.name = "kind",
     .value = kValue,
     .placeholder = "KIND",
     .help = "the document kind, whatever the output's extension",
     .choices = KindNames,
     .needs = "pdf or ps",
     .apply =
         [](O& o, V v, V) {
             // The stored kind is lowercase, so "--kind PDF" matches CheckDocumentOptions'
             // comparisons with "pdf".
             const std::string kind = AsciiLower(v);
             if (kind != "pdf" && kind != "ps") return "unknown document kind '" + kind + "' (use pdf or ps)";
             o.kind = kind;
             return std::string();
         }},
    {.name = "paper",
     .letter = 'p',
     .value = kValue,
     .placeholder = "NAME",
     .help = "the paper size (default: A4)",
     .choices = PaperNames,
     .needs = "a paper name",
     .apply =
         [](O& o, V v, V) {
             // Case is ignored on both sides, so "a4" finds "A4". The message repeats v as the
             // user wrote it.
             const auto* paper = std::find_if(PaperSizes.begin(), PaperSizes.end(), [&](const PaperSize& p) {
                 return AsciiLower(p.ShortName) == AsciiLower(v);
             });
             if (paper == PaperSizes.end()) return "unknown paper '" + v + "' (" + Listed(PaperNames()) + ")";
             o.paper = paper;
             return std::string();
         }},
    {.name = "compression",
     .letter = 'c',
     .value = kValue,
     .placeholder = "NAME",
     .help = "how page images are compressed (default: auto, each page as suits it)",
     .choices = CompressionNames,
     .needs = "a compression name",
     .apply =
         [](O& o, V v, V) {
             // Only v is lowered; the table's names are compared as stored.
             const auto* c = std::find_if(std::begin(kCompressions), std::end(kCompressions),
                                          [&](const Compression& k) { return k.name == AsciiLower(v); });
             if (c == std::end(kCompressions))
                 return "unknown compression '" + v + "' (" + Listed(CompressionNames()) + ")";
             // Stores a pointer into kCompressions. CheckDocumentOptions later reads its pdf and
             // ps entries to check the pair with the kind.
             o.compression = c;
             return std::string();
         }},
    {.name = "pdfa",
     .help = "write an archival PDF/A-1b document",
     .apply = [](O& o, V, V) { return o.pdfa = true, std::string(); }},
    {.name = "ocr",
     .value = kValue,
     .placeholder = "LANG[+LANG...]",
     .help = "make the text searchable: recognise each page's text in these languages and lay it over the page",
     .needs = "a language, such as eng or deu+eng",
     .apply = [](O& o, V v, V) { return o.ocr = v, std::string(); }},
    {.name = "deskew",
     .help = "straighten pages whose lines of text are slanted",
     .apply = [](O& o, V, V) { return o.clean.Deskew = true, std::string(); }},
    {.name = "crop",
     .help = "cut a sheet smaller than the scanner's glass out of the lid around it",
     .apply = [](O& o, V, V) { return o.clean.Crop = true, std::string(); }},
    // The share is given only as --skip-blank=PERCENT, so that a file name after the option
    // stays an input.
    {.name = "skip-blank",
     .value = OptionValue::Optional,
     .placeholder = "PERCENT",
     .help = "leave out blank pages (fewer than PERCENT of the pixels dark, default 0.15)",
     .needs = "a percentage above 0 and at most 100",
     .apply =
         [](O& o, V v, V) {
             // The flag is set before the share is looked at, so a bare --skip-blank turns
             // skipping on with the default coverage.
             o.clean.SkipBlank = true;
             if (v.empty()) return std::string();
             char* end = nullptr;
             const double percent = std::strtod(v.c_str(), &end);
             // The negated range test also rejects "nan", since every comparison with NaN is
             // false. *end rejects trailing text. So "0" and "101" fail, while "0.5" and "100"
             // pass.
             if (*end || !(percent > 0 && percent <= 100))
                 return "blank-page share '" + v + "' is not a percentage above 0 and at most 100";
             o.clean.Blank.CoveragePercent = percent;
             return std::string();
         }},
    {.name = "title",
     .value = kValue,
     .placeholder = "TEXT",
     .help = "the document title",
     .needs = "a text",
     .apply = [](O& o, V v, V shown) { return SetText(o.title, v, shown); }},
    {.name = "author",
     .value = kValue,
     .placeholder = "TEXT",
     .help = "the document's author",
     .needs = "a text",
     .apply = [](O& o, V v, V shown) { return SetText(o.author, v, shown); }},
    {.name = "subject",
     .value = kValue,
     .placeholder = "TEXT",
     .help = "the document's subject",
     .needs = "a text",
     .apply = [](O& o, V v, V shown) { return SetText(o.subject, v, shown); }},
    {.name = "keywords",
     .value = kValue,
     .placeholder = "TEXT",
     .help = "the document's keywords",
     .needs = "a text",
     .apply = [](O& o, V v, V shown) { return SetText(o.keywords, v, shown); }},
    {.name = "creator",
     .value = kValue,
     .placeholder = "TEXT",
     .help = "the program the document's content was created with",
     .needs = "a text",
     .apply = [](O& o, V v, V shown) { return SetText(o.creator, v, shown); }},
    {.name = "producer",
     .value = kValue,
     .placeholder = "TEXT",
     .help = "the program that made the document",
     .needs = "a text",
     .apply = [](O& o, V v, V shown) { return SetText(o.producer, v, shown); }},
    {.name = "jpeg-quality",
     .value = kValue,
     .placeholder = "N",
     .help = "JPEG quality from 1 to 100 (default: 80)",
     .needs = "a number from 1 to 100",
     .apply =
         [](O& o, V v, V) {
             // Number rejects text outside 1 to 100, so "0", "80%" and "" all fail here.
             const auto q = Number(v, 1, 100);
             if (!q) return "JPEG quality '" + v + "' is not a number from 1 to 100";
             o.jpegQuality = static_cast<int>(*q);
             return std::string();
         }},
    {.name = "jobs",
     .letter = 'j',
     .value = kValue,
     .placeholder = "N",
     .help = "load and encode pages on N workers (default: the cores this process may run on)",
     .needs = "a number of workers",
     .apply =
         [](O& o, V v, V) {
             // The default 0 (all cores) cannot be given on the command line; the smallest value
             // accepted is 1.
             const auto n = Number(v, 1, 256);
             if (!n) return "number of workers '" + v + "' is not a number from 1 to 256";
             o.jobs = static_cast<int>(*n);
             return std::string();
         },
     .scope = kRun},
    {.name = "scan",
     .value = kValue,
     .placeholder = "ID",
     .help = "an input: every image the acquisition source ID delivers",
     .needs = "a source id (--list-sources shows them)",
     .apply =
         [](O& o, V v, V) {
             // position is the number of inputs seen so far. With "a.png --scan X b.png", inputs
             // holds only "a.png" here, so the position is 1 and the scan's images go before
             // "b.png".
             return o.scans.push_back({o.inputs.size(), v}), std::string();
         },
     .scope = kRun},
    {.name = "resolution",
     .value = kValue,
     .placeholder = "DPI",
     .help = "the resolution of scans",
     .needs = "a number of dots per inch",
     .apply =
         [](O& o, V v, V) {
             const auto dpi = Number(v, 1, 100000);
             if (!dpi) return "resolution '" + v + "' is not a number of dots per inch";
             o.scanSettings.Resolution = static_cast<int>(*dpi);
             return std::string();
         }},
    {.name = "mode",
     .value = kValue,
     .placeholder = "MODE",
     .help = "scan in colour, gray or black and white",
     .choices = ModeNames,
     .needs = "color, gray or bw",
     .apply =
         [](O& o, V v, V) {
             // The message shows the lowered text, so "--mode Sepia" reports 'sepia'.
             const std::string mode = AsciiLower(v);
             if (mode == "color" || mode == "colour")
                 o.scanSettings.Mode = ScanMode::Color;
             else if (mode == "gray" || mode == "grey")
                 o.scanSettings.Mode = ScanMode::Gray;
             else if (mode == "bw")
                 o.scanSettings.Mode = ScanMode::BlackWhite;
             else
                 return "unknown scan mode '" + mode + "' (use color, gray or bw)";
             return std::string();
         }},
    {.name = "source",
     .value = kValue,
     .placeholder = "SOURCE",
     .help = "scan from the flatbed, the document feeder, or both sides from the feeder",
     .choices = SourceNames,
     .needs = "flatbed, adf or duplex",
     .apply =
         [](O& o, V v, V) {
             const std::string source = AsciiLower(v);
             if (source != "flatbed" && source != "adf" && source != "duplex")
                 return "unknown scan source '" + source + "' (use flatbed, adf or duplex)";
             // After the check above, anything that is neither "adf" nor "duplex" can only be
             // "flatbed".
             o.scanSettings.Source = source == "adf"      ? PaperSource::Feeder
                                     : source == "duplex" ? PaperSource::Duplex
                                                          : PaperSource::Flatbed;
             return std::string();
         }},
    {.name = "list-sources",
     .help = "list the scanners, cameras and camera folders, with their ids",
     .apply = [](O& o, V, V) { return o.listSources = true, std::string(); },
     .scope = kRun},
    {.name = "progress",
     .help = "report each page (each document with --batch) on standard error",
     .apply = [](O& o, V, V) { return o.progress = true, std::string(); },
     .scope = kRun},
    {.name = "no-progress",
     .help = "report no progress",
     .apply = [](O& o, V, V) { return o.progress = false, std::string(); },
     .scope = kRun},
    {.name = "first-frame",
     .help = "take only the first page or frame of every input",
     .apply = [](O& o, V, V) { return o.frames = FramePolicy::FirstOnly, std::string(); }},
    {.name = "all-frames",
     .help = "every frame of an animation and every image of a HEIF collection becomes a page",
     .apply = [](O& o, V, V) { return o.frames = FramePolicy::AllFrames, std::string(); }},
    {.name = "no-auto-rotate",
     .help = "keep the pixels as stored, whatever the file's orientation says",
     .apply = [](O& o, V, V) { return o.autoRotate = false, std::string(); }},
    {.name = "keep-going",
     .help = "skip inputs that cannot be read and make the document from the others",
     .apply = [](O& o, V, V) { return o.keepGoing = true, std::string(); }},
    {.name = "batch",
     .value = kValue,
     .placeholder = "FILE",
     .help = "make many documents, one for each JSON line of FILE (\"-\": standard input)",
     .needs = "a manifest file (or - for standard input)",
     .apply =
         [](O& o, V v, V shown) {
             // The Required case only catches a missing value. An explicitly empty "--batch="
             // reaches here and is refused.
             if (v.empty()) return "option '" + shown + "' needs a manifest file (or - for standard input)";
             o.batch = v;
             return std::string();
         },
     .scope = kRun},
    {.name = "shard",
     .value = kValue,
     .placeholder = "K/N",
     .help = "with --batch, make only the lines whose number is K modulo N",
     .needs = "K/N (such as 2/8)",
     .apply =
         [](O& o, V v, V) {
             // "2/8" gives k = 2 and n = 8. Text with no slash leaves both empty. "0/8" fails the
             // lower bound, and "9/8" fails k <= n.
             const size_t slash = v.find('/');
             const auto k = slash == std::string::npos ? std::nullopt : Number(v.substr(0, slash), 1, 1000000);
             const auto n = slash == std::string::npos ? std::nullopt : Number(v.substr(slash + 1), 1, 1000000);
             if (!k || !n || *k > *n) return "shard '" + v + "' is not K/N with 1 <= K <= N (such as 2/8)";
             o.shardIndex = static_cast<int>(*k);
             o.shardCount = static_cast<int>(*n);
             return std::string();
         },
     .scope = kRun},
    {.name = "skip-existing",
     .help = "with --batch, leave out documents whose output exists",
     .apply = [](O& o, V, V) { return o.skipExisting = true, std::string(); },
     .scope = kRun},
    {.name = "report",
     .value = kValue,
     .placeholder = "FILE",
     .help = "with --batch, append one JSON line per document to FILE (\"-\": standard output)",
     .needs = "a file name",
     .apply = [](O& o, V v, V) { return o.report = v, std::string(); },
     .scope = kRun},
    {.name = "detect",
     .help = "print the format of each file",
     .apply = [](O& o, V, V) { return o.detect = true, std::string(); },
     .scope = kRun},
    {.name = "decode",
     .help = "write a file's image as PNM, as the engine reads it",
     .apply = [](O& o, V, V) { return o.decode = true, std::string(); },
     .scope = kRun},
    {.name = "alpha",
     .value = kValue,
     .placeholder = "FILE",
     .help = "with --decode, also write the image's alpha plane as PGM",
     .needs = "a file name",
     .apply = [](O& o, V v, V) { return o.alpha = v, std::string(); },
     .scope = kRun},
    {.name = "list-options",
     .help = "print every option as a JSON line, for shell completions and tools",
     .apply = [](O& o, V, V) { return o.listOptions = true, std::string(); },
     .scope = kRun},
    {.name = "help",
     .letter = 'h',
     .help = "show the help text",
     .apply = [](O& o, V, V) { return o.help = true, std::string(); },
     .scope = kRun},
    {.name = "version",
     .help = "show the version",
     .apply = [](O& o, V, V) { return o.version = true, std::string(); },
     .scope = kRun},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const OptionRow> OptionRows() { return kOptionRows; }

// A linear scan with an exact, case-sensitive match on the long name; "Paper" finds nothing.
const OptionRow* FindOption(const std::string& name) {
    for (const OptionRow& row : kOptionRows)
        if (name == row.name) return &row;
    return nullptr;
}

std::string OptionTableJsonLines() {
    std::string text;
    for (const OptionRow& row : kOptionRows) {
        // ordered_json keeps keys in insertion order, so every line lists its fields in the same
        // order.
        nlohmann::ordered_json line;
        line["name"] = row.name;
        // A row without a letter (letter 0) gives JSON null, not an empty string.
        line["letter"] = row.letter ? nlohmann::ordered_json(std::string(1, row.letter)) : nlohmann::ordered_json();
        line["value"] = row.value == OptionValue::None       ? "none"
                        : row.value == OptionValue::Required ? "required"
                                                             : "optional";
        line["placeholder"] = row.placeholder;
        line["help"] = row.help;
        // choices is called here to build the list; rows without one get null.
        line["choices"] = row.choices ? nlohmann::ordered_json(row.choices()) : nlohmann::ordered_json();
        line["scope"] = row.scope == OptionScope::Document ? "document" : "run";
        text += line.dump() + "\n";
    }
    return text;
}

std::string ParseArguments(const std::vector<std::string>& args, Options& o) {
    bool endOfOptions = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument, a lone "-" (standard input) and anything not starting with '-' are
        // inputs. After "--", every argument is an input, so a file named "-x.png" can still be
        // given.
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
            o.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        std::string shown = arg;
        std::optional<std::string> value;
        const OptionRow* row = nullptr;
        if (arg.rfind("--", 0) == 0) {
            // "--paper=A5" splits into shown "--paper" and value "A5". Without "=", value stays
            // empty and may come from the next argument below.
            if (const size_t equals = arg.find('='); equals != std::string::npos) {
                value = arg.substr(equals + 1);
                shown = arg.substr(0, equals);
            }
            row = FindOption(shown.substr(2));
        } else {
            // "-p letter", or "-pletter" for an option that takes a value.
            for (const OptionRow& r : kOptionRows)
                if (r.letter == arg[1]) row = &r;
            // "-pA5" gives row paper, value "A5" and shown "-p". Extra characters after a flag's
            // letter, as in "-hx", make the whole argument unknown, so letters cannot be bundled.
            if (row && arg.size() > 2) {
                if (row->value != OptionValue::Required) return "unknown option '" + arg + "'";
                value = arg.substr(2);
                shown = arg.substr(0, 2);
            }
        }
        if (!row) return "unknown option '" + shown + "'";
        switch (row->value) {
            case OptionValue::None:
                // "--help=x" is refused instead of silently ignoring the value.
                if (value) return "option '" + shown + "' takes no value";
                break;
            case OptionValue::Required:
                if (!value) {
                    // The next argument is taken whatever it looks like, so "-o -" writes to
                    // standard output. A value option at the end of the line gives, for example,
                    // "option '-o' needs a file name".
                    if (i + 1 >= args.size()) return "option '" + shown + "' needs " + row->needs;
                    value = args[++i];
                }
                break;
            case OptionValue::Optional:
                // "--skip-blank=" is refused, while a bare "--skip-blank" leaves value empty
                // (nullopt), and apply then uses the default.
                if (value && value->empty()) return "option '" + shown + "=' needs " + row->needs;
                break;
        }
        // Flags and a bare optional option reach apply with empty text.
        if (std::string error = row->apply(o, value.value_or(""), shown); !error.empty()) return error;
        // Once help, version or the option list is asked for, the remaining arguments are not
        // read, so later errors in them are not reported.
        if (o.help || o.version || o.listOptions) return {};
    }
    return {};
}

std::string CheckDocumentOptions(Options& o) {
    if (o.kind.empty()) {
        // The extension is lowered, so "scan.PDF" gives pdf. An output of "-" has no extension and
        // needs --kind.
        const std::string ext = AsciiLower(fs::path(o.output).extension().string());
        if (ext == ".pdf")
            o.kind = "pdf";
        else if (ext == ".ps" || ext == ".eps")
            o.kind = "ps";
        else
            return "cannot tell the document kind from '" + o.output + "' (use .pdf, .ps or --kind)";
    }
    // The compression's entry for the chosen kind is checked. An empty entry refuses the pair: for
    // example, "flate" has no PostScript coding, so "--kind ps -c flate" fails here.
    if (o.kind == "pdf" ? !o.compression->pdf : !o.compression->ps)
        return std::string("compression '") + o.compression->name + "' is only available for PDF";
    // The kind check comes before the LZW one, so PostScript with --pdfa gets this message, not
    // the LZW one.
    if (o.pdfa && o.kind != "pdf") return "--pdfa makes PDF/A documents: it cannot be used with PostScript output";
    if (o.pdfa && o.compression->pdf == PdfCoding::Lzw)
        return "compression 'lzw' cannot be used with --pdfa: PDF/A-1 does not allow LZW (flate is lossless too)";
    if (!o.ocr.empty()) {
        if (o.kind != "pdf")
            return "--ocr adds an invisible text layer, which PostScript cannot carry: it cannot be used with "
                   "PostScript output";
        // Only the first missing language is named. The installed ones are listed, separated by
        // spaces, or "none is" when there are none.
        if (const std::vector<std::string> missing = OcrMissingLanguages(o.ocr); !missing.empty()) {
            std::string installed;
            for (const std::string& language : OcrInstalledLanguages())
                installed += (installed.empty() ? "" : " ") + language;
            return "text recognition language '" + missing.front() + "' is not installed (" +
                   (installed.empty() ? std::string("none is") : "installed: " + installed) +
                   "; more are in Debian's tesseract-ocr-LANG packages)";
        }
    }
    return {};
}

}  // namespace quirelle
