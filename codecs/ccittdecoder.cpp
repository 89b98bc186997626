// Row decoders of ITU-T T.4 (Modified Huffman, Group 3 one- and two-dimensional) and T.6
// (Group 4).
//
// Codes are looked up in tables indexed by the next 13 bits (every run code is at most 13 bits
// long); the patterns that begin with eight or more zeros (EOLs with their fill bits, the invalid
// 9- to 11-bit codes) are told apart by counting the leading zeros. Bits are read through a 64-bit
// window loaded at the byte that holds the position, so a code never needs a second load.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codecs/ccittcodes.h"
#include "codecs/tifccitt.h"

namespace quirelle {
namespace {

constexpr int kLookupBits = 13;

struct RunLookup {
    uint8_t Length = 0;  // 0: no code of 13 bits or less begins with these bits
    uint8_t Entry = 0;
};

using RunTable = std::array<RunLookup, 1u << kLookupBits>;

constexpr RunTable BuildRunTable(const std::array<CcittCode, 104>& codes) {
    RunTable table{};
    for (size_t i = 0; i < codes.size(); ++i) {
        const int shift = kLookupBits - codes[i].Length;
        const uint32_t first = static_cast<uint32_t>(codes[i].Code) << shift;
        for (uint32_t k = 0; k < (1u << shift); ++k) {
            table[first + k].Length = codes[i].Length;
            table[first + k].Entry = static_cast<uint8_t>(i);
        }
    }
    return table;
}

constexpr RunTable kWhiteRuns = BuildRunTable(CcittWhiteCodes);
constexpr RunTable kBlackRuns = BuildRunTable(CcittBlackCodes);

// Two-dimensional modes, numbered as the decoder's mode table: 0 twelve zeros, 1 pass,
// 2 horizontal, 3..9 vertical VL3..VR3, 10 and 11 the uncompressed-mode entries (two- and
// one-dimensional extension codes), 12 EOL.
enum Mode : int8_t {
    kNoMode = -1,
    kZeros = 0,
    kPass = 1,
    kHorizontal = 2,
    kVL3 = 3,
    kV0 = 6,
    kVR3 = 9,
    kUncompressed2D = 10,
    kUncompressed1D = 11,
    kEol = 12,
};

struct ModeLookup {
    int8_t Mode = kNoMode;
    uint8_t Length = 0;
};

// Indexed by the next 7 bits; all-zero bits need a longer look (see ReadMode).
constexpr std::array<ModeLookup, 128> BuildModeTable() {
    std::array<ModeLookup, 128> table{};
    auto put = [&table](uint32_t code, int length, int8_t mode) {
        const int shift = 7 - length;
        for (uint32_t k = 0; k < (1u << shift); ++k) table[(code << shift) + k] = ModeLookup{mode, static_cast<uint8_t>(length)};
    };
    put(CcittPassCode.Code, CcittPassCode.Length, kPass);
    put(CcittHorizontalCode.Code, CcittHorizontalCode.Length, kHorizontal);
    for (int i = 0; i < 7; ++i)
        put(CcittVerticalCodes[static_cast<size_t>(i)].Code, CcittVerticalCodes[static_cast<size_t>(i)].Length,
            static_cast<int8_t>(kVL3 + i));
    return table;
}

constexpr std::array<ModeLookup, 128> kModes = BuildModeTable();

// The end of the data, told apart from entry 127 (an EOL after 20 fill zeros) inside the decoder.
constexpr int kEnd = 255;

int RunOf(int entry) { return entry < 64 ? entry : (entry - 63) * 64; }

// Reads bits from data[0 .. length); FillOrder2 reverses the bits of every byte.
template <bool FillOrder2>
class BitSource {
public:
    BitSource(const uint8_t* data, int64_t length) : data_(data), length_(length), bits_(length * 8) {}

    int64_t Bits() const { return bits_; }

    // 64 bits from the position on (the first 57 at least are data or zero past the end), most
    // significant first.
    uint64_t Window(int64_t position) const {
        const int64_t byte = position >> 3;
        uint64_t w = 0;
        if (byte + 8 <= length_) {
            std::memcpy(&w, data_ + byte, 8);
            w = __builtin_bswap64(w);
        } else {
            for (int64_t i = byte; i < byte + 8; ++i) w = (w << 8) | (i < length_ ? data_[i] : 0u);
        }
        if constexpr (FillOrder2) {
            w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
            w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
            w = ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
        }
        return w << (position & 7);
    }

