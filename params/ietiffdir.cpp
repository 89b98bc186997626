/*
 * Parses classic TIFF headers and IFDs at a base position in a stream. ReadTiffHeader gives the
 * byte order and the first IFD offset. TiffIfd::Read keeps one IFD's entries with their raw value
 * fields, plus the byte order and base, and its accessors decode inline values or read out-of-line
 * ones from the stream on demand. ReadTiffIfdChain follows the next-IFD links with repeated Read
 * calls. Each stream read goes through ReadExactAt, and a false result ends the operation with its
 * default or empty result.
 */
#include "params/ietiffdir.h"

#include <cstring>
#include <set>

#include "platform/iebytes.h"
#include "platform/iestreams.h"

namespace quirelle {

// An unknown type has size 0, so DataSize gives -1 and EntryData never reads that entry's values.
int32_t TiffTypeSize(uint16_t type) {
    switch (type) {
        case ttByte:
        case ttAscii:
        case ttSByte:
        case ttUndefined: return 1;
        case ttShort:
        case ttSShort: return 2;
        case ttLong:
        case ttSLong:
        case ttFloat:
        case ttIfd: return 4;
        case ttRational:
        case ttSRational:
        case ttDouble: return 8;
        default: return 0;
    }
}

bool ReadTiffHeader(TStream& stream, int64_t base, TiffHeader& header) {
    uint8_t h[8];
    if (!ReadExactAt(stream, base, h, 8)) return false;
    if (h[0] == 'I' && h[1] == 'I')
        header.LittleEndian = true;
    else if (h[0] == 'M' && h[1] == 'M')
        header.LittleEndian = false;
    else
        return false;
    // The 16-bit value in bytes 2 and 3 is not examined; only the byte-order mark decides whether
    // the header is accepted.
    header.FirstIfdOffset = header.LittleEndian ? LoadLe32(h + 4) : LoadBe32(h + 4);
    return true;
}

uint32_t TiffIfd::Get32(const uint8_t* p) const {
    return littleEndian_ ? LoadLe32(p) : LoadBe32(p);
}

uint16_t TiffIfd::Get16(const uint8_t* p) const {
    return littleEndian_ ? LoadLe16(p) : LoadBe16(p);
}

bool TiffIfd::Read(TStream& stream, int64_t base, uint32_t offset, bool littleEndian) {
    // State is reset before any read, so a failed Read leaves an IFD with no entries and a next
    // offset of 0.
    entries_.clear();
    next_ = 0;
    littleEndian_ = littleEndian;
    base_ = base;
    const int64_t start = base + offset;
    uint8_t countBytes[2];
    if (!ReadExactAt(stream, start, countBytes, 2)) return false;
    const int32_t count = Get16(countBytes);
    if (count == 0 || count > kMaxEntries) return false;
    // Holds count entries of 12 bytes plus the 4-byte next offset, read at once; for example, 10
    // entries give 124 bytes.
    std::vector<uint8_t> raw(static_cast<size_t>(count) * 12 + 4);
    if (!ReadExactAt(stream, start + 2, raw.data(), static_cast<int64_t>(raw.size()))) return false;
    entries_.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = raw.data() + static_cast<size_t>(i) * 12;
        TiffEntry& e = entries_[static_cast<size_t>(i)];
        e.Tag = Get16(p);
        e.Type = Get16(p + 2);
        e.Count = Get32(p + 4);
        std::memcpy(e.Field, p + 8, 4);
    }
    next_ = Get32(raw.data() + static_cast<size_t>(count) * 12);
    return true;
}

// Linear search; with duplicate tags the first entry wins.
const TiffEntry* TiffIfd::Find(uint16_t tag) const {
    for (const TiffEntry& e : entries_)
        if (e.Tag == tag) return &e;
    return nullptr;
}

int64_t TiffIfd::DataSize(const TiffEntry& e) {
    const int32_t size = TiffTypeSize(e.Type);
    // Count is at most 2^32 - 1 and size at most 8, so the product fits int64_t.
    return size == 0 ? -1 : static_cast<int64_t>(e.Count) * size;
}

bool TiffIfd::EntryData(TStream& stream, const TiffEntry& e, std::vector<uint8_t>& out) const {
    const int64_t size = DataSize(e);
    if (size < 0) return false;
    // Values totalling four bytes or fewer are stored in the value field itself, for example two
    // SHORTs or four ASCII characters.
    if (size <= 4) {
        out.assign(e.Field, e.Field + size);
        return true;
    }
    // Never allocate more than the stream could hold.
    const int64_t position = base_ + Get32(e.Field);
    if (size > stream.Size()) return false;
    out.resize(static_cast<size_t>(size));
    return ReadExactAt(stream, position, out.data(), size);
}

