/*
 * Decodes LZW data whose codes are packed least significant bit first and whose width grows only
 * once the next free code no longer fits, writing at most outSize bytes into out. Each code's
 * dictionary entry is a prefix code plus one byte, and its string is written by walking that
 * prefix chain backwards. Returns the bytes written, or -1 for a first code above 255 or a code
 * that cannot be defined yet.
 */
#include "codecs/tifoldlzw.h"

#include <algorithm>
#include <vector>

namespace quirelle {

int64_t DecodeOldLzw(const uint8_t* data, int64_t length, uint8_t* out, int64_t outSize) {
    constexpr int kClear = 256, kEnd = 257, kFirst = 258, kMaxCodes = 4096;
    std::vector<uint16_t> prefix(kMaxCodes), size(kMaxCodes);
    std::vector<uint8_t> suffix(kMaxCodes), first(kMaxCodes);
    for (int i = 0; i < 256; ++i) {
        suffix[static_cast<size_t>(i)] = first[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        size[static_cast<size_t>(i)] = 1;
    }
    const int64_t totalBits = length * 8;
    int64_t bit = 0, produced = 0;
    int width = 9, next = kFirst, previous = -1;
    while (produced < outSize && bit + width <= totalBits) {
        int code = 0;
        // Bit k of the code comes from the next data bit, and each byte is read from its least
        // significant bit up.
        for (int k = 0; k < width; ++k, ++bit) code |= ((data[bit >> 3] >> (bit & 7)) & 1) << k;
        if (code == kClear) {
            width = 9;
            next = kFirst;
            previous = -1;
            continue;
        }
        if (code == kEnd) break;
        if (previous < 0) {
            if (code > 255) return -1;
            out[produced++] = static_cast<uint8_t>(code);
            previous = code;
            continue;
        }
        // A code equal to next is the one being defined right now, but once all 4096 entries exist
        // nothing more is added, so it is refused.
        if (code > next || (code == next && next >= kMaxCodes)) return -1;
        if (next < kMaxCodes) {
            // The new entry: the previous string and the first byte of this one (for code ==
            // next, the previous string's own first byte).
            const size_t n = static_cast<size_t>(next);
            prefix[n] = static_cast<uint16_t>(previous);
            suffix[n] = code == next ? first[static_cast<size_t>(previous)] : first[static_cast<size_t>(code)];
            first[n] = first[static_cast<size_t>(previous)];
            size[n] = static_cast<uint16_t>(size[static_cast<size_t>(previous)] + 1);
            ++next;
            // The width becomes 10 bits only when next reaches 512, one code later than the TIFF
            // early change.
            if (next >= (1 << width) && width < 12) ++width;
        }
        // Write the string from its end backwards, dropping what does not fit.
        const int64_t len = size[static_cast<size_t>(code)];
        int c = code;
        for (int64_t i = len - 1; i >= 0; --i) {
            // The string fills out[produced + len - 1] down to out[produced]; indices at or past
            // outSize are skipped while the prefix walk goes on, so the bytes that fit still come
            // out right.
            if (produced + i < outSize) out[produced + i] = suffix[static_cast<size_t>(c)];
            c = prefix[static_cast<size_t>(c)];
        }
        produced = std::min(produced + len, outSize);
        previous = code;
    }
    return produced;
}

}  // namespace quirelle
