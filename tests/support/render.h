// Rendering documents with reference tools (Ghostscript, poppler) for pixel comparisons.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quirelle::test {

struct RgbImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // red, green, blue per pixel, rows top to bottom
    const uint8_t* At(int32_t x, int32_t y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Runs a shell command; returns its exit status (-1 when it could not run).
int RunCommand(const std::string& command, std::string* output = nullptr);
// True when the program is on PATH.
bool HaveProgram(const std::string& name);

// What a run of a program gave: its exit status, and its standard output and error together.
struct RunResult {
    int status;
    std::string output;
};
// Runs the program in the folder with the arguments (words of a shell command line).
RunResult RunIn(const std::filesystem::path& dir, const std::string& program, const std::string& arguments);
// The same for a run that scans through SANE's test backend. In sanitizer builds LeakSanitizer
// leaves aside that backend's own leaks: it reads in a thread of its own that is stopped holding
// its buffer when a scan ends as it finishes, and loses that buffer when it is told to fail (see
// tests/support/lsan_sane.cpp). A backend that hangs ends the run, after 120 s, rather than the
// test suite.
RunResult RunScanningIn(const std::filesystem::path& dir, const std::string& program, const std::string& arguments);
// Reads a binary PPM (P6, maxval 255), PGM (P5) or PBM (P4) file as RGB.
RgbImage ReadPnmImage(const std::filesystem::path& path);
// Renders every page of a PostScript or PDF file with Ghostscript at the given resolution onto
// pages of the given size in points (for PostScript the page size must be given; 0 keeps the
// document's own). Returns one image per page; empty when Ghostscript failed.
std::vector<RgbImage> RenderWithGhostscript(const std::filesystem::path& document, int32_t pageWidthPoints,
                                            int32_t pageHeightPoints, int32_t dpi = 72, std::string* log = nullptr);
// Renders every page of a PDF file with poppler's pdftoppm.
std::vector<RgbImage> RenderWithPoppler(const std::filesystem::path& document, int32_t dpi = 72);
// The images of a PDF in page order, as poppler's pdfimages -list shows them: "WxH" sizes, and
// the encodings ("jpeg", "ccitt", "image" for Flate or uncompressed data, ...).
std::vector<std::string> PdfImageSizes(const std::filesystem::path& pdf);
std::vector<std::string> PdfImageEncodings(const std::filesystem::path& pdf);
// Their colour spaces: "gray", "rgb", "cmyk", "index", ..., and "bilevel" for 1-bit images.
std::vector<std::string> PdfImageColors(const std::filesystem::path& pdf);
// Quotes a string for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace quirelle::test
