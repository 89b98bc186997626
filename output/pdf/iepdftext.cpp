#include "output/pdf/iepdftext.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/ieexception.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

std::unique_ptr<TIEPDFNameObject> Name(const char* value) { return std::make_unique<TIEPDFNameObject>(value); }
std::unique_ptr<TIEPDFNumericObject> Number(double value) { return std::make_unique<TIEPDFNumericObject>(value); }
std::unique_ptr<TIEPDFRefObject> Ref(const TIEPDFObject& object) {
    return std::make_unique<TIEPDFRefObject>(object.ObjectNumber, 0);
}

// zlib data of the bytes, at the best compression (the font's objects are small and written once).
std::vector<uint8_t> Deflate(std::span<const uint8_t> bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw EIEException("Flate compression failed (zlib).");
    out.resize(size);
    return out;
}

std::unique_ptr<TIEPDFStreamObject> FlateStream(std::span<const uint8_t> bytes) {
    auto stream = std::make_unique<TIEPDFStreamObject>(Deflate(bytes));
    stream->Dictionary().Add("Filter", Name("FlateDecode"));
    return stream;
}

// Big-endian writing of a font's tables.
class FontBytes {
public:
    void U8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v) {
        U8(v >> 8);
        U8(v);
    }
    void I16(int32_t v) { U16(static_cast<uint16_t>(static_cast<int16_t>(v))); }
    void U32(uint32_t v) {
        U16(v >> 16);
        U16(v & 0xFFFF);
    }
    void Tag(const char* tag) {
        for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(tag[i]));
    }
    void Zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
    void Utf16(std::string_view ascii) {
        for (char c : ascii) U16(static_cast<uint8_t>(c));
    }
    std::vector<uint8_t> bytes;
};

// The sum of a table's big-endian 32-bit words, the last one padded with zeros.
uint32_t TableChecksum(std::span<const uint8_t> table) {
    uint32_t sum = 0;
    for (size_t i = 0; i < table.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) word = (word << 8) | (i + k < table.size() ? table[i + k] : 0);
        sum += word;
    }
    return sum;
}

constexpr int32_t kUnitsPerEm = 1000;
// The .notdef box spans the font's whole height and advance.
constexpr int32_t kBoxLeft = 0, kBoxBottom = kGlyphLessDescent, kBoxRight = kGlyphLessAdvance,
                  kBoxTop = kGlyphLessAscent;
constexpr const char* kFontName = "GlyphLessFont";

std::vector<uint8_t> OS2Table() {
    FontBytes t;
    t.U16(4);                  // version
    t.I16(kGlyphLessAdvance);  // xAvgCharWidth
    t.U16(400);                // usWeightClass: regular
    t.U16(5);                  // usWidthClass: medium
    t.U16(0);                  // fsType: installable embedding
    // Subscript and superscript sizes and offsets, strikeout size and position.
    for (int32_t v : {650, 600, 0, 75, 650, 600, 0, 350, 50, 300}) t.I16(v);
    t.I16(0);                   // sFamilyClass
    t.Zeros(10);                // panose
    t.Zeros(16);                // ulUnicodeRange1..4
    t.Tag("NONE");              // achVendID
    t.U16(0x0040);              // fsSelection: regular
    t.U16(0xFFFF);              // usFirstCharIndex: the cmap maps nothing
    t.U16(0xFFFF);              // usLastCharIndex
    t.I16(kGlyphLessAscent);    // sTypoAscender
    t.I16(kGlyphLessDescent);   // sTypoDescender
    t.I16(0);                   // sTypoLineGap
    t.U16(kGlyphLessAscent);    // usWinAscent
    t.U16(-kGlyphLessDescent);  // usWinDescent
    t.U32(0x80000000u);         // ulCodePageRange1: symbol character set
    t.U32(0);
    t.I16(kGlyphLessAdvance);  // sxHeight
    t.I16(kGlyphLessAscent);   // sCapHeight
    t.U16(0);                  // usDefaultChar
    t.U16(0);                  // usBreakChar
    t.U16(0);                  // usMaxContext
    return t.bytes;
}