    int Bit(int64_t position) const { return static_cast<int>(Window(position) >> 63); }

private:
    const uint8_t* data_;
    int64_t length_;
    int64_t bits_;
};

struct Code {
    int Entry;   // table entry, kEnd or kCcittNoCode
    int Length;  // bits
};

template <bool F>
Code ReadRunCode(const BitSource<F>& in, int64_t position, int colour) {
    if (position >= in.Bits()) return {kEnd, 0};
    const uint64_t w = in.Window(position);
    const uint32_t top = static_cast<uint32_t>(w >> (64 - kLookupBits));
    const int zeros = w ? __builtin_clzll(w) : 64;
    Code code{kCcittNoCode, 0};
    if (zeros < 8) {
        const RunLookup& r = (colour ? kBlackRuns : kWhiteRuns)[top];
        if (r.Length) code = {r.Entry, r.Length};
    } else if (zeros <= 10) {
        code = {105 + zeros - 8, zeros + 1};  // 000000001, 0000000001, 00000000001
    } else if (zeros == 11) {
        code = {kCcittEolEntry, 12};
    } else if (zeros < 32) {
        code = {108 + zeros - 12, zeros + 1};  // EOL after 1..20 fill zeros
    }
    if (code.Entry != kCcittNoCode && position + code.Length > in.Bits()) return {kEnd, 0};
    // Zeros that run up to the end of the data are no code of their own: the data ends there.
    if (code.Entry == kCcittNoCode && position + zeros >= in.Bits()) return {kEnd, 0};
    return code;
}

void SetWhite(uint8_t* row, int32_t width) { std::memset(row, 0xFF, static_cast<size_t>((int64_t{width} + 7) / 8)); }

// Clears count pixels from x on, never past the width.
void PaintBlack(uint8_t* row, int64_t x, int64_t count, int32_t width) {
    if (x < 0) {
        count += x;
        x = 0;
    }
    int64_t end = std::min<int64_t>(x + count, width);
    if (x >= end) return;
    int64_t first = x >> 3;
    const int64_t last = (end - 1) >> 3;
    if (first == last) {
        row[first] &= static_cast<uint8_t>(~((0xFFu >> (x & 7)) & (0xFFu << (7 - ((end - 1) & 7)))));
        return;
    }
    row[first] &= static_cast<uint8_t>(~(0xFFu >> (x & 7)));
    if (last > first + 1) std::memset(row + first + 1, 0, static_cast<size_t>(last - first - 1));
    row[last] &= static_cast<uint8_t>(~(0xFFu << (7 - ((end - 1) & 7))));
}

// The first pixel at or after from with the given bit value (1 white, 0 black), or width when
// there is none. Skips eight bytes at a time over rows of one colour.
int32_t FindPixel(const uint8_t* line, int32_t from, int32_t width, int white) {
    if (from >= width) return width;
    if (from < 0) from = 0;
    const int32_t rowBytes = static_cast<int32_t>((int64_t{width} + 7) / 8);
    const uint8_t flip = white ? 0 : 0xFF;
    int32_t byte = from >> 3;
    uint32_t b = static_cast<uint8_t>(line[byte] ^ flip) & (0xFFu >> (from & 7));
    if (b) return std::min(width, (byte << 3) + __builtin_clz(b) - 24);
    ++byte;
    const uint64_t flip64 = white ? 0 : ~0ull;
    while (byte + 8 <= rowBytes) {
        uint64_t v;
        std::memcpy(&v, line + byte, 8);
        v = __builtin_bswap64(v) ^ flip64;
        if (v) return std::min(width, (byte << 3) + __builtin_clzll(v));
        byte += 8;
    }
    for (; byte < rowBytes; ++byte) {
        b = static_cast<uint8_t>(line[byte] ^ flip);
        if (b) return std::min(width, (byte << 3) + __builtin_clz(b) - 24);
    }
    return width;
}


// Uncompressed mode (T.4 Annex A) from the position after its entry code, at pixel x: image
// codewords 1, 01, 001, 0001, 00001 (white pixels then one black), 000001 (five white), and the
// exit codewords 0000001T .. 00000000001T (0 to 4 white pixels, then T: the colour of the next
// run, 1 black). False when the data ends or an unknown codeword appears.
template <bool F>
bool DecodeUncompressed(const BitSource<F>& in, int64_t& position, uint8_t* row, int32_t width, int64_t& x,
                        bool& black) {
    for (;;) {
        if (position >= in.Bits()) return false;
        const uint64_t w = in.Window(position);
        const int zeros = w ? __builtin_clzll(w) : 64;
        if (zeros <= 4) {
            if (position + zeros + 1 > in.Bits()) return false;
            x += zeros;
            PaintBlack(row, x, 1, width);
            x += 1;
            position += zeros + 1;
        } else if (zeros == 5) {
            if (position + 6 > in.Bits()) return false;
            x += 5;
            position += 6;
        } else if (zeros <= 10) {
            if (position + zeros + 2 > in.Bits()) return false;
            x += zeros - 6;
            black = (w >> (62 - zeros)) & 1;
            position += zeros + 2;
            return true;
        } else {
            return false;
        }
        x = std::min<int64_t>(x, width);
    }
}

template <bool F>
int64_t Decode1D(const BitSource<F>& in, uint8_t* row, int64_t start, int32_t width, bool& damaged, bool& quirk) {
    SetWhite(row, width);
    int64_t p = start, s = start, x = 0;
    bool black = false, makeUpPending = false;
    while (x < width || makeUpPending) {
        const Code c = ReadRunCode(in, p, black);
        if (c.Entry == kCcittNoCode) {
            ++p;
            ++s;
            damaged = true;
            continue;
        }
        if (c.Entry == kEnd || c.Entry == kCcittEolEntry || c.Entry >= 108) {
            if (c.Entry != kEnd && p == s) {  // an EOL before the row's first code
                p += c.Length;
                s = p;
                continue;
            }
            // A row cut short by an EOL or by the end of the data keeps the rest white, whatever
            // the colour of the pending run (libtiff does the same; painting it black would draw
            // a bar across the page for an encoder's stray white run before the final EOLs).
            // An EOL right after a make-up code that filled the row is an encoder's habit, and
            // an EOL before the row is full one that libtiff passes with a warning: quirks. The
            // data ending inside a row is damage.
            if (c.Entry == kEnd)
                damaged = true;
            else if (!(makeUpPending && x >= width))
                quirk = true;
            return p;
        }
        if (c.Entry >= 105) {  // an invalid code, or the extension code 000000001 of uncompressed mode
            if (c.Entry == 105 && !makeUpPending && p + 12 <= in.Bits() && ((in.Window(p) >> 52) & 0xF) == 0xF) {
                p += 12;
                if (!DecodeUncompressed(in, p, row, width, x, black)) {
                    damaged = true;
                    return p;
                }
                continue;
            }
            p += c.Length;
            damaged = true;
            continue;
        }
        const int run = RunOf(c.Entry);
        if (black) PaintBlack(row, x, run, width);
        if (x + run > width) quirk = true;  // cut at the row's end, as libtiff does
        x = std::min<int64_t>(x + run, width);
        p += c.Length;
        makeUpPending = c.Entry >= 64;
        if (!makeUpPending) black = !black;
    }
    return p;
}

struct ModeCode {
    int Mode;
    int Length;
};

template <bool F>
ModeCode ReadMode(const BitSource<F>& in, int64_t position) {
    const uint64_t w = in.Window(position);
    const ModeLookup& m = kModes[w >> 57];
    if (m.Mode != kNoMode) return {m.Mode, m.Length};
    const uint32_t top12 = static_cast<uint32_t>(w >> 52);
    if (top12 == 0) return {kZeros, 12};
    if (top12 == 1) return {kEol, 12};
    if (top12 == 0xF) return {kUncompressed1D, 12};
    if ((w >> 54) == 0xF) return {kUncompressed2D, 10};
    return {kNoMode, 1};
}

// The sum of one run of the colour: make-up codes until a terminating code. False (position at
// the code that stopped it) at the end of the data, an EOL or no code; an invalid code gives -1.
template <bool F>
bool ReadRunSum(const BitSource<F>& in, int64_t& position, int colour, int64_t& run) {
    run = 0;
    for (;;) {
        const Code c = ReadRunCode(in, position, colour);
        if (c.Entry == kEnd || c.Entry == kCcittNoCode || c.Entry == kCcittEolEntry || c.Entry >= 108) return false;
        position += c.Length;
        if (c.Entry >= 105) {
            run = -1;
            return true;
        }
        run = std::min<int64_t>(run + RunOf(c.Entry), int64_t{1} << 40);
        if (c.Entry < 64) return true;
    }
}

// The changing elements of a row (the positions where the colour changes, the first one from
// white to black), from its pixels.
void ChangesOf(const uint8_t* line, int32_t width, std::vector<int32_t>& changes) {
    changes.clear();
    int white = 1;
    for (int32_t x = 0;;) {
        x = FindPixel(line, x, width, white ^ 1);
        if (x >= width) break;
        changes.push_back(x);
        white ^= 1;
    }
}

// Two-dimensional decoding on changing elements, as T.4 and T.6 define b1 and b2 on the
// reference row: a change list of the reference (possibly with runs of length 0, which some
// encoders write and which count as changes) gives b1 by stepping two changes at a time, so
// that its colour is always the one opposite to a0's.
template <bool F>
int64_t Decode2D(const BitSource<F>& in, uint8_t* row, bool eolFill, int64_t start, uint8_t* reference,
                 int32_t width, bool& damaged, bool& quirk, CcittChanges* changes) {
    const size_t rowBytes = static_cast<size_t>((int64_t{width} + 7) / 8);
    std::vector<int32_t> derived, current;
    std::vector<int32_t>* refList = &derived;
    if (changes && changes->Valid)
        refList = &changes->Positions;
    else
        ChangesOf(reference, width, derived);
    const std::vector<int32_t>& ref = *refList;
    const size_t refCount = ref.size();
    // Change k of the reference; k = -1 is the start of the row (where a VL code right at the
    // first change steps back to).
    auto at = [&](int64_t k) {
        return k < 0 ? 0 : static_cast<size_t>(k) < refCount ? std::min(ref[static_cast<size_t>(k)], width) : width;
    };
    current.reserve(refCount + 8);

    SetWhite(row, width);
    int64_t p = start;
    int64_t a0 = -1;
    int64_t i = 0;
    int32_t b1 = at(0);
    bool first = true, oneDimensional = false, rebuild = false;
    auto black = [&] { return (current.size() & 1) != 0; };
    auto checkB1 = [&] {
        if (current.empty()) return;
        while (b1 <= a0 && b1 < width && i <= static_cast<int64_t>(refCount)) {
            i += 2;
            b1 = at(i);
        }
    };
    while (a0 < width && p < in.Bits()) {
        ModeCode m = ReadMode(in, p);
        if (p + m.Length > in.Bits()) break;
        if (m.Mode == kZeros) {
            if (!eolFill) {
                p += 12;
                first = false;
                continue;
            }
            int64_t q = p + 12;
            while (q < in.Bits() && !in.Bit(q)) ++q;
            if (q >= in.Bits()) {
                p = q;
                break;
            }
            m = {kEol, static_cast<int>(q + 1 - p)};
        }
        if (m.Mode == kEol) {
            if (!first) {
                quirk = true;  // the rest of the row stays white, as in one-dimensional rows
                break;  // the EOL starts the next row
            }
            p += m.Length;
            first = false;
            if (p >= in.Bits()) break;
            const int tag = in.Bit(p++);
            if (tag) {
                p = Decode1D(in, row, p, width, damaged, quirk);
                oneDimensional = rebuild = true;
                break;
            }
            continue;
        }
        first = false;
        if (m.Mode == kNoMode) {
            p += 1;
            damaged = true;
            continue;
        }
        p += m.Length;
        const int32_t from = static_cast<int32_t>(std::max<int64_t>(a0, 0));
        if (m.Mode == kUncompressed1D || m.Mode == kUncompressed2D) {
            int64_t x = from;
            bool nextBlack = black();
            if (!DecodeUncompressed(in, p, row, width, x, nextBlack)) {
                damaged = true;
                rebuild = true;
                break;
            }
            // The pixels were painted directly: take the changes from them, then the colour the
            // exit code asks for.
            a0 = x;
            ChangesOf(row, static_cast<int32_t>(std::min<int64_t>(x, width)), current);
            if (black() != nextBlack) current.push_back(static_cast<int32_t>(std::min<int64_t>(x, width)));
            rebuild = true;
            checkB1();
            continue;
        }
        if (m.Mode == kHorizontal) {
            const bool isBlack = black();
            int64_t run1 = 0, run2 = 0;
            if (!ReadRunSum(in, p, isBlack, run1) || !ReadRunSum(in, p, !isBlack, run2)) {
                damaged = true;
                break;
            }
            if (run1 < 0 || run2 < 0) damaged = true;
            else if (from + run1 + run2 > width) quirk = true;  // cut at the row's end
            if (run1 < 0 || run2 < 0) continue;
            if (isBlack)
                PaintBlack(row, from, run1, width);
            else
                PaintBlack(row, from + run1, run2, width);
            const int64_t mid = std::min<int64_t>(from + run1, width);
            a0 = std::min<int64_t>(from + run1 + run2, width);
            current.push_back(static_cast<int32_t>(mid));
            current.push_back(static_cast<int32_t>(a0));
            checkB1();
            continue;
        }
        checkB1();
        if (m.Mode == kPass) {
            const int32_t b2 = at(i + 1);
            if (black()) PaintBlack(row, from, b2 - from, width);
            a0 = std::max<int64_t>(b2, a0);
            i += 2;
            b1 = at(i);
            continue;
        }
        const int d = m.Mode - kV0;
        const int64_t wanted = int64_t{b1} + d;
        if (wanted < from) damaged = true;
        else if (wanted > width) quirk = true;
        const int64_t a1 = std::clamp<int64_t>(wanted, from, width);
        if (black()) PaintBlack(row, from, a1 - from, width);
        a0 = a1;
        current.push_back(static_cast<int32_t>(a1));
        if (d < 0) {
            if (i >= 0) --i;
        } else {
            ++i;
        }
        b1 = at(i);
    }
    if (a0 < width && !oneDimensional) damaged = true;
    std::memcpy(reference, row, rowBytes);
    if (changes) {
        if (rebuild)
            ChangesOf(row, width, changes->Positions);
        else
            changes->Positions.swap(current);
        changes->Valid = true;
    }
    return p;
}

}  // namespace

int32_t CcittReadRun(const uint8_t* data, int64_t length, int64_t bitPosition, int32_t fillOrder, int32_t colour) {
    if (!data || length <= 0 || bitPosition < 0) return kCcittEndOfData;
    const int c = colour ? 1 : 0;
    const int entry = fillOrder == 2 ? ReadRunCode(BitSource<true>(data, length), bitPosition, c).Entry
                                     : ReadRunCode(BitSource<false>(data, length), bitPosition, c).Entry;
    return entry == kEnd ? kCcittEndOfData : entry;
}

namespace {

// Hands a row's faults to the caller. A caller that does not ask about quirks hears of them as
// damage, as before quirks were told apart.
void Report(bool* damaged, bool* quirk, bool bad, bool odd) {
    if (quirk) *quirk = odd;
    if (damaged) *damaged = bad || (odd && !quirk);
}

}  // namespace

int64_t CcittDecodeRow1D(uint8_t* row, const uint8_t* data, int64_t length, int32_t fillOrder, int64_t start,
                         int32_t width, bool* damaged, bool* quirk) {
    if (width <= 0) return start;
    if (!data || length < 0) length = 0;
    if (start < 0) start = 0;
    bool bad = false, odd = false;
    const int64_t end = fillOrder == 2 ? Decode1D(BitSource<true>(data, length), row, start, width, bad, odd)
                                       : Decode1D(BitSource<false>(data, length), row, start, width, bad, odd);
    Report(damaged, quirk, bad, odd);
    return end;
}

namespace {

template <bool F>
int64_t FindEol(const BitSource<F>& in, int64_t p) {
    while (p + 12 <= in.Bits()) {
        const uint64_t w = in.Window(p);
        const int zeros = w ? __builtin_clzll(w) : 64;
        if (zeros >= 11 && zeros < 57) {
            if (p + zeros + 1 > in.Bits()) break;
            return p;
        }
        // Fewer than eleven zeros end in a 1: nothing starts before the bit after that 1. A long
        // run of zeros is crossed keeping eleven of them.
        p += zeros >= 57 ? zeros - 11 : zeros + 1;
    }
    return in.Bits();
}

}  // namespace

int64_t CcittFindEol(const uint8_t* data, int64_t length, int32_t fillOrder, int64_t start) {
    if (!data || length <= 0) return 0;
    if (start < 0) start = 0;
    return fillOrder == 2 ? FindEol(BitSource<true>(data, length), start) : FindEol(BitSource<false>(data, length), start);
}

int64_t CcittDecodeRowMH(uint8_t* row, const uint8_t* data, int64_t length, int32_t fillOrder, int32_t width,
                         bool* damaged, bool* quirk) {
    const int64_t end = CcittDecodeRow1D(row, data, length, fillOrder, 0, width, damaged, quirk);
    return (end + 7) / 8;
}

int64_t CcittDecodeRow2D(uint8_t* row, const uint8_t* data, int64_t length, bool eolFill, int32_t fillOrder,
                         int64_t start, uint8_t* reference, int32_t width, bool* damaged, CcittChanges* changes,
                         bool* quirk) {
    if (width <= 0) return start;
    if (!data || length < 0) length = 0;
    if (start < 0) start = 0;
    bool bad = false, odd = false;
    const int64_t end = fillOrder == 2
                            ? Decode2D(BitSource<true>(data, length), row, eolFill, start, reference, width, bad, odd, changes)
                            : Decode2D(BitSource<false>(data, length), row, eolFill, start, reference, width, bad, odd, changes);
    Report(damaged, quirk, bad, odd);
    return end;
}

}  // namespace quirelle
