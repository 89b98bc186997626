#include "codecs/tiflzw.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs/iebitreverse.h"
#include "platform/iestreams.h"

namespace quirelle {
namespace {

constexpr int kClear = 256;
constexpr int kEoi = 257;
constexpr int kFirstFree = 258;
constexpr int kMaxCodes = 4096;  // codes 0..4095 fit in 12 bits
// The longest string of a dictionary of 4096 codes: each added entry is one byte longer than an
// earlier one at most.
constexpr int32_t kMaxStringLength = kMaxCodes - kFirstFree + 2;

// ------------------------------------------------------------------------------------------
// Decoder

struct LzwDecoder {
    // Strip data: the data length bounds every read.
    const uint8_t* data = nullptr;
    int64_t length = 0;
    int64_t bitPosition = 0;
    bool reversed = false;

    // Output: the row being built, with room for a string that runs past it.
    std::vector<uint8_t> output;
    int32_t count = 0;          // bytes in output
    int32_t lastRowLength = 0;  // length of the row returned by the previous call

    // Dictionary: every code is a shorter code (its prefix) plus one byte; the string is walked
    // back through the prefixes when it is written.
    std::array<uint16_t, kMaxCodes> prefix{};
    std::array<uint8_t, kMaxCodes> suffix{};
    std::array<uint8_t, kMaxCodes> firstByte{};
    std::array<uint16_t, kMaxCodes> stringLength{};
    int nextFree = kFirstFree;
    int width = 9;
    int previous = -1;  // none
    bool failed = false;
    bool finished = false;

