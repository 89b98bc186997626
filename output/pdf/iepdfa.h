// PDF/A-1b (ISO 19005-1, level B): what an archival document holds beyond a plain PDF 1.4 one.
// - The document information is said twice, in the Info dictionary and in an uncompressed XMP
//   packet in the catalog that also names the standard (pdfaid part 1, conformance B). Both come
//   from one PdfDocumentInfo through one table, kPdfInfoXmpRows, so they cannot disagree, in any
//   language.
// - An output intent GTS_PDFA1 with the sRGB profile that RGB pixels are taken to be in, under
//   which DeviceRGB and DeviceGray images have defined colours.
// - CMYK images in an ICCBased colour space with the press profile the engine converts CMYK
//   through; their data is unchanged.
// - A trailer /ID made from the document's content and dates, not from its pixels.
// - No LZW, no transparency, no Interpolate: the writer makes none of them, and PdfACheckImage
//   refuses an image that has one.
// - No dictionary of more than 4095 entries and no array of more than 8191 items: past those
//   numbers of pages, pages share further resources dictionaries and the pages tree gets inner
//   nodes.
// The writer (output/pdf/iepdfpages.h) applies these when a document is opened as PdfA1b.
//
// Fonts (an invisible text layer): PDF/A-1 wants every font embedded, also one used only with
// text render mode 3; for a CIDFontType2 under Identity-H, a FontFile2 with Length1, a
// CIDToGIDMap that sends no used CID to glyph 0 (.notdef), widths (/W or /DW) equal to the
// program's advance widths, a ToUnicode CMap, and a CIDSet stream when the font is a subset (a
// "ABCDEF+" name). The text layer's GlyphLessFont (output/pdf/iepdftext.h) is made to these rules
// and embedded whole; its text is in the pages' content streams, which PdfFileId digests.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "output/pdf/iepdfobjects.h"
#include "params/ioparams.h"

namespace quirelle {

// PDF/A-1's limits on arrays and dictionaries, which plain PDF 1.4 only advises: a document of
// more pages gets further resources dictionaries and a pages tree of two levels.
inline constexpr int kPdfAMaxArrayItems = 8191;
inline constexpr int kPdfAMaxDictionaryEntries = 4095;

// The document information, as UTF-8 texts (empty: not written) and dates as shown (local time,
// with tm_gmtoff giving the offset from UTC).
struct PdfDocumentInfo {
    std::string Title, Author, Subject, Keywords, Creator, Producer;
    std::tm Created{};
    std::tm Modified{};  // the same as Created for a document written in one go
};

// The six texts of the parameter set's PDF group and the two dates.
PdfDocumentInfo PdfDocumentInfoFrom(const TIOParamsVals& params, const std::tm& created, const std::tm& modified);

// How an XMP property holds its value.
enum class XmpValueKind : uint8_t {
    Text,     // simple text
    LangAlt,  // rdf:Alt with one x-default item (dc:title, dc:description)
    Seq,      // rdf:Seq with one item (dc:creator: the author as one name)
    Date,     // an ISO 8601 date with its offset from UTC
};

// One Info entry and the XMP property that says the same. Text rows name a text of
// PdfDocumentInfo, date rows a date.
struct PdfInfoXmpRow {
    const char* InfoKey;
    const char* XmpProperty;  // prefix:name; the prefixes are dc, pdf and xmp
    XmpValueKind Kind;
    std::string PdfDocumentInfo::*Text;
    std::tm PdfDocumentInfo::*Date;
};

// Title, Author, Subject, Keywords, Creator, Producer, CreationDate, ModDate: the Info dictionary's
// order.
extern const std::array<PdfInfoXmpRow, 8> kPdfInfoXmpRows;

// The Info dictionary: the texts that are set, then the dates. Plain documents have CreationDate
// alone, as "D:yyyymmddhhmmss"; PDF/A documents CreationDate and ModDate with their offset from
// UTC, and their texts as PdfArchivalText gives them.
std::unique_ptr<TIEPDFDictionaryObject> PdfInfoDictionary(const PdfDocumentInfo& info, PdfConformance conformance);

// Text as a PDF/A document holds it in both places: well-formed UTF-8 in which every character can
// stand in XML 1.0; ill-formed parts, control characters other than tab, line feed and carriage
// return, and U+FFFE and U+FFFF become U+FFFD.
std::string PdfArchivalText(std::string_view utf8);
// XML character data of PdfArchivalText: & < > escaped, carriage returns as &#xD; (which XML
// parsers would otherwise turn into line feeds).
std::string XmlText(std::string_view utf8);

// "D:yyyymmddhhmmss": the date as shown, without its offset from UTC (plain documents).
std::string PdfCreationDate(const std::tm& date);
// "D:yyyymmddhhmmss+hh'mm'" (or -hh'mm') and "yyyy-mm-ddThh:mm:ss+hh:mm": the same instant.
std::string PdfDateWithOffset(const std::tm& date);
std::string XmpDate(const std::tm& date);

// The XMP packet: UTF-8, pdfaid part 1 and conformance B, then every row of kPdfInfoXmpRows whose
// value is set.
std::string PdfXmpPacket(const PdfDocumentInfo& info);

// The catalog's Metadata stream: Type /Metadata, Subtype /XML, the packet without a filter.
std::unique_ptr<TIEPDFStreamObject> PdfMetadataStream(const PdfDocumentInfo& info);
// ICC profile streams: the sRGB profile (N 3) of the output intent, and the press profile (N 4,
// its zlib data as Flate) of CMYK images.
std::unique_ptr<TIEPDFStreamObject> PdfSrgbProfileStream();
std::unique_ptr<TIEPDFStreamObject> PdfPressProfileStream();
// The GTS_PDFA1 output intent with the sRGB profile stream, which must be registered.
std::unique_ptr<TIEPDFDictionaryObject> PdfOutputIntent(const TIEPDFStreamObject& srgbProfile);

// Refuses, with EIEException, an image dictionary that PDF/A-1 forbids: LZW data, a soft mask or
// mask, Interpolate true, alternate images, OPI. True when its colour space is DeviceCMYK and
// must be replaced by the press profile's ICCBased space.
bool PdfACheckImage(const TIEPDFDictionaryObject& image);

// A 128-bit FNV-1a digest: the file identifier of a document from bytes that stand for its
// content (not a security measure: an identifier only has to differ between documents).
class PdfDigest {
public:
    void Add(std::span<const uint8_t> bytes);
    void Add(std::string_view text);
    std::array<uint8_t, 16> Value() const;

private:
    unsigned __int128 hash_ = (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
};

}  // namespace quirelle
