/*
 * Builds synthetic scanned pages for the clean-up tests. Scene builders write PostScript that
 * draws a text page turned about its centre, or a lighter sheet turned on a coloured lid, and
 * RenderScenes has Ghostscript render them as A4-sized PNM images. ScanOf converts a rendered
 * image into a bilevel, gray or colour buffer with Gaussian noise, and BlankScan feeds it a page
 * of plain paper. The drawing helpers then add specks, discs and a signature through SetLevel,
 * which drops pixels off the page. PixelChecksum hashes every row and any alpha plane, so a test
 * can show that a call left its input unchanged.
 */
#include "tests/cleanup/scanpages.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/testsupport.h"

namespace quirelle::test {

namespace {

// 72 points to the inch divided by 25.4 mm to the inch gives about 2.835 points per millimetre.
constexpr double kPtPerMm = 72.0 / 25.4;

// TextBlock cycles through these nine lines with i % 9 and leaves a wider gap after the ninth.
const char* const kText[] = {
    "Quirelle turns images into one multi-page document, a PDF or a PostScript file.",
    "Every added image becomes one page, scaled to fit the chosen paper size.",
    "Scans come from flatbeds and feeders; some sheets go in at a slant, some",
    "are smaller than the glass, and some are the empty backs of printed pages.",
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod",
    "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam,",
    "quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo.",
    "Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore",
    "eu fugiat nulla pariatur. Excepteur sint occaecat cupidatat non proident.",
};

// Puts a backslash before each parenthesis and backslash so the line stays one PostScript string
// literal; for example a(b) becomes a\(b\).
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The classic locale keeps '.' as the decimal point whatever the process locale is, since a comma
// would break the PostScript; for example 1.5 becomes 1.500000.
std::string Num(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s.precision(6);
    s << std::fixed << v;
    return s.str();
}

// Lines of text in a box (PostScript points, origin bottom-left) starting at its top.
std::string TextBlock(double left, double top, double bottom, double size) {
    // The bold title is set at 1.6 times the body size, with its baseline one title height below
    // the top.
    std::string ps = "/DejaVuSans-Bold findfont " + Num(size * 1.6) + " scalefont setfont\n";
    ps += Num(left) + " " + Num(top - size * 1.6) + " moveto (Scan clean-up test page) show\n";
    ps += "/DejaVuSans findfont " + Num(size) + " scalefont setfont\n";
    // Body lines start four sizes below the top and continue while y stays above bottom. At size
    // 10 each step is 13.5 pt, and after every ninth line it is 26 pt.
    double y = top - size * 4;
    for (int i = 0; y > bottom; ++i) {
        ps += Num(left) + " " + Num(y) + " moveto (" + Escaped(kText[i % 9]) + ") show\n";
        y -= (i % 9 == 8) ? size * 2.6 : size * 1.35;
    }
    return ps;
}

}  // namespace

// Rounds millimetres to pixels for any length, not only A4 sides: 210 mm at 150 dpi is 1240.16,
// giving 1240, and 297 mm gives 1754.
int32_t A4Pixels(double mm, int32_t dpi) { return static_cast<int32_t>(std::lround(mm / 25.4 * dpi)); }

// paper and ink are PostScript fragments such as "0.5 setgray". The text is turned by angle
// degrees (counterclockwise in PostScript) about the page centre by translating there, rotating
// and translating back.
std::string TextPageScene(double angle, const std::string& paper, const std::string& ink) {
    std::string ps = "gsave " + paper + " 0 0 " + Num(kA4WidthPt) + " " + Num(kA4HeightPt) + " rectfill grestore\n";
    ps += "gsave " + Num(kA4WidthPt / 2) + " " + Num(kA4HeightPt / 2) + " translate " + Num(angle) + " rotate " +
          Num(-kA4WidthPt / 2) + " " + Num(-kA4HeightPt / 2) + " translate " + ink + "\n";
    ps += TextBlock(72, kA4HeightPt - 72, 80, 10);
    ps += "grestore\n";
    return ps;
}

std::string SheetOnLidScene(double left, double top, double width, double height, double angle,
                            const std::string& lid) {
    const double w = width * kPtPerMm, h = height * kPtPerMm;
    // top counts down from the top edge, but PostScript measures up from the bottom, so the
    // corner's y is the page height minus top minus the sheet height.
    const double x = left * kPtPerMm, y = kA4HeightPt - top * kPtPerMm - h;  // bottom-left corner
    std::string ps = "gsave " + lid + " 0 0 " + Num(kA4WidthPt) + " " + Num(kA4HeightPt) + " rectfill grestore\n";
    ps += "gsave " + Num(x + w / 2) + " " + Num(y + h / 2) + " translate " + Num(angle) + " rotate " + Num(-w / 2) +
          " " + Num(-h / 2) + " translate\n";
    // The sheet is drawn at 0.97 gray so it stands out from the lid. Its text keeps 36 pt margins
    // inside the sheet.
    ps += "0.97 setgray 0 0 " + Num(w) + " " + Num(h) + " rectfill 0 setgray\n";
    ps += TextBlock(36, h - 36, 40, 8);
    ps += "grestore\n";
    return ps;
}

// Each scene is followed by showpage, so Ghostscript writes one file per scene, numbered from
// page001. -g with -dFIXEDMEDIA fixes each page to the A4 pixel size at dpi.
std::vector<RgbImage> RenderScenes(const std::vector<std::string>& scenes, int32_t dpi, bool colour) {
    std::vector<RgbImage> out;
    if (!HaveProgram("gs")) return out;
    ScratchDir dir;
    {
        std::ofstream ps(dir / "scenes.ps");
        ps << "%!PS\n";
        for (const std::string& scene : scenes) ps << scene << "showpage\n";
    }
    const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -sDEVICE=" +
                                std::string(colour ? "ppmraw" : "pgmraw") + " -r" + std::to_string(dpi) + " -g" +
                                std::to_string(A4Pixels(210, dpi)) + "x" + std::to_string(A4Pixels(297, dpi)) +
                                " -dFIXEDMEDIA -sOutputFile=" + ShellQuote((dir / "page%03d.pnm").string()) + " " +
                                ShellQuote((dir / "scenes.ps").string());
    std::string log;
    // If Ghostscript fails, or any page reads back with width 0, the result is empty rather than a
    // partial list.
    if (RunCommand(command, &log) != 0) return out;
    for (size_t i = 1; i <= scenes.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "page%03zu.pnm", i);
        out.push_back(ReadPnmImage(dir / name));
        if (out.back().width == 0) return {};
    }
    return out;
}

