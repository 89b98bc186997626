// Content detection: a fixed chain of signature tests on the first bytes of a stream, then the
// probes of application-registered formats, then camera-raw identification.
#include "io/ieformats.h"

#include <array>
#include <cstring>
#include <system_error>

#include "io/ieformattable.h"
#include "params/ietiffdir.h"
#include "platform/iebytes.h"
#include "platform/iestreams.h"
#include "platform/ietext.h"
#include "readers/iepnm.h"

namespace quirelle {

namespace {

// Restores a stream's position when it goes out of scope, whatever happens in between.
class PositionGuard {
public:
    explicit PositionGuard(TStream& stream) : stream_(stream), position_(stream.Position()) {}
    // A seek failure is swallowed because a destructor that throws during unwinding would end the
    // program.
    ~PositionGuard() {
        try {
            stream_.Seek(position_, soBeginning);
        } catch (...) {
        }
    }
    PositionGuard(const PositionGuard&) = delete;
    PositionGuard& operator=(const PositionGuard&) = delete;
    int64_t Start() const { return position_; }

private:
    TStream& stream_;
    int64_t position_;
};

// The first `count` bytes at the current position, cut at the first zero byte, equal `mark`.
// Used for the engine's stream-header marks, where a four-letter mark is followed by a zero byte.
bool MarkAt(TStream& stream, int64_t count, const char* mark) {
    PositionGuard guard(stream);
    std::array<char, 8> bytes{};
    // count must be at most 8, the size of the zero-filled buffer; strnlen cuts at the first zero,
    // so with count 5 only "JFIF" followed by a zero byte matches "JFIF".
    if (stream.Read(bytes.data(), count) != count) return false;
    const std::string text(bytes.data(), strnlen(bytes.data(), static_cast<size_t>(count)));
    return text == mark;
}

// Reads the first IFD of a TIFF structure starting at the current position.
bool ReadFirstIfd(TStream& stream, TiffIfd& ifd, TiffHeader* headerOut = nullptr) {
    PositionGuard guard(stream);
    TiffHeader header;
    // TIFF offsets are taken relative to the guard's start, so a structure that begins partway
    // into the stream is read against its own base.
    if (!ReadTiffHeader(stream, guard.Start(), header)) return false;
    if (headerOut) *headerOut = header;
    return ifd.Read(stream, guard.Start(), header.FirstIfdOffset, header.LittleEndian);
}

int64_t TokenNumber(const std::string& token) {
    // At most 10 digits keeps the value well inside int64_t; any non-digit or an empty token gives
    // -1.
    if (token.empty() || token.size() > 10) return -1;
    int64_t value = 0;
    for (char ch : token) {
        if (ch < '0' || ch > '9') return -1;
        value = value * 10 + (ch - '0');
    }
    return value;
}

}  // namespace

bool IsPngStream(TStream& stream) {
    PositionGuard guard(stream);
    // Needs more than 8 bytes in the stream, though only the first four are compared.
    if (stream.Size() <= 8) return false;
    uint8_t b[8];
    if (stream.Read(b, 8) != 8) return false;
    return b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G';
}

bool IsDicomStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[4];
    // The mark sits after a 128-byte preamble.
    if (!ReadExactAt(stream, guard.Start() + 128, b, 4)) return false;
    return std::memcmp(b, "DICM", 4) == 0;
}

bool IsJp2Stream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[12];
    if (stream.Read(b, 12) != 12) return false;
    // The first box must be 12 bytes long and carry the two fixed words that follow.
    return LoadBe32(b) == 12 && LoadBe32(b + 4) == 0x6A502020 && LoadBe32(b + 8) == 0x0D0A870A;
}

bool IsJ2kStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[4];
    if (stream.Read(b, 4) != 4) return false;
    return LoadBe16(b) == 0xFF4F && LoadBe16(b + 2) == 0xFF51;
}

bool IsAviStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[12];
    if (stream.Read(b, 12) != 12) return false;
    return std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0;
}

bool IsIevStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[4];
    if (stream.Read(b, 4) != 4) return false;
    // The fourth byte may be any character from '1' to 'S' in ASCII order, digits and capitals
    // included.
    return std::memcmp(b, "IEV", 3) == 0 && b[3] >= '1' && b[3] <= 'S';
}