std::vector<uint8_t> CmapTable() {
    FontBytes t;
    t.U16(0);   // version
    t.U16(1);   // one subtable
    t.U16(3);   // Windows
    t.U16(0);   // symbol
    t.U32(12);  // its offset
    // Format 4 with the one closing segment 0xFFFF: no character maps to a glyph.
    t.U16(4);
    t.U16(24);      // length
    t.U16(0);       // language
    t.U16(2);       // segCountX2
    t.U16(2);       // searchRange
    t.U16(0);       // entrySelector
    t.U16(0);       // rangeShift
    t.U16(0xFFFF);  // endCode
    t.U16(0);       // reservedPad
    t.U16(0xFFFF);  // startCode
    t.U16(1);       // idDelta
    t.U16(0);       // idRangeOffset
    return t.bytes;
}

// A glyph of one closed rectangular contour, its points clockwise from the bottom-left corner,
// padded to an even length (short loca offsets count 2-byte units).
void RectangleGlyph(FontBytes& t, int32_t left, int32_t bottom, int32_t right, int32_t top) {
    t.I16(1);  // one contour
    t.I16(left);
    t.I16(bottom);
    t.I16(right);
    t.I16(top);
    t.U16(3);                                // the contour ends at point 3
    t.U16(0);                                // no instructions
    for (int i = 0; i < 4; ++i) t.U8(0x01);  // on the curve; coordinates as 16-bit deltas
    for (int32_t dx : {left, 0, right - left, 0}) t.I16(dx);
    for (int32_t dy : {bottom, top - bottom, 0, bottom - top}) t.I16(dy);
    if (t.bytes.size() % 2) t.U8(0);
}

// Glyph 0 (.notdef): the box. Glyph 1: a square of one unit (a thousandth of an em) at the
// origin, which shows nothing even where text were drawn visibly; it is not left without an
// outline because MuPDF's text extraction (mutool, and viewers built on MuPDF) passes over
// characters whose glyph has none, and would find no word.
std::vector<uint8_t> GlyfTable() {
    FontBytes t;
    RectangleGlyph(t, kBoxLeft, kBoxBottom, kBoxRight, kBoxTop);
    RectangleGlyph(t, 0, 0, 1, 1);
    return t.bytes;
}

std::vector<uint8_t> HeadTable() {
    FontBytes t;
    t.U32(0x00010000);  // version
    t.U32(0x00010000);  // fontRevision
    t.U32(0);           // checkSumAdjustment, set once the font is whole
    t.U32(0x5F0F3CF5);  // magicNumber
    t.U16(0x000B);      // flags: baseline at y 0, left side bearing at x 0, integer scaling
    t.U16(kUnitsPerEm);
    t.Zeros(16);  // created and modified: none, so the bytes never change
    t.I16(kBoxLeft);
    t.I16(kBoxBottom);
    t.I16(kBoxRight);
    t.I16(kBoxTop);
    t.U16(0);  // macStyle
    t.U16(8);  // lowestRecPPEM
    t.I16(2);  // fontDirectionHint
    t.I16(0);  // indexToLocFormat: short offsets
    t.I16(0);  // glyphDataFormat
    return t.bytes;
}

std::vector<uint8_t> HheaTable() {
    FontBytes t;
    t.U32(0x00010000);
    t.I16(kGlyphLessAscent);
    t.I16(kGlyphLessDescent);
    t.I16(0);                              // lineGap
    t.U16(kGlyphLessAdvance);              // advanceWidthMax
    t.I16(0);                              // minLeftSideBearing
    t.I16(kGlyphLessAdvance - kBoxRight);  // minRightSideBearing
    t.I16(kBoxRight);                      // xMaxExtent
    t.I16(1);                              // caretSlopeRise
    t.I16(0);                              // caretSlopeRun
    t.I16(0);                              // caretOffset
    t.Zeros(8);                            // reserved
    t.I16(0);                              // metricDataFormat
    t.U16(2);                              // numberOfHMetrics
    return t.bytes;
}

std::vector<uint8_t> HmtxTable() {
    FontBytes t;
    for (int glyph = 0; glyph < 2; ++glyph) {
        t.U16(kGlyphLessAdvance);
        t.I16(0);
    }
    return t.bytes;
}