    LzwDecoder(const uint8_t* d, int64_t len, int32_t fillOrder)
        : data(d), length(len > 0 ? len : 0), reversed(fillOrder == 2) {
        for (int i = 0; i < 256; ++i) {
            suffix[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
            firstByte[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
            stringLength[static_cast<size_t>(i)] = 1;
        }
    }

    // The loop keeps its state in locals: the output bytes are written through a uint8_t pointer,
    // which may alias anything, so members would be reloaded after every byte.
    bool DecodeRow(int32_t rowLength) {
        const uint8_t* const in = data;
        const int64_t inLength = length;
        const int64_t totalBits = inLength * 8;
        const bool rev = reversed;
        uint8_t* const out = output.data();
        uint16_t* const pre = prefix.data();
        uint8_t* const suf = suffix.data();
        uint8_t* const first = firstByte.data();
        uint16_t* const len = stringLength.data();
        int64_t bit = bitPosition;
        int32_t n = count;
        int free = nextFree, w = width, prev = previous;
        bool ok = true, done = finished;
        // Codes come from a bit accumulator filled a byte at a time; `bit` stays the position of
        // the next unread bit of the strip.
        int64_t nextByte = bit >> 3;
        uint64_t acc = 0;
        int accBits = 0;
        if (bit & 7) {
            const uint32_t b = rev ? ReversedBits[in[nextByte]] : in[nextByte];
            ++nextByte;
            accBits = 8 - static_cast<int>(bit & 7);
            acc = b & ((1u << accBits) - 1);
        }
        auto readCode = [&]() -> int {
            if (bit + w > totalBits) return -1;
            while (accBits < w) {
                acc = (acc << 8) | (rev ? ReversedBits[in[nextByte]] : in[nextByte]);
                ++nextByte;
                accBits += 8;
            }
            accBits -= w;
            bit += w;
            return static_cast<int>((acc >> accBits) & ((1u << w) - 1));
        };
        auto putString = [&](int code) {
            const int32_t size = len[code];
            uint8_t* q = out + n + size - 1;
            while (code >= 256) {
                *q-- = suf[code];
                code = pre[code];
            }
            *q = static_cast<uint8_t>(code);
            n += size;
        };
        auto addEntry = [&](int previousCode, uint8_t byte) {
            if (free >= kMaxCodes) return false;
            pre[free] = static_cast<uint16_t>(previousCode);
            suf[free] = byte;
            first[free] = first[previousCode];
            len[free] = static_cast<uint16_t>(len[previousCode] + 1);
            ++free;
            if (free == 511) w = 10;
            else if (free == 1023) w = 11;
            else if (free == 2047) w = 12;
            return true;
        };
        while (n < rowLength && !done) {
            int code = readCode();
            if (code == kClear) {
                do {
                    free = kFirstFree;
                    w = 9;
                    prev = -1;
                    code = readCode();
                } while (code == kClear);
                if (code < 0 || code == kEoi) {
                    done = true;
                    break;
                }
                if (code >= kFirstFree) {  // not defined right after Clear
                    ok = false;
                    break;
                }
                out[n++] = static_cast<uint8_t>(code);
                prev = code;
                continue;
            }
            if (code < 0 || code == kEoi) {
                done = true;
                break;
            }
            if (prev < 0) {
                if (code >= 256) {
                    ok = false;
                    break;
                }
                out[n++] = static_cast<uint8_t>(code);
                prev = code;
                continue;
            }
            if (code < free) {
                putString(code);
                if (!addEntry(prev, first[code])) {
                    ok = false;
                    break;
                }
            } else if (code == free) {
                if (!addEntry(prev, first[prev])) {
                    ok = false;
                    break;
                }
                putString(code);
            } else {
                done = true;  // a code that cannot be defined yet ends the data
                break;
            }
            prev = code;
        }
        bitPosition = bit;
        count = n;
        nextFree = free;
        width = w;
        previous = prev;
        finished = done;
        return ok;
    }
};

static_assert(std::endian::native == std::endian::little, "the strip decoder stores strings as little-endian words");

// The whole-strip decoder's dictionary (on the heap: 60 KB).
struct LzwStripTable {
    std::array<int64_t, kMaxCodes> offset{};
    std::array<uint16_t, kMaxCodes> size{};
    std::array<uint64_t, kMaxCodes> bytes{};
    std::array<uint8_t, kMaxCodes> first{};
};

// ------------------------------------------------------------------------------------------
// Encoder

constexpr int kHashSize = 5003;  // prime, about 80% above the largest number of entries
constexpr int kHashShift = 4;    // 8 minus the doublings that take 5003 to 65536 or more
constexpr int kOutputBlock = 254;

struct LzwEncoder {
    TStream* stream = nullptr;
    uint64_t accumulator = 0;
    int accumulatedBits = 0;
    std::array<uint8_t, kOutputBlock> block{};
    int blockCount = 0;
    std::array<int32_t, kHashSize> hashKey{};
    std::array<uint16_t, kHashSize> hashCode{};
    int width = 9;
    int largestCode = 511;
    int nextFree = kFirstFree;
    int prefix = -1;  // none until the first byte
    bool clearPending = false;

    LzwEncoder() { ClearHash(); }

    void ClearHash() { hashKey.fill(-1); }

    void PutByte(uint8_t b) {
        block[static_cast<size_t>(blockCount++)] = b;
        if (blockCount == kOutputBlock) FlushBlock();
    }
    void FlushBlock() {
        if (blockCount > 0) stream->WriteBuffer(block.data(), blockCount);
        blockCount = 0;
    }

    void WriteCode(int code) {
        accumulator = (accumulator << width) | static_cast<uint64_t>(code);
        accumulatedBits += width;
        while (accumulatedBits >= 8) {
            accumulatedBits -= 8;
            PutByte(static_cast<uint8_t>(accumulator >> accumulatedBits));
        }
        if (clearPending) {
            clearPending = false;
            width = 9;
            largestCode = 511;
        } else if (nextFree >= largestCode && width < 12) {
            ++width;
            largestCode = (1 << width) - 1;
        }
        if (code == kEoi) {
            if (accumulatedBits > 0) PutByte(static_cast<uint8_t>(accumulator << (8 - accumulatedBits)));
            accumulatedBits = 0;
            FlushBlock();
        }
    }

    void Encode(const uint8_t* bytes, int32_t count) {
        int32_t i = 0;
        if (prefix < 0) {
            if (count <= 0) return;
            prefix = bytes[i++];
        }
        int ent = prefix;
        for (; i < count; ++i) {
            const int c = bytes[i];
            const int32_t key = (c << 12) + ent;
            int index = (c << kHashShift) ^ ent;
            if (hashKey[static_cast<size_t>(index)] == key) {
                ent = hashCode[static_cast<size_t>(index)];
                continue;
            }
            if (hashKey[static_cast<size_t>(index)] >= 0) {
                const int step = index == 0 ? 1 : kHashSize - index;
                bool found = false;
                do {
                    index -= step;
                    if (index < 0) index += kHashSize;
                    if (hashKey[static_cast<size_t>(index)] == key) {
                        found = true;
                        break;
                    }
                } while (hashKey[static_cast<size_t>(index)] >= 0);
                if (found) {
                    ent = hashCode[static_cast<size_t>(index)];
                    continue;
                }
            }
            WriteCode(ent);
            ent = c;
            if (nextFree > kMaxCodes - 3) {
                ClearHash();
                nextFree = kFirstFree;
                clearPending = true;
                WriteCode(kClear);
            } else {
                hashKey[static_cast<size_t>(index)] = key;
                hashCode[static_cast<size_t>(index)] = static_cast<uint16_t>(nextFree++);
            }
        }
        prefix = ent;
    }

    void Finish() {
        if (prefix >= 0) WriteCode(prefix);
        WriteCode(kEoi);
    }
};

}  // namespace

const uint8_t* TiffLzwDecodeRow(const uint8_t* data, int64_t length, int32_t rowLength, void** state,
                                int32_t fillOrder) {
    if (!state) return nullptr;
    auto* decoder = static_cast<LzwDecoder*>(*state);
    if (!data) {
        delete decoder;
        *state = nullptr;
        return nullptr;
    }
    try {
        if (!decoder) {
            if (rowLength < 0) return nullptr;
            decoder = new LzwDecoder(data, length, fillOrder);
            *state = decoder;
        }
        if (decoder->failed) return nullptr;
        if (rowLength < 0) {
            decoder->failed = true;
            return nullptr;
        }
        // Bytes beyond the previous row (a string that ran past its end) start this one.
        if (decoder->count > decoder->lastRowLength) {
            const int32_t left = decoder->count - decoder->lastRowLength;
            std::memmove(decoder->output.data(), decoder->output.data() + decoder->lastRowLength,
                         static_cast<size_t>(left));
            decoder->count = left;
        } else {
            decoder->count = 0;
        }
        const size_t needed = static_cast<size_t>(rowLength) + static_cast<size_t>(kMaxStringLength) + 8;
        if (decoder->output.size() < needed) decoder->output.resize(needed);
        decoder->lastRowLength = rowLength;
        if (!decoder->DecodeRow(rowLength)) {
            decoder->failed = true;
            return nullptr;
        }
        if (decoder->count < rowLength) {
            std::memset(decoder->output.data() + decoder->count, 0, static_cast<size_t>(rowLength - decoder->count));
            decoder->count = rowLength;
        }
        return decoder->output.data();
    } catch (const std::bad_alloc&) {
        if (decoder) decoder->failed = true;
        return nullptr;
    }
}

TiffLzwStripResult TiffLzwDecodeStrip(const uint8_t* data, int64_t length, uint8_t* out, int64_t outLength,
                                      int32_t fillOrder) {
    TiffLzwStripResult result;
    if (!data || length <= 0 || !out || outLength <= 0) return result;
    // Bit-reversed data is turned round once, so that the loop reads one way only.
    std::vector<uint8_t> turned;
    if (fillOrder == 2) {
        turned.resize(static_cast<size_t>(length));
        for (int64_t i = 0; i < length; ++i) turned[static_cast<size_t>(i)] = ReversedBits[data[i]];
        data = turned.data();
    }
    // Every dictionary entry keeps its length and where its string was first written; strings of
    // up to 8 bytes (most of them) are also kept whole in a 64-bit word, so that writing one is a
    // single store and never reads back output just written.
    auto table = std::make_unique<LzwStripTable>();
    int64_t* const offset = table->offset.data();
    uint16_t* const size = table->size.data();
    uint64_t* const bytes = table->bytes.data();
    uint8_t* const firstByte = table->first.data();
    for (int i = 0; i < 256; ++i) {
        size[i] = 1;
        bytes[i] = static_cast<uint64_t>(i);
        firstByte[i] = static_cast<uint8_t>(i);
    }

    // Codes, most significant bit first, from a 64-bit window kept full eight bytes at a time.
    uint64_t window = 0;
    int windowBits = 0;
    int64_t next = 0;  // next byte to load
    int64_t pos = 0, previousAt = 0;
    int free = kFirstFree, width = 9, widthLimit = 511, previous = -1;
    bool damaged = false;
    while (pos < outLength) {
        if (windowBits < width) {
            if (next + 8 <= length) {
                uint64_t v;
                std::memcpy(&v, data + next, 8);
                window |= __builtin_bswap64(v) >> windowBits;
                const int taken = (63 - windowBits) >> 3;
                next += taken;
                windowBits += taken * 8;
            } else {
                while (windowBits <= 56 && next < length) {
                    window |= static_cast<uint64_t>(data[next++]) << (56 - windowBits);
                    windowBits += 8;
                }
                if (windowBits < width) break;  // the data has ended
            }
        }
        const int code = static_cast<int>(window >> (64 - width));
        window <<= width;
        windowBits -= width;
        if (code == kClear) {
            free = kFirstFree;
            width = 9;
            widthLimit = 511;
            previous = -1;
            continue;
        }
        if (code == kEoi) break;
        if (previous < 0) {
            if (code >= 256) {
                damaged = true;  // not defined right after Clear
                break;
            }
            out[pos] = static_cast<uint8_t>(code);
            previousAt = pos++;
            previous = code;
            continue;
        }
        const bool known = code < free;
        if (!known && code != free) break;  // a code that cannot be defined yet ends the data
        if (free >= kMaxCodes) {
            damaged = true;  // the dictionary would grow past 4096 entries
            break;
        }
        // The new entry is the previous string and the first byte of this one; for the code being
        // defined right now (code == free) that byte is the previous string's first.
        const int previousSize = size[previous];
        const uint8_t first = firstByte[known ? code : previous];
        offset[free] = previousAt;
        firstByte[free] = firstByte[previous];
        size[free] = static_cast<uint16_t>(previousSize + 1);
        bytes[free] = previousSize < 8 ? bytes[previous] | uint64_t{first} << (8 * previousSize) : 0;
        if (++free == widthLimit && width < 12) {
            ++width;
            widthLimit = widthLimit * 2 + 1;
        }
        const int n = size[code];
        if (n <= 8 && pos + 8 <= outLength) {
            // One store (the words hold the string's bytes in memory order on this little-endian
            // machine); the bytes past n are written over later.
            std::memcpy(out + pos, &bytes[code], 8);
        } else {
            const int64_t keep = std::min<int64_t>(n, outLength - pos);
            if (n <= 8) {
                std::memcpy(out + pos, &bytes[code], static_cast<size_t>(keep));
            } else {
                const int64_t from = offset[code];
                const int64_t copied = std::min<int64_t>(keep, known ? n : n - 1);
                std::memmove(out + pos, out + from, static_cast<size_t>(copied));
                if (!known && keep == n) out[pos + n - 1] = out[from];
            }
        }
        previousAt = pos;
        previous = code;
        pos += n;
    }
    result.Bytes = std::min(pos, outLength);
    result.Damaged = damaged;
    return result;
}

void TiffLzwEncode(const uint8_t* bytes, int32_t count, TStream& output, void** state) {
    if (!state) return;
    auto* encoder = static_cast<LzwEncoder*>(*state);
    if (!bytes) {
        std::unique_ptr<LzwEncoder> owned(encoder);
        *state = nullptr;
        if (!owned) {
            owned = std::make_unique<LzwEncoder>();
            owned->stream = &output;
            owned->WriteCode(kClear);
        }
        owned->stream = &output;
        owned->Finish();
        return;
    }
    if (!encoder) {
        auto created = std::make_unique<LzwEncoder>();
        created->stream = &output;
        created->WriteCode(kClear);
        encoder = created.release();
        *state = encoder;
    }
    encoder->stream = &output;
    encoder->Encode(bytes, count);
}

}  // namespace quirelle