bool IsLyrStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[25];
    if (stream.Read(b, 25) != 25) return false;
    // 25 bytes must be readable although only 17 are examined; the count after the mark must be
    // positive as a signed value.
    return std::memcmp(b, "IMGVIEWLAYERS", 13) == 0 && static_cast<int32_t>(LoadLe32(b + 13)) > 0;
}

bool IsAllStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[4];
    if (stream.Read(b, 4) != 4) return false;
    // The value is read as signed, so a negative one is rejected; the layers part is checked right
    // after these four bytes, and the IEV part at the value taken as an absolute stream position.
    const int64_t offset = static_cast<int32_t>(LoadLe32(b));
    if (offset < 0 || offset > stream.Size()) return false;
    stream.Seek(guard.Start() + 4, soBeginning);
    if (!IsLyrStream(stream)) return false;
    stream.Seek(offset, soBeginning);
    return IsIevStream(stream);
}

bool IsTiffStream(TStream& stream) {
    PositionGuard guard(stream);
    const int64_t size = stream.Size();
    if (size <= 8) return false;
    uint8_t h[8], afterHeader = 0;
    if (stream.Read(h, 8) != 8) return false;
    // The byte right after the header: big-endian files with 0xBA there are not taken as TIFF.
    const bool haveAfter = stream.Read(&afterHeader, 1) == 1;
    if (h[0] == 'I' && h[1] == 'I') {
        // The first IFD offset must lie inside the stream.
        if (LoadLe32(h + 4) >= size) return false;
    } else if (h[0] == 'M' && h[1] == 'M') {
        // In big-endian files a 0xBA byte right after the header rules out TIFF.
        if (LoadBe32(h + 4) >= size || (haveAfter && afterHeader == 0xBA)) return false;
    } else {
        return false;
    }
    stream.Seek(guard.Start(), soBeginning);
    TiffIfd ifd;
    // ImageWidth (256) and ImageLength (257) must both be present in the first IFD.
    return ReadFirstIfd(stream, ifd) && ifd.Has(256) && ifd.Has(257);
}

bool IsPlainTiffStream(TStream& stream) {
    PositionGuard guard(stream);
    if (!IsTiffStream(stream)) return false;
    stream.Seek(guard.Start(), soBeginning);
    return !IsCameraRawTiffStream(stream);
}

bool IsCameraRawTiffStream(TStream& stream) {
    PositionGuard guard(stream);
    TiffIfd ifd;
    if (!ReadFirstIfd(stream, ifd)) return false;
    // A DNGVersion tag of four bytes marks a DNG.
    if (const TiffEntry* dng = ifd.Find(50706); dng && dng->Type == ttByte && dng->Count == 4) return true;
    if (const TiffEntry* photometric = ifd.Find(262); photometric && photometric->Type == ttShort &&
                                                         photometric->Count == 1) {
        const int64_t value = ifd.Value(stream, 262, 0);
        // The CFA and LinearRaw photometric values only occur in raw sensor data.
        if (value == 32803 || value == 34892) return true;
    }
    // Canon CR2: a TIFF structure marked "CR" 2 0 after its header.
    uint8_t mark[4];
    if (ReadExactAt(stream, guard.Start() + 8, mark, 4) && std::memcmp(mark, "CR\x02\x00", 4) == 0) return true;
    // SubIFDs plus a TIFF/EP standard id with a main image under 200 by 200 count as raw; missing
    // dimensions read as 0, which also passes.
    if (ifd.Has(330) && ifd.Has(37398)) {
        const int64_t width = ifd.Value(stream, 256, 0), length = ifd.Value(stream, 257, 0);
        if (width < 200 && length < 200) return true;
    }
    return false;
}

bool IsHdPhotoStream(TStream& stream) {
    PositionGuard guard(stream);
    if (stream.Size() <= 8) return false;
    uint8_t h[8];
    // Only little-endian headers qualify, and all five tags below must be in the first IFD.
    if (stream.Read(h, 8) != 8 || h[0] != 'I' || h[1] != 'I') return false;
    stream.Seek(guard.Start(), soBeginning);
    TiffIfd ifd;
    if (!ReadFirstIfd(stream, ifd)) return false;
    for (uint16_t tag : {0xBC80, 0xBC81, 0xBC01, 0xBCC0, 0xBCC1})
        if (!ifd.Has(tag)) return false;
    return true;
}

