/*
 * Locale-independent ASCII helpers: case folding byte by byte, case-insensitive comparison, and
 * integer-to-decimal text with optional right padding.
 */
#include "platform/iestrings.h"

#include <charconv>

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
    // Folding never changes the length, so texts of different sizes can never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

std::string DecimalText(int64_t value) {
    // The longest int64 text, "-9223372036854775808", is 20 characters, so to_chars always has
    // room here.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string PaddedDecimal(int64_t value, int32_t width) {
    std::string text = DecimalText(value);
    // For 42 and width 5 the text "42" gets three blanks; a width at or below the length, zero or
    // negative, adds nothing.
    if (static_cast<int32_t>(text.size()) < width) text.append(static_cast<size_t>(width) - text.size(), ' ');
    return text;
}

}  // namespace quirelle