int64_t TiffIfd::Value(TStream& stream, uint16_t tag, int64_t def, uint32_t index) const {
    const TiffEntry* e = Find(tag);
    if (!e || index >= e->Count) return def;
    const int32_t size = TiffTypeSize(e->Type);
    const bool integer = e->Type == ttByte || e->Type == ttShort || e->Type == ttLong || e->Type == ttSByte ||
                         e->Type == ttSShort || e->Type == ttSLong;
    if (!integer) return def;
    uint8_t v[4];
    // In the inline case, index < Count keeps the copy inside Field; for example, SHORT index 1
    // reads Field[2] and Field[3].
    if (DataSize(*e) <= 4) {
        std::memcpy(v, e->Field + static_cast<size_t>(index) * static_cast<size_t>(size), static_cast<size_t>(size));
    } else {
        const int64_t position = base_ + Get32(e->Field) + static_cast<int64_t>(index) * size;
        if (!ReadExactAt(stream, position, v, size)) return def;
    }
    switch (e->Type) {
        case ttByte: return v[0];
        case ttSByte: return static_cast<int8_t>(v[0]);
        case ttShort: return Get16(v);
        case ttSShort: return static_cast<int16_t>(Get16(v));
        case ttLong: return Get32(v);
        // Only ttSLong reaches the default, as the integer check above admits no other type.
        default: return static_cast<int32_t>(Get32(v));
    }
}

std::vector<uint32_t> TiffIfd::Values(TStream& stream, uint16_t tag) const {
    const TiffEntry* e = Find(tag);
    if (!e || (e->Type != ttByte && e->Type != ttShort && e->Type != ttLong)) return {};
    std::vector<uint8_t> data;
    if (!EntryData(stream, *e, data)) return {};
    const size_t size = static_cast<size_t>(TiffTypeSize(e->Type));
    // EntryData returned Count x size bytes, so every value in the loop lies inside data.
    std::vector<uint32_t> values(e->Count);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint8_t* p = data.data() + i * size;
        values[i] = size == 1 ? p[0] : size == 2 ? Get16(p) : Get32(p);
    }
    return values;
}

double TiffIfd::Rational(TStream& stream, uint16_t tag, double def, uint32_t index) const {
    const TiffEntry* e = Find(tag);
    if (!e || (e->Type != ttRational && e->Type != ttSRational) || index >= e->Count) return def;
    uint8_t v[8];
    // A RATIONAL value is 8 bytes, so even a single value lies outside the entry, and the field
    // always holds an offset.
    const int64_t position = base_ + Get32(e->Field) + static_cast<int64_t>(index) * 8;
    if (!ReadExactAt(stream, position, v, 8)) return def;
    double numerator, denominator;
    if (e->Type == ttRational) {
        numerator = Get32(v);
        denominator = Get32(v + 4);
    } else {
        numerator = static_cast<int32_t>(Get32(v));
        denominator = static_cast<int32_t>(Get32(v + 4));
    }
    // With a zero denominator the result is the numerator itself; for example, 5/0 reads as 5.
    if (denominator == 0) denominator = 1;
    return numerator / denominator;
}

std::vector<uint8_t> TiffIfd::Bytes(TStream& stream, uint16_t tag) const {
    const TiffEntry* e = Find(tag);
    std::vector<uint8_t> data;
    if (!e || !EntryData(stream, *e, data)) return {};
    return data;
}

std::string TiffIfd::Text(TStream& stream, uint16_t tag) const {
    const TiffEntry* e = Find(tag);
    if (!e || e->Type != ttAscii) return {};
    std::vector<uint8_t> data = Bytes(stream, tag);
    std::string text(data.begin(), data.end());
    // The stored count includes the terminating zero; the text ends at the first zero byte, and
    // with none the whole entry is kept.
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

bool ReadTiffIfdChain(TStream& stream, int64_t base, const TiffHeader& header, int32_t requestedIndex,
                      TiffIfd& ifd, int32_t* ifdCount) {
    const int64_t size = stream.Size();
    std::set<uint32_t> visited;
    uint32_t offset = header.FirstIfdOffset;
    int32_t index = 0;
    bool found = false;
    TiffIfd current;
    // The visited set stops a chain that leads back to an IFD it has already read, and the size
    // test stops offsets past the stream's end.
    while (offset != 0 && base + offset < size && visited.insert(offset).second) {
        if (!current.Read(stream, base, offset, header.LittleEndian)) break;
        // The walk goes on after a match, so ifdCount covers the whole chain and not only the IFDs
        // up to the requested one.
        if (index == requestedIndex) {
            ifd = current;
            found = true;
        }
        ++index;
        const uint32_t next = current.NextIfdOffset();
        // An offset below 8 would point into the header, and one equal to the current offset would
        // re-read the same IFD.
        if (next == offset || next < 8) break;
        offset = next;
    }
    if (ifdCount) *ifdCount = index;
    return found;
}

}  // namespace quirelle
