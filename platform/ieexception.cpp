/*
 * Provides printf-style formatting into std::string and readable text for system error numbers.
 */
#include "platform/ieexception.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quirelle {

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf consumes its argument list, so it measures with a copy and the original
    // stays usable for the second pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result;
    // A formatting error (negative result) or empty output yields an empty string.
    if (needed > 0) {
        // The extra byte holds the terminator vsnprintf writes, which is dropped by assigning only
        // the needed characters.
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        result.assign(buffer.data(), static_cast<size_t>(needed));
    }
    va_end(args);
    return result;
}

std::string SystemErrorText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    // A null result falls back to fixed text.
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace quirelle
