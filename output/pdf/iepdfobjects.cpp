/*
 * Turns an in-memory PDF object tree into PDF syntax. Each object's WriteTo writes its own text
 * and records where it began in FileOffset; arrays and dictionaries recurse through PdfSlot items,
 * each either owning its object or pointing at one that is also shared elsewhere. Numbers, strings
 * and names go through the text helpers at the top. Streams keep their data in one of three places
 * (memory, a spooled temporary file, or a region of an existing file) and refresh their Length
 * entry from length_ just before writing.
 */
#include "output/pdf/iepdfobjects.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/ieexception.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Shared by arrays and dictionaries for any index outside their entries, raising EIEException with
// the offending index.
[[noreturn]] void RaiseIndex(int index) { throw EIEException(FormatText("List index out of bounds (%d)", index)); }

// Appends a byte as two upper-case hexadecimal digits.
void AppendHex(std::string& out, uint8_t byte) {
    // The high nibble comes first, so 0x3C gives "3C".
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

// Each byte of the text, including bytes above 127, becomes two digits; an empty text gives an
// empty result.
std::string HexDigits(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) AppendHex(out, static_cast<uint8_t>(c));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text of numbers, strings and names

std::string FormatPdfNumber(double value) {
    // Infinities and NaN have no PDF form, so they are refused rather than written.
    if (!std::isfinite(value)) throw EIEException("A PDF number must be finite");
    if (value == 0) return "0";  // also for -0

    // Round to 15 significant digits: "[-]d.ddddddddddddddde[+-]xx" (to_chars ignores the locale).
    char buffer[48];
    // Precision 14 after the point gives 15 significant digits, rounding away noise: 0.1 + 0.2
    // comes out as "3.00000000000000e-01".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    // The sign is taken off here and put back on at the end, so the digit handling below sees only
    // digits.
    const bool negative = text.front() == '-';
    const size_t mark = text.find('e');
    std::string digits;
    // The mantissa's digits are gathered without the point: "1.23450000000000e+03" yields
    // "123450000000000".
    for (char c : text.substr(negative ? 1 : 0, mark - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exponentText = text.substr(mark + 1);
    // from_chars does not accept a leading '+', so it is dropped before the exponent is parsed.
    if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    // Trailing zeros were dropped above but at least one digit stays, so "123450000000000" is now
    // "12345".
    std::string out = negative ? "-" : "";
    // Very large or very small magnitudes keep the exponent: 1e20 gives "1E20" and 1.5e-7 gives
    // "1.5E-7".
    if (exponent >= 15 || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) out += '.' + digits.substr(1);
        out += 'E';
        out += DecimalText(exponent);
    } else if (exponent >= 0) {
        // For exponent 3 the first four digits form the integer part: "12345" becomes "1234.5",
        // while "12" at exponent 3 is padded to "1200".
        const size_t integerDigits = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= integerDigits) {
            out += digits;
            out.append(integerDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, integerDigits);
            out += '.';
            out += digits.substr(integerDigits);
        }
    } else {
        // Negative exponents from -1 to -5 write leading zeros: "12" at exponent -4 becomes
        // "0.00012".
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// Backslash, parentheses and the five control characters with short escapes are escaped, so the
// literal cannot end early; any other byte is copied as it is.
std::string EscapePdfString(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '(': out += "\\("; break;
            case ')': out += "\\)"; break;
            case '\\': out += "\\\\"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::unique_ptr<TIEPDFStringObject> PdfTextString(std::string_view utf8) {
    // PDFDocEncoding agrees with ASCII on these bytes only: 0x18..0x1F are accents there.
    const bool asAscii = std::all_of(utf8.begin(), utf8.end(), [](char c) {
        const auto byte = static_cast<uint8_t>(c);
        return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\n' || byte == '\r';
    });
    // Text made only of printable ASCII, tab, line feed and carriage return, including empty text,
    // stays a literal string.
    if (asAscii) return std::make_unique<TIEPDFStringObject>(std::string(utf8));
    // Anything else is converted with Utf8ToUtf16Be and written as a hexadecimal string.
    return std::make_unique<TIEPDFStringObject>(Utf8ToUtf16Be(utf8, true), true);
}

std::string EscapePdfName(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const auto byte = static_cast<uint8_t>(c);
        // Bytes 33 to 126 are copied; a space, a control byte or any byte above 126 becomes '#'
        // and two hex digits, so a space gives "#20".
        if (byte >= 33 && byte <= 126) {
            out += c;
        } else {
            out += '#';
            AppendHex(out, byte);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Slots

PdfSlot::PdfSlot(std::unique_ptr<TIEPDFObject> owned) : owned_(std::move(owned)), object_(owned_.get()) {}

// A shared slot points at an object it does not own and marks that object Shared; the owner must
// keep it alive while the slot is used.
PdfSlot::PdfSlot(TIEPDFObject& shared) : object_(&shared) { shared.Shared = true; }

// ---------------------------------------------------------------------------------------------
// Simple objects

TIEPDFRefObject::TIEPDFRefObject(int32_t targetNumber, int32_t generation)
    : TargetNumber(targetNumber), Generation(generation) {}

// A reference writes "12 0 R" and never the target itself; the target is written where it is
// registered.
void TIEPDFRefObject::WriteTo(TStream& stream) {
    FileOffset = stream.Position();
    stream.WriteString(DecimalText(TargetNumber) + " " + DecimalText(Generation) + " R");
}

TIEPDFBooleanObject::TIEPDFBooleanObject(bool value) : Value(value) {}

void TIEPDFBooleanObject::WriteTo(TStream& stream) {
    FileOffset = stream.Position();
    stream.WriteString(Value ? "true" : "false");
}

TIEPDFNumericObject::TIEPDFNumericObject(double value) : Value(value) {}

void TIEPDFNumericObject::WriteTo(TStream& stream) {
    FileOffset = stream.Position();
    stream.WriteString(FormatPdfNumber(Value));
}

TIEPDFStringObject::TIEPDFStringObject(std::string value, bool hex) : Value(std::move(value)), Hex(hex) {}

void TIEPDFStringObject::WriteTo(TStream& stream) {
    FileOffset = stream.Position();
    if (Hex)
        stream.WriteString("<" + HexDigits(Value) + ">");
    else
        stream.WriteString("(" + EscapePdfString(Value) + ")");
}

TIEPDFNameObject::TIEPDFNameObject(std::string value) : Value(std::move(value)) {}

void TIEPDFNameObject::WriteTo(TStream& stream) {
    FileOffset = stream.Position();
    stream.WriteString("/" + EscapePdfName(Value));
}

// ---------------------------------------------------------------------------------------------
// Arrays

void TIEPDFArrayObject::WriteTo(TStream& stream) {
    FileOffset = stream.Position();
    stream.WriteString("[");
    // Every item is followed by one space, so two items give "[1 2 ]" and an empty array "[]".
    for (const PdfSlot& item : items_) {
        item.Get()->WriteTo(stream);
        stream.WriteString(" ");
    }
    stream.WriteString("]");
}

void TIEPDFArrayObject::Add(std::unique_ptr<TIEPDFObject> item) { items_.emplace_back(std::move(item)); }

void TIEPDFArrayObject::AddShared(TIEPDFObject& item) { items_.emplace_back(item); }

TIEPDFObject* TIEPDFArrayObject::Item(int index) const {
    if (index < 0 || index >= Count()) RaiseIndex(index);
    return items_[static_cast<size_t>(index)].Get();
}

// ---------------------------------------------------------------------------------------------
// Dictionaries

void TIEPDFDictionaryObject::WriteTo(TStream& stream) {
    FileOffset = stream.Position();
    stream.WriteString("<< ");
    // Each entry goes on its own line as "/Key value", in insertion order; keys are escaped as
    // names.
    for (const Entry& entry : entries_) {
        stream.WriteString("/" + EscapePdfName(entry.Key) + " ");
        entry.Value.Get()->WriteTo(stream);
        stream.WriteString("\n");
    }
    stream.WriteString(">>");
}

void TIEPDFDictionaryObject::InsertEntry(int index, std::string key, PdfSlot value) {
    // An index equal to Count appends, which is how Add and AddShared use this; keys are not
    // checked for duplicates.
    if (index < 0 || index > Count()) RaiseIndex(index);
    entries_.insert(entries_.begin() + index, Entry{std::move(key), std::move(value)});
}

void TIEPDFDictionaryObject::Add(std::string key, std::unique_ptr<TIEPDFObject> value) {
    InsertEntry(Count(), std::move(key), PdfSlot(std::move(value)));
}

void TIEPDFDictionaryObject::AddShared(std::string key, TIEPDFObject& value) {
    InsertEntry(Count(), std::move(key), PdfSlot(value));
}

void TIEPDFDictionaryObject::Insert(int index, std::string key, std::unique_ptr<TIEPDFObject> value) {
    InsertEntry(index, std::move(key), PdfSlot(std::move(value)));
}

void TIEPDFDictionaryObject::InsertShared(int index, std::string key, TIEPDFObject& value) {
    InsertEntry(index, std::move(key), PdfSlot(value));
}

int TIEPDFDictionaryObject::Find(std::string_view key) const {
    // Keys are compared without regard to ASCII case and the first match wins, so with duplicate
    // keys a later one is never found.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (AsciiEqualNoCase(entries_[i].Key, key)) return static_cast<int>(i);
    return -1;
}

TIEPDFObject* TIEPDFDictionaryObject::Value(std::string_view key) const {
    const int index = Find(key);
    return index < 0 ? nullptr : ValueAt(index);
}

const TIEPDFDictionaryObject::Entry& TIEPDFDictionaryObject::EntryAt(int index) const {
    if (index < 0 || index >= Count()) RaiseIndex(index);
    return entries_[static_cast<size_t>(index)];
}

const std::string& TIEPDFDictionaryObject::KeyAt(int index) const { return EntryAt(index).Key; }

TIEPDFObject* TIEPDFDictionaryObject::ValueAt(int index) const { return EntryAt(index).Value.Get(); }

void TIEPDFDictionaryObject::ReplaceValueAt(int index, std::unique_ptr<TIEPDFObject> value) {
    EntryAt(index);  // range check
    // The new value always gets an owning slot.
    entries_[static_cast<size_t>(index)].Value = PdfSlot(std::move(value));
}

// ---------------------------------------------------------------------------------------------
// Streams

TIEPDFStreamObject::TIEPDFStreamObject() : dictionary_(std::make_unique<TIEPDFDictionaryObject>()) {
    // The Length entry starts at 0 so it keeps its place in the dictionary; WriteTo overwrites it
    // with the real length.
    dictionary_->Add("Length", std::make_unique<TIEPDFNumericObject>(0));
}

TIEPDFStreamObject::TIEPDFStreamObject(std::span<const uint8_t> data) : TIEPDFStreamObject() {
    // The bytes are copied, and length_ is set from the copy's size.
    data_.assign(data.begin(), data.end());
    length_ = static_cast<int64_t>(data_.size());
}

TIEPDFStreamObject::TIEPDFStreamObject(std::vector<uint8_t>&& data) : TIEPDFStreamObject() {
    data_ = std::move(data);
    length_ = static_cast<int64_t>(data_.size());
}

TIEPDFStreamObject::~TIEPDFStreamObject() = default;

std::filesystem::path TIEPDFStreamObject::SpoolFileName() const {
    return spool_ ? spool_->Path() : std::filesystem::path();
}

std::string TIEPDFStreamObject::DataSample() const {
    // Once the data has left memory, the sample saved at that moment is returned, since data_ is
    // empty by then.
    if (spool_ || region_) return sample_;
    constexpr size_t kEnds = 64;
    std::string sample = DecimalText(length_) + ":";
    const size_t n = data_.size();
    // Up to 64 bytes from each end without overlap: with 100 bytes the head takes 64 and the tail
    // the other 36; with 10 bytes the tail is empty.
    const size_t head = std::min(n, kEnds), tail = std::min(n - head, kEnds);
    sample.append(reinterpret_cast<const char*>(data_.data()), head);
    sample.append(reinterpret_cast<const char*>(data_.data() + n - tail), tail);
    return sample;
}

void TIEPDFStreamObject::SpoolToTempFile() {
    // Until the data is in the file, the file is a local: on any error it is closed and deleted,
    // and the data stays in memory.
    auto spool = std::make_unique<TIETemporaryFileStream>("ietemp");
    // The bytes are written to the temporary file before any member changes, so a failure leaves
    // the stream as it was.
    spool->WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
    // The sample must be taken now, while data_ still holds the bytes it reads.
    std::string sample = DataSample();
    spool_ = spool->CloseAndKeep();
    sample_ = std::move(sample);
    // Swapping with an empty vector releases the buffer's memory, which clear() would keep;
    // length_ keeps the byte count.
    std::vector<uint8_t>().swap(data_);
}

namespace {

// Size and modification time in nanoseconds together identify the file's state; false when stat
// fails.
bool FileStamp(const std::filesystem::path& file, int64_t& size, int64_t& modifiedNs) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    size = info.st_size;
    modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

}  // namespace

void TIEPDFStreamObject::KeepInFile(const std::filesystem::path& file, int64_t offset, int64_t length) {
    auto region = std::make_unique<FileRegion>();
    region->file = file;
    region->offset = offset;
    // Comparing offset with size - length avoids adding offset and length: a 1000-byte file with
    // offset 900 and length 200 fails because 900 > 800.
    if (!FileStamp(file, region->size, region->modifiedNs) || offset < 0 || length < 0 || offset > region->size - length)
        throw EIEException(FormatText("%s: the image data is not where it was found", file.c_str()));
    // The sample is taken from the in-memory bytes before they are released, and given a
    // "length@offset:" prefix.
    std::string sample = DataSample();
    region_ = std::move(region);
    length_ = length;
    sample_ = DecimalText(length_) + "@" + DecimalText(offset) + ":" + sample;
    std::vector<uint8_t>().swap(data_);
}

void TIEPDFStreamObject::WriteTo(TStream& stream) {
    FileOffset = stream.Position();
    // Length is set just before the dictionary is written; since Find ignores case, an entry named
    // "length" is the one replaced.
    const int lengthIndex = dictionary_->Find("Length");
    if (lengthIndex >= 0)
        dictionary_->ReplaceValueAt(lengthIndex, std::make_unique<TIEPDFNumericObject>(static_cast<double>(length_)));
    else
        dictionary_->Add("Length", std::make_unique<TIEPDFNumericObject>(static_cast<double>(length_)));
    dictionary_->WriteTo(stream);
    stream.WriteString("\nstream\n");
    if (region_) {
        int64_t size = 0, modified = 0;
        // The file must still have the size and modification time recorded in KeepInFile, or the
        // copied bytes could differ from those sampled.
        if (!FileStamp(region_->file, size, modified) || size != region_->size || modified != region_->modifiedNs)
            throw EIEException(FormatText("%s: the file changed while the document was being made", region_->file.c_str()));
        TIEWideFileStream source(region_->file, OpenRead);
        source.Seek(region_->offset, soBeginning);
        stream.CopyFrom(source, length_);
    } else if (spool_) {
        // An empty spooled stream opens no file.
        if (length_ > 0) {
            TIEWideFileStream spooled(spool_->Path(), OpenRead);
            stream.CopyFrom(spooled, length_);
        }
    } else {
        // Data kept in memory is written straight from data_, length_ bytes.
        stream.WriteBuffer(data_.data(), length_);
    }
    // A line feed before "endstream" separates it from the data, mirroring the one after "stream".
    stream.WriteString("\nendstream");
}

}  // namespace quirelle