// Both glyphs are the same size.
std::vector<uint8_t> LocaTable(size_t glyfSize) {
    FontBytes t;
    t.U16(0);
    t.U16(static_cast<uint32_t>(glyfSize / 4));
    t.U16(static_cast<uint32_t>(glyfSize / 2));
    return t.bytes;
}

std::vector<uint8_t> MaxpTable() {
    FontBytes t;
    t.U32(0x00010000);
    t.U16(2);     // numGlyphs
    t.U16(4);     // maxPoints
    t.U16(1);     // maxContours
    t.U16(0);     // maxCompositePoints
    t.U16(0);     // maxCompositeContours
    t.U16(2);     // maxZones
    t.Zeros(18);  // twilight points, storage, function and instruction definitions, stack, sizes
    return t.bytes;
}

std::vector<uint8_t> NameTable() {
    const std::pair<uint16_t, std::string_view> names[] = {
        {1, kFontName}, {2, "Regular"},     {3, "Quirelle: GlyphLessFont"},
        {4, kFontName}, {5, "Version 1.0"}, {6, kFontName},
    };
    const uint16_t count = static_cast<uint16_t>(std::size(names));
    FontBytes t;
    t.U16(0);  // format
    t.U16(count);
    t.U16(6 + 12 * count);  // where the strings start
    uint32_t offset = 0;
    for (const auto& [id, text] : names) {
        t.U16(3);       // Windows
        t.U16(1);       // Unicode BMP
        t.U16(0x0409);  // English (United States)
        t.U16(id);
        t.U16(static_cast<uint32_t>(text.size() * 2));
        t.U16(offset);
        offset += static_cast<uint32_t>(text.size() * 2);
    }
    for (const auto& name : names) t.Utf16(name.second);
    return t.bytes;
}

std::vector<uint8_t> PostTable() {
    FontBytes t;
    t.U32(0x00030000);  // version 3: no glyph names
    t.U32(0);           // italicAngle
    t.I16(-100);        // underlinePosition
    t.I16(50);          // underlineThickness
    t.U32(1);           // isFixedPitch
    t.Zeros(16);        // memory needs
    return t.bytes;
}

// The CMap that sends every two-byte code to the UTF-16 code unit of the same value, in ranges
// whose first and last codes differ in their last byte only, 100 ranges to a block.
std::string IdentityToUnicode() {
    std::string text =
        "/CIDInit /ProcSet findresource begin\n"
        "12 dict begin\n"
        "begincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n"
        "/CMapType 2 def\n"
        "1 begincodespacerange\n"
        "<0000> <FFFF>\n"
        "endcodespacerange\n";
    static const char kHex[] = "0123456789ABCDEF";
    for (int first = 0; first < 256; first += 100) {
        const int count = std::min(100, 256 - first);
        text += DecimalText(count) + " beginbfrange\n";
        for (int high = first; high < first + count; ++high) {
            const char h[2] = {kHex[high >> 4], kHex[high & 15]};
            const std::string hh(h, 2);
            text += "<" + hh + "00> <" + hh + "FF> <" + hh + "00>\n";
        }
        text += "endbfrange\n";
    }
    text +=
        "endcmap\n"
        "CMapName currentdict /CMap defineresource pop\n"
        "end\n"
        "end\n";
    return text;
}

void AppendHex(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
}

}  // namespace

