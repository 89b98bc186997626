/*
 * Helpers that run shell commands and reference renderers for the tests. RunCommand underlies the
 * others: it runs a command line through popen, merges standard error into the captured output and
 * reduces the status to an exit code. Ghostscript and pdftoppm render into a ScratchDir as PNM
 * files. ReadPnmImage turns those files into RGB images before the folder is removed. The three
 * PdfImage functions each parse the pdfimages -list listing afresh into rows and take one column
 * from each row.
 */
#include "tests/support/render.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "tests/support/testsupport.h"

namespace quirelle::test {

// Wraps the text in single quotes, since nothing else is special between them. Each quote inside
// closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Standard error is redirected into the pipe so that output holds both streams. A child ended by a
// signal rather than by exit also gives -1.
int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> chunk{};
    std::string text;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) text.append(chunk.data(), n);
    const int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// command -v exits with 0 only when the shell finds the name; the path it prints is thrown away.
bool HaveProgram(const std::string& name) { return RunCommand("command -v " + ShellQuote(name) + " >/dev/null") == 0; }

RunResult RunIn(const std::filesystem::path& dir, const std::string& program, const std::string& arguments) {
    RunResult run;
    run.status = RunCommand("cd " + ShellQuote(dir.string()) + " && " + program + " " + arguments, &run.output);
    return run;
}

// ${LSAN_OPTIONS:+$LSAN_OPTIONS:} keeps any options already in the environment and adds a colon
// only when there were some, so these options follow them. The suppression file is found through
// SourceDir. timeout bounds only the program, not the cd before it.
RunResult RunScanningIn(const std::filesystem::path& dir, const std::string& program, const std::string& arguments) {
    const std::string suppressions = (SourceDir() / "tests" / "support" / "lsan_sane.supp").string();
    return RunIn(dir,
                 "LSAN_OPTIONS=\"${LSAN_OPTIONS:+$LSAN_OPTIONS:}fast_unwind_on_malloc=0:print_suppressions=0:"
                 "suppressions=" +
                     suppressions + "\" timeout 120 " + program,
                 arguments);
}

namespace {

// Reads one header token of a PNM file, skipping blanks and comments.
bool Token(const std::vector<uint8_t>& d, size_t& p, std::string& out) {
    // Comments run to the end of their line, and the token then runs to the next blank. p is left
    // on that blank, so false means the data ran out before any token.
    out.clear();
    while (p < d.size()) {
        if (d[p] == '#') {
            while (p < d.size() && d[p] != '\n') ++p;
        } else if (isspace(d[p])) {
            ++p;
        } else {
            break;
        }
    }
    while (p < d.size() && !isspace(d[p])) out += static_cast<char>(d[p++]);
    return !out.empty();
}

}  // namespace

RgbImage ReadPnmImage(const std::filesystem::path& path) {
    RgbImage image;
    const std::vector<uint8_t> d = ReadFileBytes(path);
    size_t p = 0;
    std::string magic, w, h, maxval;
    // A missing header token yields an empty 0 x 0 image. P4 has no maxval, so its header ends
    // after the height.
    if (!Token(d, p, magic) || !Token(d, p, w) || !Token(d, p, h)) return image;
    if (magic != "P4" && !Token(d, p, maxval)) return image;
    // Token stopped on the blank that ends the last header token; the raster starts one byte
    // later.
    ++p;  // the single separator before the raster
    image.width = std::stoi(w);
    image.height = std::stoi(h);
    // Pixels start black, so a P6 or P5 pixel whose bytes lie past the end of the data stays
    // black.
    image.rgb.assign(static_cast<size_t>(image.width) * image.height * 3, 0);
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            uint8_t* out = image.rgb.data() + (static_cast<size_t>(y) * image.width + x) * 3;
            if (magic == "P6") {
                const size_t i = p + (static_cast<size_t>(y) * image.width + x) * 3;
                if (i + 2 < d.size()) out[0] = d[i], out[1] = d[i + 1], out[2] = d[i + 2];
            } else if (magic == "P5") {
                const size_t i = p + static_cast<size_t>(y) * image.width + x;
                if (i < d.size()) out[0] = out[1] = out[2] = d[i];
            } else if (magic == "P4") {
                // P4 rows are padded to whole bytes, most significant bit first, and a set bit is
                // black. With width 10 a row takes 2 bytes, and x = 9 reads byte 1 with mask 0x40.
                // Bytes past the end read as white.
                const size_t i = p + static_cast<size_t>(y) * ((image.width + 7) / 8) + x / 8;
                const bool black = i < d.size() && (d[i] & (0x80 >> (x % 8)));
                out[0] = out[1] = out[2] = black ? 0 : 255;
            }
        }
    }
    return image;
}

