// The invisible text layer of a page: the words text recognition found (params/ocrtext.h), drawn
// over the page's image in text render mode 3 (neither filled nor stroked), so that viewers can
// search, select and copy them where they stand on the page while the page looks exactly as its
// image.
//
// The words are drawn in GlyphLessFont, a TrueType font this code generates and a document embeds
// once: two glyphs, .notdef (a box, never used) and glyph 1, which shows nothing (its outline is a
// square of a thousandth of an em, so that MuPDF's text extraction does not pass over it) and
// has an advance of half an em. Under Identity-H every two-byte code is a CID; the CIDToGIDMap sends every CID
// to glyph 1 and the ToUnicode map sends every CID to the same UTF-16 code unit, so a word is
// written as its UTF-16 code units and extracts as written, in any script. The font's widths
// (/DW 500) equal the program's advances, it is embedded whole (no subset, so no CIDSet), and
// nothing shows .notdef: what PDF/A-1 asks of an embedded font.
//
// Each line is one BT ... ET with the line's font size and baseline direction; each word is moved
// to where its box starts on the baseline (Td) and scaled horizontally (Tz) so that it ends where
// its box ends, followed by a space that stays outside its box, for text extraction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/pdf/iepdfdocument.h"
#include "output/pdf/iepdfobjects.h"
#include "params/ocrtext.h"

namespace quirelle {

// The font's metrics, in thousandths of the font size.
inline constexpr int32_t kGlyphLessAdvance = 500;
inline constexpr int32_t kGlyphLessAscent = 800;
inline constexpr int32_t kGlyphLessDescent = -200;

// The TrueType program of GlyphLessFont (units per em 1000), with every table a font parser
// expects: OS/2, cmap (a symbol table that maps nothing), glyf, head, hhea, hmtx, loca, maxp, name
// and post. The same bytes every time.
std::vector<uint8_t> GlyphLessFontProgram();

// The font's objects, owned here, for one document.
struct PdfTextFont {
    std::unique_ptr<TIEPDFDictionaryObject> Type0;  // what pages refer to
    std::unique_ptr<TIEPDFDictionaryObject> CidFont;
    std::unique_ptr<TIEPDFDictionaryObject> Descriptor;
    std::unique_ptr<TIEPDFStreamObject> Program;  // FontFile2
    std::unique_ptr<TIEPDFStreamObject> CidToGid;
    std::unique_ptr<TIEPDFStreamObject> ToUnicode;
};

// Makes the font's objects and registers them with AddIndirect, the Type0 font first.
PdfTextFont PdfAddTextFont(PdfObjectList& objects);

// The name pages use for the font in their resources' Font dictionary.
inline constexpr const char* kPdfTextFontName = "Ft";

// A matrix as PDF's cm operator takes it: [A B C D E F] maps (x, y) to
// (A x + C y + E, B x + D y + F).
struct PdfMatrix {
    double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;
};

// The operators that draw the text invisibly over an image that the page draws through
// imageMatrix (the matrix that maps the image's unit square onto the page, as its cm operator
// gives it), in their own q ... Q. The words' pixel coordinates are mapped through the same
// matrix, scaled from the text's image size, so they lie where the image shows them however the
// image is placed. Empty when the text has no words.
std::string PdfTextLayerOperators(const PageText& text, const PdfMatrix& imageMatrix);

// A number for a content stream: fixed notation with at most `decimals` decimals, without
// trailing zeros ("12.5", "-3", "0").
std::string PdfContentNumber(double value, int decimals);

}  // namespace quirelle
