// Text helpers: ASCII case folding, integer text that does not depend on the locale, and UTF-8
// text checked and turned into the forms documents need. Text inside the engine (titles, Info
// entries, file names) is UTF-8, as Linux hands it over; these helpers say whether a text is well
// formed and decode it, replacing every ill-formed part with U+FFFD.
//
// "Well formed" is the strict UTF-8 of RFC 3629: no overlong forms, no surrogates (U+D800 ..
// U+DFFF), nothing above U+10FFFF. An ill-formed part is replaced as a "maximal subpart" (the
// longest prefix of a sequence that could still have become well formed gives one U+FFFD), the
// replacement practice Unicode recommends, so that a stray byte never swallows the characters
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quirelle {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// The text with ASCII letters folded; other bytes (UTF-8 sequences among them) are kept.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
// Equal when ASCII letters are folded.
bool AsciiEqualNoCase(std::string_view a, std::string_view b);

// Plain decimal text of an integer ("-12"), whatever the locale.
std::string DecimalText(int64_t value);
// The same, padded with blanks on the right to at least width characters.
std::string PaddedDecimal(int64_t value, int32_t width);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Offset of the first byte where text stops being well-formed UTF-8; npos when all of it is.
size_t FindInvalidUtf8(std::string_view text);
inline bool IsValidUtf8(std::string_view text) { return FindInvalidUtf8(text) == std::string_view::npos; }

// True when every byte is below 128.
bool IsAscii(std::string_view text);

// The code points of text; every ill-formed part becomes U+FFFD.
std::u32string DecodeUtf8(std::string_view text);

// Text as well-formed UTF-8: unchanged when it already is, else every ill-formed part becomes
// U+FFFD (the bytes EF BF BD).
std::string ToValidUtf8(std::string_view text);

// Appends the UTF-8 bytes of one code point (U+FFFD for surrogates and values above U+10FFFF).
void AppendUtf8(std::string& out, char32_t codePoint);

// The text as UTF-16 big-endian bytes, characters above U+FFFF as surrogate pairs; ill-formed parts
// become U+FFFD. With byteOrderMark the bytes start with FE FF.
std::string Utf8ToUtf16Be(std::string_view text, bool byteOrderMark);

}  // namespace quirelle
