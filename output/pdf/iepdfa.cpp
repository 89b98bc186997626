/*
 * Builds PDF document metadata and the PDF/A-1b parts: the Info dictionary and the XMP packet,
 * both driven by kPdfInfoXmpRows, the colour profile streams and output intent, an image check and
 * a 128-bit digest. Each table row pairs an Info key with an XMP property and holds one member
 * pointer into PdfDocumentInfo: Text for strings, Date for dates. That pointer decides how the row
 * is read, tested and written. Text passes through PdfArchivalText, and for XMP also through XML
 * escaping; dates have three formats. PdfOutputIntent refers to the sRGB stream by object number,
 * so that stream must be numbered first.
 */
#include "output/pdf/iepdfa.h"

#include <cstdlib>
#include <vector>

#include "image/iecolorprofiles.h"
#include "platform/ieexception.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

std::unique_ptr<TIEPDFNameObject> Name(const char* value) { return std::make_unique<TIEPDFNameObject>(value); }

std::unique_ptr<TIEPDFStreamObject> StreamOf(std::span<const uint8_t> bytes) {
    return std::make_unique<TIEPDFStreamObject>(bytes);
}

// The XML namespaces of the prefixes the table uses, and of pdfaid.
struct XmpNamespace {
    // Prefix must match the part before the colon in the table's XmpProperty names.
    const char* Prefix;
    const char* Uri;
};
constexpr XmpNamespace kNamespaces[] = {
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"pdf", "http://ns.adobe.com/pdf/1.3/"},
    {"xmp", "http://ns.adobe.com/xap/1.0/"},
};

bool HasPrefix(const PdfInfoXmpRow& row, std::string_view prefix) {
    const std::string_view property = row.XmpProperty;
    // The character after the prefix must be a colon: "dc:title" matches "dc", while "dcx:title"
    // does not, and a property no longer than the prefix never matches.
    return property.size() > prefix.size() && property.substr(0, prefix.size()) == prefix && property[prefix.size()] == ':';
}

// "+hh" "mm" of the date's offset from UTC, with the sign.
void OffsetParts(const std::tm& date, char& sign, int& hours, int& minutes) {
    // tm_gmtoff holds seconds east of UTC: -16200 gives '-', 270 minutes, so hours 04 and minutes
    // 30.
    const long offset = date.tm_gmtoff;
    sign = offset < 0 ? '-' : '+';
    const long magnitude = std::labs(offset) / 60;
    hours = static_cast<int>(magnitude / 60);
    minutes = static_cast<int>(magnitude % 60);
}

// The value of one property as XMP writes it inside its element.
std::string XmpValue(const PdfInfoXmpRow& row, const PdfDocumentInfo& info) {
    // Title and Subject become a language alternative with x-default, and Author a one-item
    // sequence; dates are formatted, not escaped, since they hold only digits and separators.
    switch (row.Kind) {
        case XmpValueKind::Text: return XmlText(info.*row.Text);
        case XmpValueKind::LangAlt:
            return "<rdf:Alt><rdf:li xml:lang=\"x-default\">" + XmlText(info.*row.Text) + "</rdf:li></rdf:Alt>";
        case XmpValueKind::Seq: return "<rdf:Seq><rdf:li>" + XmlText(info.*row.Text) + "</rdf:li></rdf:Seq>";
        case XmpValueKind::Date: return XmpDate(info.*row.Date);
    }
    return {};
}

// Date rows always count as set; text rows count only when non-empty, so empty elements are never
// written.
bool IsSet(const PdfInfoXmpRow& row, const PdfDocumentInfo& info) { return row.Date || !(info.*row.Text).empty(); }

}  // namespace

// The order of rows sets the order of Info keys and of properties inside each namespace's
// description.
const std::array<PdfInfoXmpRow, 8> kPdfInfoXmpRows = {{
    {"Title", "dc:title", XmpValueKind::LangAlt, &PdfDocumentInfo::Title, nullptr},
    {"Author", "dc:creator", XmpValueKind::Seq, &PdfDocumentInfo::Author, nullptr},
    {"Subject", "dc:description", XmpValueKind::LangAlt, &PdfDocumentInfo::Subject, nullptr},
    {"Keywords", "pdf:Keywords", XmpValueKind::Text, &PdfDocumentInfo::Keywords, nullptr},
    {"Creator", "xmp:CreatorTool", XmpValueKind::Text, &PdfDocumentInfo::Creator, nullptr},
    {"Producer", "pdf:Producer", XmpValueKind::Text, &PdfDocumentInfo::Producer, nullptr},
    {"CreationDate", "xmp:CreateDate", XmpValueKind::Date, nullptr, &PdfDocumentInfo::Created},
    {"ModDate", "xmp:ModifyDate", XmpValueKind::Date, nullptr, &PdfDocumentInfo::Modified},
}};