std::vector<uint8_t> GlyphLessFontProgram() {
    const std::vector<uint8_t> glyf = GlyfTable();
    struct Table {
        const char* tag;
        std::vector<uint8_t> bytes;
    };
    // In the order of their tags, as the table directory lists them.
    std::array<Table, 10> tables = {{
        {"OS/2", OS2Table()},
        {"cmap", CmapTable()},
        {"glyf", glyf},
        {"head", HeadTable()},
        {"hhea", HheaTable()},
        {"hmtx", HmtxTable()},
        {"loca", LocaTable(glyf.size())},
        {"maxp", MaxpTable()},
        {"name", NameTable()},
        {"post", PostTable()},
    }};
    FontBytes font;
    font.U32(0x00010000);  // TrueType outlines
    font.U16(static_cast<uint32_t>(tables.size()));
    font.U16(128);  // searchRange: 16 x the largest power of 2 not above the table count
    font.U16(3);    // entrySelector
    font.U16(static_cast<uint32_t>(tables.size() * 16 - 128));  // rangeShift
    uint32_t offset = static_cast<uint32_t>(12 + 16 * tables.size());
    size_t headOffset = 0;
    for (const Table& table : tables) {
        font.Tag(table.tag);
        font.U32(TableChecksum(table.bytes));
        font.U32(offset);
        font.U32(static_cast<uint32_t>(table.bytes.size()));
        if (std::string_view(table.tag) == "head") headOffset = offset;
        offset += static_cast<uint32_t>((table.bytes.size() + 3) & ~size_t{3});
    }
    for (const Table& table : tables) {
        font.bytes.insert(font.bytes.end(), table.bytes.begin(), table.bytes.end());
        font.Zeros((4 - table.bytes.size() % 4) % 4);
    }
    // head's checkSumAdjustment makes the whole font sum to 0xB1B0AFBA.
    const uint32_t adjustment = 0xB1B0AFBAu - TableChecksum(font.bytes);
    for (int i = 0; i < 4; ++i) font.bytes[headOffset + 8 + i] = static_cast<uint8_t>(adjustment >> (24 - 8 * i));
    return font.bytes;
}

PdfTextFont PdfAddTextFont(PdfObjectList& objects) {
    PdfTextFont font;
    font.Type0 = std::make_unique<TIEPDFDictionaryObject>();
    font.CidFont = std::make_unique<TIEPDFDictionaryObject>();
    font.Descriptor = std::make_unique<TIEPDFDictionaryObject>();
    const std::vector<uint8_t> program = GlyphLessFontProgram();
    font.Program = FlateStream(program);
    font.Program->Dictionary().Add("Length1", Number(static_cast<double>(program.size())));
    // Every CID to glyph 1: two bytes 00 01 for each of the 65536 CIDs.
    std::vector<uint8_t> map(2 * 65536);
    for (size_t i = 1; i < map.size(); i += 2) map[i] = 1;
    font.CidToGid = FlateStream(map);
    const std::string cmap = IdentityToUnicode();
    font.ToUnicode = FlateStream(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cmap.data()), cmap.size()));
    for (TIEPDFObject* object :
         std::initializer_list<TIEPDFObject*>{font.Type0.get(), font.CidFont.get(), font.Descriptor.get(),
                                              font.Program.get(), font.CidToGid.get(), font.ToUnicode.get()})
        AddIndirect(objects, *object);

    TIEPDFDictionaryObject& type0 = *font.Type0;
    type0.Add("Type", Name("Font"));
    type0.Add("Subtype", Name("Type0"));
    type0.Add("BaseFont", Name(kFontName));
    type0.Add("Encoding", Name("Identity-H"));
    auto descendants = std::make_unique<TIEPDFArrayObject>();
    descendants->Add(Ref(*font.CidFont));
    type0.Add("DescendantFonts", std::move(descendants));
    type0.Add("ToUnicode", Ref(*font.ToUnicode));

    TIEPDFDictionaryObject& cid = *font.CidFont;
    cid.Add("Type", Name("Font"));
    cid.Add("Subtype", Name("CIDFontType2"));
    cid.Add("BaseFont", Name(kFontName));
    auto system = std::make_unique<TIEPDFDictionaryObject>();
    system->Add("Registry", std::make_unique<TIEPDFStringObject>("Adobe"));
    system->Add("Ordering", std::make_unique<TIEPDFStringObject>("Identity"));
    system->Add("Supplement", Number(0));
    cid.Add("CIDSystemInfo", std::move(system));
    cid.Add("FontDescriptor", Ref(*font.Descriptor));
    cid.Add("DW", Number(kGlyphLessAdvance));
    cid.Add("CIDToGIDMap", Ref(*font.CidToGid));

    TIEPDFDictionaryObject& descriptor = *font.Descriptor;
    descriptor.Add("Type", Name("FontDescriptor"));
    descriptor.Add("FontName", Name(kFontName));
    descriptor.Add("Flags", Number(5));  // fixed pitch, symbolic
    auto box = std::make_unique<TIEPDFArrayObject>();
    for (int32_t v : {kBoxLeft, kBoxBottom, kBoxRight, kBoxTop}) box->Add(Number(v));
    descriptor.Add("FontBBox", std::move(box));
    descriptor.Add("ItalicAngle", Number(0));
    descriptor.Add("Ascent", Number(kGlyphLessAscent));
    descriptor.Add("Descent", Number(kGlyphLessDescent));
    descriptor.Add("CapHeight", Number(kGlyphLessAscent));
    descriptor.Add("StemV", Number(80));
    descriptor.Add("FontFile2", Ref(*font.Program));
    return font;
}