const char* PageKindName(PageKind kind) {
    switch (kind) {
        case PageKind::Bilevel: return "bilevel";
        case PageKind::Gray: return "gray";
        case PageKind::Colour: return "colour";
    }
    return "?";
}

namespace {

// Rounds to the nearest integer, then clamps to 0..255; for example -3.2 gives 0 and 255.6 gives
// 255.
uint8_t Clamp(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

void SetLevel(TIEBitmap& b, int32_t x, int32_t y, uint8_t level) {
    // Coordinates off the page are dropped, so discs and specks near an edge are clipped instead
    // of failing.
    if (x < 0 || y < 0 || x >= b.Width() || y >= b.Height()) return;
    switch (b.Format()) {
        // A bilevel pixel gets true when level is at least 128, the same threshold ScanOf uses.
        // Any format other than bilevel or 8-bit gray is written as 24-bit gray.
        case ie1g: b.SetPixel1(x, y, level >= 128); break;
        case ie8g: b.SetPixel8(x, y, level); break;
        default: b.SetPixel24(x, y, BgrColor{level, level, level}); break;
    }
}

}  // namespace

std::unique_ptr<TIEBitmap> ScanOf(const RgbImage& page, PageKind kind, uint32_t seed, double sigma) {
    const PixelFormatCode format = kind == PageKind::Bilevel ? ie1g : kind == PageKind::Gray ? ie8g : ie24RGB;
    auto b = std::make_unique<TIEBitmap>(page.width, format, page.height);
    // Gaussian noise from a table of samples picked by a fast generator (drawing each sample
    // from the distribution would cost more than the clean-up being tested).
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0, sigma);
    std::vector<double> table(4096);
    for (double& v : table) v = normal(random);
    // A xorshift step whose low 12 bits pick one of the 4096 precomputed samples. The lambda
    // ignores its argument.
    uint32_t state = seed * 2654435761u + 1;
    auto noise = [&](auto&) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return table[state & 4095];
    };
    for (int32_t y = 0; y < page.height; ++y) {
        uint8_t* row = b->RowAddress(y);
        // Bilevel bits are ORed in below, so the row must start cleared.
        if (kind == PageKind::Bilevel) std::fill(row, row + b->RowLength(), 0);
        for (int32_t x = 0; x < page.width; ++x) {
            const uint8_t* p = page.At(x, y);
            if (kind == PageKind::Colour) {
                // RgbImage pixels are r,g,b, while the buffer row is stored blue first, so p[2]
                // goes to byte 0. Each channel gets its own noise sample.
                row[3 * x] = Clamp(p[2] + noise(random));
                row[3 * x + 1] = Clamp(p[1] + noise(random));
                row[3 * x + 2] = Clamp(p[0] + noise(random));
            } else {
                // Gray uses weights of 0.30, 0.59 and 0.11 for red, green and blue; for example
                // (200,200,176) gives 197.36 before noise. For bilevel, x = 10 sets mask 0x20 in
                // byte 1.
                const uint8_t v = Clamp((p[0] * 30 + p[1] * 59 + p[2] * 11) / 100.0 + noise(random));
                if (kind == PageKind::Gray)
                    row[x] = v;
                else if (v >= 128)
                    row[x / 8] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
    }
    return b;
}

std::unique_ptr<TIEBitmap> BlankScan(int32_t dpi, PageKind kind, uint8_t paper, double sigma, uint32_t seed) {
    RgbImage page;
    page.width = A4Pixels(210, dpi);
    page.height = A4Pixels(297, dpi);
    page.rgb.resize(static_cast<size_t>(page.width) * page.height * 3);
    for (size_t i = 0; i < page.rgb.size(); i += 3) {
        page.rgb[i] = paper;
        page.rgb[i + 1] = paper;
        // In colour only blue is lowered, to 88% of paper, which gives a cream tint: 235 becomes
        // 206.
        page.rgb[i + 2] = kind == PageKind::Colour ? static_cast<uint8_t>(paper * 0.88) : paper;  // cream
    }
    return ScanOf(page, kind, seed, sigma);
}

// Draws count squares with sides from 1 to size pixels at uniform positions. They may overlap, and
// the same seed gives the same specks.
void DrawSpecks(TIEBitmap& page, int32_t count, int32_t size, uint8_t level, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> xs(0, page.Width() - 1), ys(0, page.Height() - 1), sizes(1, size);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = xs(random), y = ys(random), s = sizes(random);
        for (int32_t dy = 0; dy < s; ++dy)
            for (int32_t dx = 0; dx < s; ++dx) SetLevel(page, x + dx, y + dy, level);
    }
}

