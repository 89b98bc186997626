// The options of quirelle-convert: one table, from which both the command line and the options of
// a batch line are read. An option is one row: its long name, its short letter, how it takes a
// value, and the function that sets it. A row's scope says whether it describes one document (and
// may then stand in a batch line's "options") or steers the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acquire/iexAcquire.h"
#include "io/iepage.h"
#include "io/iepapers.h"
#include "params/iecodings.h"

namespace quirelle {

// Exit statuses.
inline constexpr int kDone = 0, kFailed = 1, kUsage = 2, kSkipped = 3;

struct Compression {
    const char* name;
    bool automatic;
    std::optional<PdfCoding> pdf;  // none: not available for PDF
    std::optional<PsCoding> ps;    // none: not available for PostScript
};
// auto (each page as suits it best, compressed data passed through where it can be), the
// wizard's four choices mapped as the wizard maps them, and none, lzw and flate for PDF.
inline constexpr Compression kCompressions[] = {{"auto", true, PdfCoding::Flate, PsCoding::RunLength},
                                                {"rle", false, PdfCodingForChoice[0], PsCodingForChoice[0]},
                                                {"g3", false, PdfCodingForChoice[1], PsCodingForChoice[1]},
                                                {"g4", false, PdfCodingForChoice[2], PsCodingForChoice[2]},
                                                {"jpeg", false, PdfCodingForChoice[3], PsCodingForChoice[3]},
                                                {"none", false, PdfCoding::None, std::nullopt},
                                                {"lzw", false, PdfCoding::Lzw, std::nullopt},
                                                {"flate", false, PdfCoding::Flate, std::nullopt}};

// A --scan among the inputs: the source's images go before inputs[position].
struct ScanInput {
    size_t position = 0;
    std::string id;
};

// Everything the command line (or a batch line) asks for.
struct Options {
    // What to do besides converting.
    bool help = false;
    bool version = false;
    bool listOptions = false;
    bool listSources = false;
    bool detect = false;
    bool decode = false;
    std::string alpha;

    // The document.
    std::vector<std::string> inputs;
    std::vector<ScanInput> scans;
    AcquireSettings scanSettings;
    std::string output;
    std::string kind;  // "pdf" or "ps"
    const PaperSize* paper = &PaperSizes[kDefaultPaperIndex];
    const Compression* compression = &kCompressions[0];  // auto
    std::optional<std::string> title, author, subject, keywords, creator, producer;
    int jpegQuality = 80;
    FramePolicy frames = FramePolicy::Pages;
    bool autoRotate = true;
    bool keepGoing = false;
    bool pdfa = false;   // PDF/A-1b
    CleanOptions clean;  // --deskew, --crop, --skip-blank
    std::string ocr;     // text recognition languages ("eng", "deu+eng"); empty: none

    // The run.
    std::optional<bool> progress;
    int jobs = 0;  // 0: the cores the process may run on

    // Many documents: the manifest ("-" for standard input), the share of its lines this process
    // makes (line numbers that are shardIndex modulo shardCount; 0/0: every line), and the report.
    std::string batch;
    int shardIndex = 0, shardCount = 0;
    bool skipExisting = false;
    std::string report;
};

// How an option takes its value: none (a flag), always (as the next argument or after "="), or
// only after "=" (--skip-blank=PCT).
enum class OptionValue : uint8_t { None, Required, Optional };

// Document options describe one document and may also stand in a batch line's "options"; Run
// options steer the whole run (or name what a batch line gives in fields of its own) and stand
// only on the command line.
enum class OptionScope : uint8_t { Document, Run };

struct OptionRow {
    const char* name;  // the long name, without its dashes
    char letter = 0;   // the short name ("-p"), or 0
    OptionValue value = OptionValue::None;
    // The value's name in help texts ("NAME", "FILE", "N"); empty for a flag.
    const char* placeholder = "";
    // One line on what the option does, for summaries, manual pages and shell completions.
    const char* help = "";
    // The values the option takes, where they are a fixed set (paper names, compressions, kinds);
    // null where any value of its kind goes. Matched without regard to case.
    std::vector<std::string> (*choices)() = nullptr;
    // What the value is, for the message when it is missing: "option '--paper' needs a paper name".
    const char* needs = "";
    // Sets the option from its value (empty for a flag, and for an optional value not given).
    // `shown` is the option as the user wrote it, for messages. Returns a usage error, or empty
    // text.
    std::string (*apply)(Options& o, const std::string& value, const std::string& shown) = nullptr;
    OptionScope scope = OptionScope::Document;
};

// Every option, in the order the help text lists them.
std::span<const OptionRow> OptionRows();
// The row of a long name (without dashes), or null.
const OptionRow* FindOption(const std::string& name);
// The table as data for other programs (shell completions, manual pages): one JSON object per
// line and option, with "name", "letter" (null when none), "value" ("none", "required" or
// "optional"), "placeholder", "help", "choices" (null when free) and "scope" ("document" or
// "run").
std::string OptionTableJsonLines();

// Reads the command line's arguments (without the program name) into o. Returns a usage error, or
// empty text. Stops at --help, --version and --list-options, which set their flags.
std::string ParseArguments(const std::vector<std::string>& args, Options& o);

// The checks of a document's options that no single option can make: the kind from the output's
// name, compressions and PDF/A for that kind. Sets o.kind from the extension when not given.
// Returns a usage error, or empty text.
std::string CheckDocumentOptions(Options& o);

}  // namespace quirelle