bool IsCameraRawStream(TStream& stream) {
    PositionGuard guard(stream);
    // The raw files that are not TIFF structures, by their own signatures.
    uint8_t b[16];
    // A stream shorter than 16 bytes skips the signature tests and goes on to the TIFF check.
    if (stream.Read(b, 16) == 16) {
        if (std::memcmp(b, "FUJIFILMCCD-RAW ", 16) == 0) return true;                       // Fujifilm RAF
        if (std::memcmp(b, "IIRO", 4) == 0 || std::memcmp(b, "IIRS", 4) == 0 ||               // Olympus ORF
            std::memcmp(b, "MMOR", 4) == 0)
            return true;
        if (std::memcmp(b, "IIU\0", 4) == 0) return true;                                    // Panasonic RW2
        if (std::memcmp(b + 4, "ftypcrx ", 8) == 0) return true;                              // Canon CR3
        if (std::memcmp(b, "II\x1a\0\0\0HEAPCCDR", 14) == 0) return true;                   // Canon CRW
    }
    stream.Seek(guard.Start(), soBeginning);
    TiffHeader header;
    // Only streams with a TIFF header reach the TIFF-based raw test.
    if (!ReadTiffHeader(stream, guard.Start(), header)) return false;
    stream.Seek(guard.Start(), soBeginning);
    return IsCameraRawTiffStream(stream);
}

bool IsIconStream(TStream& stream, uint16_t type) {
    PositionGuard guard(stream);
    // 23 bytes is the smallest that can hold the 6-byte header, one 16-byte entry and one data
    // byte.
    if (stream.Size() < 23) return false;
    uint8_t h[6];
    if (stream.Read(h, 6) != 6) return false;
    if (LoadLe16(h) != 0 || LoadLe16(h + 2) != type || LoadLe16(h + 4) == 0) return false;
    const int32_t count = LoadLe16(h + 4);
    for (int32_t i = 0; i < count; ++i) {
        uint8_t e[16];
        if (stream.Read(e, 16) != 16) return false;
        const int64_t reached = 6 + 16 * static_cast<int64_t>(i + 1);  // relative to the icon's start
        // Each entry needs a zero reserved byte, a non-zero size and a data offset not inside the
        // entries read so far: 22 or more for the first, 38 or more for the second.
        if (e[3] != 0 || LoadLe32(e + 8) == 0 || LoadLe32(e + 12) < reached) return false;
    }
    return true;
}

bool IsTgaStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t h[18];
    if (stream.Read(h, 18) != 18) return false;
    const uint8_t type = h[2], depth = h[16];
    // Colour-mapped, true-colour and grey types and their run-length forms are accepted; the
    // colour-map type must be 0 or 1, and width and height non-zero.
    const bool typeOk = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
    return typeOk && depthOk && h[1] < 2 && LoadLe16(h + 12) != 0 && LoadLe16(h + 14) != 0;
}

bool IsPnmStream(TStream& stream) {
    PositionGuard guard(stream);
    TIEBufferedReadStream in(stream, 4096);
    // Headers are short: a probe never scans more than this many bytes of a large file.
    int64_t budget = 65536;
    std::string token, magic;
    int64_t width = 0, height = 0;
    // At most 501 tokens are looked at, so a run of comments alone cannot keep the probe going.
    for (int i = 0; i < 501; ++i) {
        token = ReadPnmToken(in, budget);
        if (token.empty()) break;  // end of the data (or of the bytes a probe may read)
        if (token[0] == '#') continue;  // a comment
        if (magic.empty()) {
            // Only P1 to P6 are accepted; any other first token ends the probe with no size.
            if (token.size() != 2 || token[0] != 'P' || token[1] < '1' || token[1] > '6') break;
            magic = token;
            continue;
        }
        // A non-numeric token gives -1 and ends the probe negative: "P2 4 x" gives width 4, height
        // -1, false.
        const int64_t value = TokenNumber(token);
        if (width == 0) {
            width = value;
        } else if (height == 0) {
            height = value;
            // P1 and P4 have no maximum value, so the probe stops at the height; for the others
            // one more token is read and ignored.
            if (magic == "P1" || magic == "P4") break;
        } else {
            break;
        }
    }
    return width > 0 && height > 0;
}