std::vector<RgbImage> RenderWithGhostscript(const std::filesystem::path& document, int32_t pageWidthPoints,
                                            int32_t pageHeightPoints, int32_t dpi, std::string* log) {
    ScratchDir dir;
    std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r" + std::to_string(dpi);
    // The page size is fixed only when a width is given; pageHeightPoints is then used as it
    // stands.
    if (pageWidthPoints > 0)
        command += " -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=" + std::to_string(pageWidthPoints) +
                   " -dDEVICEHEIGHTPOINTS=" + std::to_string(pageHeightPoints);
    command +=
        " -sOutputFile=" + ShellQuote((dir.Path() / "page-%04d.ppm").string()) + " " + ShellQuote(document.string());
    std::vector<RgbImage> pages;
    if (RunCommand(command, log) != 0) return pages;
    // Ghostscript numbers the %04d pages from 1, and reading stops at the first missing number.
    // The scratch folder is removed only after every page is in memory.
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%04d.ppm", i);
        if (!std::filesystem::exists(dir / name)) break;
        pages.push_back(ReadPnmImage(dir / name));
    }
    return pages;
}

std::vector<RgbImage> RenderWithPoppler(const std::filesystem::path& document, int32_t dpi) {
    ScratchDir dir;
    const std::string command = "pdftoppm -r " + std::to_string(dpi) + " " + ShellQuote(document.string()) + " " +
                                ShellQuote((dir.Path() / "page").string());
    std::vector<RgbImage> pages;
    // When pdftoppm fails, no pages are returned and its output is discarded.
    if (RunCommand(command) != 0) return pages;
    std::vector<std::filesystem::path> files = FilesMatching(dir.Path(), "page", ".ppm");
    // A directory listing comes in no set order, so the files are sorted by name.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) pages.push_back(ReadPnmImage(f));
    return pages;
}

namespace {

// One row per image of pdfimages -list: its width, height and encoding columns.
struct ListedImage {
    std::string width, height, color, bpc, encoding;
};

std::vector<ListedImage> ListPdfImages(const std::filesystem::path& pdf) {
    std::string listing;
    RunCommand("pdfimages -list " + ShellQuote(pdf.string()), &listing);
    std::vector<ListedImage> images;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string page, num, type, width, height, color, comp, bpc, encoding;
        fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> encoding;
        // Only rows typed image are kept. The header lines hold other words in that column, and so
        // do mask rows. When pdfimages fails, its output has no such rows, so each query gives an
        // empty list.
        if (type == "image") images.push_back({width, height, color, bpc, encoding});
    }
    return images;
}

}  // namespace

std::vector<std::string> PdfImageSizes(const std::filesystem::path& pdf) {
    std::vector<std::string> sizes;
    for (const ListedImage& image : ListPdfImages(pdf)) sizes.push_back(image.width + "x" + image.height);
    return sizes;
}

std::vector<std::string> PdfImageColors(const std::filesystem::path& pdf) {
    std::vector<std::string> colors;
    // Any 1-bit image counts as bilevel, whatever its colour column says.
    for (const ListedImage& image : ListPdfImages(pdf)) colors.push_back(image.bpc == "1" ? "bilevel" : image.color);
    return colors;
}

std::vector<std::string> PdfImageEncodings(const std::filesystem::path& pdf) {
    std::vector<std::string> encodings;
    for (const ListedImage& image : ListPdfImages(pdf)) encodings.push_back(image.encoding);
    return encodings;
}

}  // namespace quirelle::test