std::string PdfContentNumber(double value, int decimals) {
    if (!std::isfinite(value)) throw EIEException("A number in a content stream is not finite.");
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error != std::errc()) throw EIEException("A number in a content stream is out of range.");
    std::string text(buffer, end);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

std::string PdfTextLayerOperators(const PageText& text, const PdfMatrix& imageMatrix) {
    if (text.Empty() || text.ImageWidth <= 0 || text.ImageHeight <= 0) return {};
    const double tw = text.ImageWidth, th = text.ImageHeight;
    auto n = [](double v, int decimals = 1) { return PdfContentNumber(v, decimals); };
    // Pixels (y upwards from the image's bottom edge) to the image's unit square, then to the page.
    std::string out = "q\n";
    out += n(imageMatrix.A / tw, 8) + ' ' + n(imageMatrix.B / tw, 8) + ' ' + n(imageMatrix.C / th, 8) + ' ' +
           n(imageMatrix.D / th, 8) + ' ' + n(imageMatrix.E, 4) + ' ' + n(imageMatrix.F, 4) + " cm\n";
    for (const OcrLine& line : text.Lines) {
        if (line.Words.empty()) continue;
        // The baseline and its direction, y upwards.
        const double x1 = line.BaselineX1, y1 = th - line.BaselineY1;
        double ux = line.BaselineX2 - line.BaselineX1, uy = -(line.BaselineY2 - line.BaselineY1);
        const double length = std::hypot(ux, uy);
        if (length > 0) {
            ux /= length;
            uy /= length;
        } else {
            ux = 1;
            uy = 0;
        }
        double size = line.FontSize;
        if (!(size > 0)) size = line.Words.front().Bottom - line.Words.front().Top;
        size = std::clamp(size, 1.0, 32767.0);
        out += "BT\n3 Tr\n/" + std::string(kPdfTextFontName) + ' ' + n(size) + " Tf\n";
        out += n(ux, 5) + ' ' + n(uy, 5) + ' ' + n(-uy, 5) + ' ' + n(ux, 5) + ' ' + n(x1) + ' ' + n(y1) + " Tm\n";
        double previous = 0;
        for (size_t i = 0; i < line.Words.size(); ++i) {
            const OcrWord& word = line.Words[i];
            // Where the word's box starts and ends along the baseline.
            double start = 0, end = 0;
            bool first = true;
            for (double cx : {static_cast<double>(word.Left), static_cast<double>(word.Right)})
                for (double cy : {th - word.Top, th - word.Bottom}) {
                    const double s = (cx - x1) * ux + (cy - y1) * uy;
                    start = first ? s : std::min(start, s);
                    end = first ? s : std::max(end, s);
                    first = false;
                }
            std::string utf16 = Utf8ToUtf16Be(word.Text, false);
            const size_t units = utf16.size() / 2;
            if (units == 0) continue;
            const double natural = static_cast<double>(units) * kGlyphLessAdvance / 1000.0 * size;
            const double scale = std::clamp(100.0 * std::max(end - start, 0.1) / natural, 0.1, 10000.0);
            if (i + 1 < line.Words.size()) utf16 += std::string("\0 ", 2);  // a space after it
            // Positions in tenths of a pixel, so that the moves add up to the positions exactly.
            const double at = std::round(start * 10) / 10;
            out += n(at - previous) + " 0 Td " + n(scale) + " Tz <";
            AppendHex(out, utf16);
            out += "> Tj\n";
            previous = at;
        }
        out += "ET\n";
    }
    out += "Q";
    return out;
}

}  // namespace quirelle