PdfDocumentInfo PdfDocumentInfoFrom(const TIOParamsVals& params, const std::tm& created, const std::tm& modified) {
    PdfDocumentInfo info;
    info.Title = params.PdfInfoTitle;
    info.Author = params.PdfInfoAuthor;
    info.Subject = params.PdfInfoSubject;
    info.Keywords = params.PdfInfoKeywords;
    info.Creator = params.PdfInfoCreator;
    info.Producer = params.PdfInfoProducer;
    info.Created = created;
    info.Modified = modified;
    return info;
}

// Control characters below 0x20 other than tab, LF and CR, and U+FFFE and U+FFFF, become the
// replacement character; its UTF-8 form is three bytes, so the output can be longer than the
// input.
std::string PdfArchivalText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char32_t c : DecodeUtf8(utf8)) {
        const bool allowed = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
        AppendUtf8(out, allowed ? c : kReplacementCharacter);
    }
    return out;
}

std::string XmlText(std::string_view utf8) {
    const std::string text = PdfArchivalText(utf8);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // CR is written as a character reference because XML parsers turn a literal CR into LF
            // when reading.
            case '\r': out += "&#xD;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string PdfCreationDate(const std::tm& date) {
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1; no offset is written.
    return FormatText("D:%04d%02d%02d%02d%02d%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday, date.tm_hour,
                      date.tm_min, date.tm_sec);
}

std::string PdfDateWithOffset(const std::tm& date) {
    char sign;
    int hours, minutes;
    OffsetParts(date, sign, hours, minutes);
    // The PDF date form writes the offset as hh'mm', with a trailing apostrophe.
    return FormatText("D:%04d%02d%02d%02d%02d%02d%c%02d'%02d'", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday,
                      date.tm_hour, date.tm_min, date.tm_sec, sign, hours, minutes);
}

std::string XmpDate(const std::tm& date) {
    char sign;
    int hours, minutes;
    OffsetParts(date, sign, hours, minutes);
    // The XMP (ISO 8601) form writes the offset as hh:mm with a colon.
    return FormatText("%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday,
                      date.tm_hour, date.tm_min, date.tm_sec, sign, hours, minutes);
}

std::unique_ptr<TIEPDFDictionaryObject> PdfInfoDictionary(const PdfDocumentInfo& info, PdfConformance conformance) {
    // Only PDF/A-1b cleans the text and gives every date row an offset date; other documents get
    // only CreationDate.
    const bool archival = conformance == PdfConformance::PdfA1b;
    auto dict = std::make_unique<TIEPDFDictionaryObject>();
    for (const PdfInfoXmpRow& row : kPdfInfoXmpRows) {
        if (row.Text) {
            const std::string& text = info.*row.Text;
            if (!text.empty()) dict->Add(row.InfoKey, PdfTextString(archival ? PdfArchivalText(text) : text));
        } else if (archival) {
            dict->Add(row.InfoKey, std::make_unique<TIEPDFStringObject>(PdfDateWithOffset(info.*row.Date)));
        } else if (row.Date == &PdfDocumentInfo::Created) {
            // A plain document has its creation date alone, without an offset.
            dict->Add(row.InfoKey, std::make_unique<TIEPDFStringObject>(PdfCreationDate(info.Created)));
        }
    }
    return dict;
}

// The pdfaid description, claiming part 1 and conformance B, is always written first; each
// namespace gets a description only when at least one of its properties is set.
std::string PdfXmpPacket(const PdfDocumentInfo& info) {
    // The byte order mark in "begin" is what XMP readers look for to find the encoding.
    std::string xmp =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
        "<pdfaid:part>1</pdfaid:part>\n"
        "<pdfaid:conformance>B</pdfaid:conformance>\n"
        "</rdf:Description>\n";
    for (const XmpNamespace& ns : kNamespaces) {
        std::string properties;
        for (const PdfInfoXmpRow& row : kPdfInfoXmpRows) {
            if (!HasPrefix(row, ns.Prefix) || !IsSet(row, info)) continue;
            properties += std::string("<") + row.XmpProperty + ">" + XmpValue(row, info) + "</" + row.XmpProperty + ">\n";
        }
        if (properties.empty()) continue;
        xmp += std::string("<rdf:Description rdf:about=\"\" xmlns:") + ns.Prefix + "=\"" + ns.Uri + "\">\n" + properties +
               "</rdf:Description>\n";
    }
    xmp +=
        "</rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>";
    return xmp;
}

std::unique_ptr<TIEPDFStreamObject> PdfMetadataStream(const PdfDocumentInfo& info) {
    const std::string packet = PdfXmpPacket(info);
    auto stream = StreamOf({reinterpret_cast<const uint8_t*>(packet.data()), packet.size()});
    // Insert at positions 0 and 1 puts Type and Subtype ahead of any entries the stream object
    // already holds.
    stream->Dictionary().Insert(0, "Type", Name("Metadata"));
    stream->Dictionary().Insert(1, "Subtype", Name("XML"));
    return stream;
}

