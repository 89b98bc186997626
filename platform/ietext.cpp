/*
 * UTF-8 validation, decoding and re-encoding, plus conversion to UTF-16 big-endian, alongside the
 * same ASCII and decimal helpers as the strings module. DecodeAt is the single decoder.
 * FindInvalidUtf8 stops at the first sequence it marks invalid. ForEachCodePoint feeds each
 * decoded value, U+FFFD for ill-formed parts, to DecodeUtf8, ToValidUtf8 and Utf8ToUtf16Be. Every
 * step advances at least one byte, so each walk ends.
 */
#include "platform/ietext.h"

#include <charconv>
#include <cstdint>

namespace quirelle {

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

std::string DecimalText(int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string PaddedDecimal(int64_t value, int32_t width) {
    std::string text = DecimalText(value);
    if (static_cast<int32_t>(text.size()) < width) text.append(static_cast<size_t>(width) - text.size(), ' ');
    return text;
}

namespace {

// The result of decoding one sequence; CodePoint is U+FFFD whenever Valid is false.
struct Decoded {
    char32_t CodePoint;
    size_t Length;  // bytes taken, at least 1
    bool Valid;
};

// Decodes the sequence that starts at text[pos]. An ill-formed part gives U+FFFD and the length
// of its maximal subpart: the lead byte and every continuation byte that was still allowed.
Decoded DecodeAt(std::string_view text, size_t pos) {
    const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byteAt(pos);
    // A byte below 0x80 is a whole character on its own.
    if (lead < 0x80) return {lead, 1, true};
    size_t continuation = 0;
    char32_t codePoint = 0;
    // The range the first continuation byte must fall in; it is narrower after the lead bytes
    // whose full range would allow overlong forms (E0, F0), surrogates (ED) or values above
    // U+10FFFF (F4).
    uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 are left out because any two-byte form they could start would be overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2, codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3, codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};  // 80..C1 and F5..FF never begin a character
    }
    size_t length = 1;
    for (size_t k = 0; k < continuation; ++k) {
        // A sequence cut off by the end of the text reports the bytes it had: E2 82 at the very
        // end gives length 2.
        if (pos + length >= text.size()) return {kReplacementCharacter, length, false};
        const uint8_t b = byteAt(pos + length);
        // For E0 80 the first continuation byte 80 is below A0, so one U+FFFD covers only the lead
        // byte, and 80 is decoded next as an invalid byte of its own.
        if (b < low || b > high) return {kReplacementCharacter, length, false};
        codePoint = (codePoint << 6) | (b & 0x3F);
        // Only the first continuation byte has a narrowed range; later ones take the full 80..BF.
        low = 0x80, high = 0xBF;
        ++length;
    }
    return {codePoint, length, true};
}

template <typename Visit>
void ForEachCodePoint(std::string_view text, Visit visit) {
    for (size_t pos = 0; pos < text.size();) {
        const Decoded d = DecodeAt(text, pos);
        visit(d.CodePoint);
        pos += d.Length;
    }
}

void AppendUtf16Unit(std::string& out, char32_t unit) {
    // High byte first makes the output big-endian; the unit must fit in 16 bits.
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xFF);
}

}  // namespace

size_t FindInvalidUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const Decoded d = DecodeAt(text, pos);
        // The offset returned is that of the lead byte of the ill-formed sequence, not of the byte
        // that broke it.
        if (!d.Valid) return pos;
        pos += d.Length;
    }
    return std::string_view::npos;
}

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<uint8_t>(c) >= 0x80) return false;
    return true;
}

std::u32string DecodeUtf8(std::string_view text) {
    std::u32string out;
    // Each code point takes at least one byte, so the output never has more elements than the
    // input has bytes.
    out.reserve(text.size());
    ForEachCodePoint(text, [&](char32_t c) { out += c; });
    return out;
}

void AppendUtf8(std::string& out, char32_t c) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they are written as EF BF BD.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For U+00E9, 0xE9 >> 6 = 3 gives C3 and 0xE9 & 0x3F = 0x29 gives A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string ToValidUtf8(std::string_view text) {
    // Well-formed input is copied as it is; decoding and re-encoding it would give the same bytes.
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    ForEachCodePoint(text, [&](char32_t c) { AppendUtf8(out, c); });
    return out;
}

std::string Utf8ToUtf16Be(std::string_view text, bool byteOrderMark) {
    std::string out;
    out.reserve(text.size() * 2 + 2);
    if (byteOrderMark) AppendUtf16Unit(out, 0xFEFF);
    ForEachCodePoint(text, [&](char32_t c) {
        if (c >= 0x10000) {
            // For U+1F600 the difference is 0xF600; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 &
            // 0x3FF = 0x200 gives DE00.
            c -= 0x10000;
            AppendUtf16Unit(out, 0xD800 | (c >> 10));
            AppendUtf16Unit(out, 0xDC00 | (c & 0x3FF));
        } else {
            // DecodeAt never yields a surrogate, so every code point below 0x10000 is written as
            // one unit.
            AppendUtf16Unit(out, c);
        }
    });
    return out;
}

}  // namespace quirelle
