// Small text helpers shared across the engine: ASCII case folding and integer text that does not
// depend on the locale.
#pragma once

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

}  // namespace quirelle