void DrawDisc(TIEBitmap& page, double cx, double cy, double radius, uint8_t level) {
    // Scans the bounding box with one pixel of slack and fills each pixel whose centre lies within
    // radius.
    for (int32_t y = static_cast<int32_t>(cy - radius) - 1; y <= cy + radius + 1; ++y)
        for (int32_t x = static_cast<int32_t>(cx - radius) - 1; x <= cx + radius + 1; ++x)
            if ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) <= radius * radius)
                SetLevel(page, x, y, level);
}

void DrawSignature(TIEBitmap& page, int32_t x, int32_t y, int32_t width, int32_t height, double pen, uint8_t level) {
    // Loops travelling right with a flourish underneath, traced as discs along the curve.
    constexpr double kPi = 3.14159265358979323846;
    // 4001 discs in all. x advances with t plus a wobble of 0.06 width over seven cycles, so the
    // pen doubles back into loops. The vertical swing around 0.45 height shrinks to half by the
    // end.
    const int steps = 4000;
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        const double px = x + width * (t + 0.06 * std::sin(2 * kPi * 7 * t));
        const double py = y + height * (0.45 + 0.4 * std::sin(2 * kPi * 7 * t + 1.0) * (1 - 0.5 * t));
        DrawDisc(page, px, py, pen / 2, level);
    }
    // The flourish runs from 5% to 95% of the width and rises from 0.95 of the height to 0.80 at
    // its middle.
    for (int i = 0; i <= steps / 4; ++i) {
        const double t = static_cast<double>(i) / (steps / 4);
        DrawDisc(page, x + width * (0.05 + 0.9 * t), y + height * (0.95 - 0.15 * std::sin(kPi * t)), pen / 2, level);
    }
}

uint64_t PixelChecksum(TIEBitmap& page) {
    uint64_t h = 1469598103934665603ull;
    auto add = [&](TIEBitmap& b) {
        for (int32_t y = 0; y < b.Height(); ++y) {
            const uint8_t* row = b.RowAddress(y);
            // Each byte is XORed in and then multiplied, so the hash depends on byte order as well
            // as byte values.
            for (int32_t i = 0; i < b.RowLength(); ++i) h = (h ^ row[i]) * 1099511628211ull;
        }
    };
    add(page);
    // The alpha plane is hashed too, so a change to alpha alone also changes the checksum.
    if (page.HasAlphaPlane()) add(*page.AlphaPlane());
    return h;
}

}  // namespace quirelle::test