bool IsDcxStream(TStream& stream) {
    PositionGuard guard(stream);
    const int64_t size = stream.Size();
    uint8_t b[4];
    if (stream.Read(b, 4) != 4 || LoadLe32(b) != 987654321u) return false;
    // Up to 1024 page offsets are read; a zero ends the list, each offset must be inside the
    // stream, and running out of bytes before a zero fails.
    for (int i = 0; i < 1024; ++i) {
        if (stream.Read(b, 4) != 4) return false;
        const uint32_t offset = LoadLe32(b);
        if (offset == 0) break;
        if (offset >= size) return false;
    }
    return true;
}

bool IsWmfStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[20];
    if (stream.Read(b, 20) != 20) return false;
    // When the first four bytes hold this key, the standard header is looked for 22 bytes further
    // on; 20 bytes must be readable either way.
    const int64_t headerAt = guard.Start() + (LoadLe32(b) == 0x9AC6CDD7u ? 22 : 0);
    uint8_t h[18];
    if (!ReadExactAt(stream, headerAt, h, 18)) return false;
    // Header type 1, header size 9 and a zero final field are required.
    return LoadLe16(h) == 1 && LoadLe16(h + 2) == 9 && LoadLe16(h + 16) == 0;
}

bool IsEmfStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[100];
    if (stream.Read(b, 100) != 100) return false;
    // The first record type must be 1 and the fixed signature must sit at byte 40; 100 bytes must
    // be readable.
    return LoadLe32(b) == 1 && LoadLe32(b + 40) == 0x464D4520u;
}

bool IsPsdStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[26];
    if (stream.Read(b, 26) != 26) return false;
    const uint16_t channels = LoadBe16(b + 12), depth = LoadBe16(b + 22), mode = LoadBe16(b + 24);
    // Version 1 with 1 to 24 channels, depth 1 to 16 and colour mode at most 9 is required.
    return std::memcmp(b, "8BPS", 4) == 0 && LoadBe16(b + 4) == 1 && channels >= 1 && channels <= 24 && depth >= 1 &&
           depth <= 16 && mode <= 9;
}

bool IsJpegMarkerStream(TStream& stream) {
    PositionGuard guard(stream);
    uint8_t b[152];
    const int64_t got = stream.Read(b, sizeof b);
    // Looks for FF D8 FF anywhere in the first 152 bytes, or in as many as could be read.
    for (int64_t q = 0; q + 3 <= got; ++q)
        if (b[q] == 0xFF && b[q + 1] == 0xD8 && b[q + 2] == 0xFF) return true;
    // A start-of-image marker with stray bytes before the next marker (which decoders skip).
    if (got >= 4 && b[0] == 0xFF && b[1] == 0xD8)
        for (int64_t q = 2; q + 1 < got; ++q)
            if (b[q] == 0xFF && b[q + 1] >= 0xC0 && b[q + 1] != 0xFF) return true;
    return false;
}

namespace {

// The formats whose own content tests run after the engine's header marks and the GIF, BMP and
// PCX signatures, in this order.
constexpr int32_t kProbeOrder[] = {iofmtHDP, iofmtTIFF, iofmtPNG,  iofmtDICOM, iofmtICO,  iofmtCUR,  iofmtTGA,
                                   iofmtPXM, iofmtJP2,  iofmtJ2K,  iofmtAVI,   iofmtWEBP, iofmtHEIF, iofmtAVIF,
                                   iofmtDCX, iofmtWMF,  iofmtEMF,  iofmtPSD,   iofmtIEV,  iofmtLYR,  iofmtALL};

}  // namespace