std::unique_ptr<TIEPDFStreamObject> PdfSrgbProfileStream() {
    const std::vector<uint8_t>& profile = SrgbProfileBytes();
    // An empty profile means it could not be generated; the error uses the colour management
    // layer's reason when it gives one.
    if (profile.empty()) {
        const std::string why = ColorManagementFailure();
        throw EIEException("The sRGB colour profile for the PDF/A output intent could not be made: " +
                           (why.empty() ? std::string("Little CMS could not write it") : why) + ".");
    }
    auto stream = StreamOf(profile);
    // N is the profile's component count: 3 for RGB.
    stream->Dictionary().Add("N", std::make_unique<TIEPDFNumericObject>(3));
    return stream;
}

std::unique_ptr<TIEPDFStreamObject> PdfPressProfileStream() {
    // The press profile bytes are already zlib-compressed, hence the FlateDecode filter; N 4 is
    // for CMYK.
    auto stream = StreamOf(PressProfileZlib());
    stream->Dictionary().Add("Filter", Name("FlateDecode"));
    stream->Dictionary().Add("N", std::make_unique<TIEPDFNumericObject>(4));
    return stream;
}

std::unique_ptr<TIEPDFDictionaryObject> PdfOutputIntent(const TIEPDFStreamObject& srgbProfile) {
    auto intent = std::make_unique<TIEPDFDictionaryObject>();
    intent->Add("Type", Name("OutputIntent"));
    intent->Add("S", Name("GTS_PDFA1"));
    intent->Add("OutputConditionIdentifier", std::make_unique<TIEPDFStringObject>("sRGB IEC61966-2.1"));
    intent->Add("RegistryName", std::make_unique<TIEPDFStringObject>("http://www.color.org"));
    intent->Add("Info", std::make_unique<TIEPDFStringObject>("sRGB IEC61966-2.1"));
    // Generation 0 reference to the profile stream; srgbProfile.ObjectNumber must already be
    // assigned when this is called.
    intent->Add("DestOutputProfile", std::make_unique<TIEPDFRefObject>(srgbProfile.ObjectNumber, 0));
    return intent;
}

bool PdfACheckImage(const TIEPDFDictionaryObject& image) {
    auto isName = [](const TIEPDFObject* object, std::string_view name) {
        const auto* n = dynamic_cast<const TIEPDFNameObject*>(object);
        return n && n->Value == name;
    };
    const TIEPDFObject* filter = image.Value("Filter");
    // Filter may be a single name or an array of names; each array item is checked.
    bool lzw = isName(filter, "LZWDecode");
    if (const auto* filters = dynamic_cast<const TIEPDFArrayObject*>(filter))
        for (int i = 0; i < filters->Count(); ++i) lzw = lzw || isName(filters->Item(i), "LZWDecode");
    // The checks run in this order and the first that fails throws, so an image with several
    // forbidden features reports only the first.
    if (lzw) throw EIEException("PDF/A-1 does not allow LZW compression: choose another compression for archival documents.");
    if (image.Value("SMask") || image.Value("Mask"))
        throw EIEException("PDF/A-1 does not allow transparency: the page image has a mask.");
    const auto* interpolate = dynamic_cast<const TIEPDFBooleanObject*>(image.Value("Interpolate"));
    if (interpolate && interpolate->Value) throw EIEException("PDF/A-1 does not allow image interpolation.");
    if (image.Value("Alternates") || image.Value("OPI"))
        throw EIEException("PDF/A-1 does not allow alternate or OPI images.");
    // The image passes; the result only tells whether its colour space is DeviceCMYK.
    return isName(image.Value("ColorSpace"), "DeviceCMYK");
}

void PdfDigest::Add(std::span<const uint8_t> bytes) {
    // The 128-bit FNV prime, 2^88 + 2^8 + 0x3B.
    const unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) | 0x13B;
    for (uint8_t b : bytes) {
        // XOR before multiply (the FNV-1a order); the multiplication wraps modulo 2^128 as
        // unsigned arithmetic.
        hash_ ^= b;
        hash_ *= prime;
    }
}

// Hashes the text's bytes unchanged, so a string and a span of the same bytes give the same
// digest.
void PdfDigest::Add(std::string_view text) { Add({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }

std::array<uint8_t, 16> PdfDigest::Value() const {
    std::array<uint8_t, 16> out{};
    // Most significant byte first: out[0] is hash_ shifted right by 120, and out[15] the lowest
    // byte.
    for (int i = 0; i < 16; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(hash_ >> (8 * (15 - i)));
    return out;
}

}  // namespace quirelle