int32_t DetectStreamFormat(TStream& stream) {
    // The position is fetched outside the main try, so a stream that cannot report one gives
    // unknown without any seek.
    int64_t start = 0;
    try {
        start = stream.Position();
    } catch (...) {
        return iofmtUnknown;
    }
    int32_t result = iofmtUnknown;
    try {
        PositionGuard guard(stream);
        const int64_t size = stream.Size();
        // Every probe starts from the saved start, so one probe's reads cannot shift the next
        // one's view.
        auto at = [&](auto probe) {
            stream.Seek(start, soBeginning);
            return probe();
        };
        auto firstByte = [&](uint8_t* b, int64_t n) {
            stream.Seek(start, soBeginning);
            return stream.Read(b, n) == n;
        };
        uint8_t b[4];
        // The first match wins, so order decides: "JFIF" plus a zero byte is taken as JPEG before
        // any content test runs.
        if (size > 12 && at([&] { return MarkAt(stream, 5, "JFIF"); })) return result = iofmtJPEG;
        if (size > 13 && firstByte(b, 3) && std::memcmp(b, "GIF", 3) == 0) return result = iofmtGIF;
        if (size > 12 && at([&] { return MarkAt(stream, 5, "PCX2"); })) return result = iofmtPCX;
        if (size > 4 && at([&] { return MarkAt(stream, 4, "PCX"); })) return result = iofmtPCX;
        if (size > 14 && firstByte(b, 2) && b[0] == 0x42 && b[1] == 0x4D) return result = iofmtBMP;
        // A 0x0A first byte with a version byte of 5 or less, in a stream over 128 bytes, counts
        // as PCX.
        if (size > 128 && firstByte(b, 2) && b[0] == 0x0A && b[1] <= 5) return result = iofmtPCX;
        if (size > 12 && at([&] { return MarkAt(stream, 5, "TIFF"); })) return result = iofmtTIFF;
        // The content tests of the format table, in the detector's own order.
        for (const int32_t id : kProbeOrder) {
            const FormatRow* row = FindFormatRow(id);
            // Ids with no table row or no probe are skipped.
            if (row && row->Probe && at([&] { return row->Probe(stream); })) return result = id;
        }
        if (at([&] { return IsJpegMarkerStream(stream); })) return result = iofmtJPEG;
        // Probes of the registry's entries (the built-in placeholders answer false).
        for (const auto& entry : FormatRegistryEntries()) {
            // Entries without a probe are skipped; the seek is done here because the probe is
            // called directly, not through `at`.
            if (!entry->ProbeProc) continue;
            stream.Seek(start, soBeginning);
            if (entry->ProbeProc(stream, entry->FormatId)) return result = entry->FormatId;
        }
        if (at([&] { return IsCameraRawStream(stream); })) return result = iofmtRAW;
    } catch (...) {
        // Detection never raises: what was decided so far stands.
    }
    try {
        // Seeks back again because the guard's own seek may have failed silently.
        stream.Seek(start, soBeginning);
    } catch (...) {
    }
    return result;
}

int32_t DetectFileFormat(const std::filesystem::path& fileName, bool strict) {
    std::error_code ec;
    // An empty path or anything that is not a regular file gives unknown; the error-code overload
    // keeps this from throwing.
    if (fileName.empty() || !std::filesystem::is_regular_file(fileName, ec)) return iofmtUnknown;
    int32_t content = iofmtUnknown;
    try {
        // If the file cannot be opened, the content counts as unknown and the extension alone may
        // still decide.
        TIEWideFileStream file(fileName, OpenRead);
        content = DetectStreamFormat(file);
    } catch (...) {
        content = iofmtUnknown;
    }
    // The extension keeps its leading dot and is lower-cased in ASCII before the lookup.
    const TIEFileFormatInfo* entry = FormatRegistryFindByExtension(AsciiLower(fileName.extension().string()));
    int32_t result = content;
    // TIFF content under a raw extension becomes RAW; a non-built-in extension entry wins over
    // content; in strict mode content and extension must agree ("x.png" holding JPEG gives
    // unknown), while otherwise content stands.
    if (entry && entry->FormatId == iofmtRAW && content == iofmtTIFF) {
        result = iofmtRAW;
    } else if (entry && !entry->BuiltIn) {
        result = entry->FormatId;
    } else if (strict && content != iofmtUnknown) {
        // ICO or CUR content defers to the extension's entry, so "x.cur" holding ICO content gives
        // the CUR id.
        if (!entry || content == iofmtICO || content == iofmtCUR)
            result = entry ? entry->FormatId : iofmtUnknown;
        else if (entry->FormatId != content)
            result = iofmtUnknown;
    }
    return result;
}

}  // namespace quirelle
