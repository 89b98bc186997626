/*
 * Supplies document timestamps that honour SOURCE_DATE_EPOCH, plus English day and month
 * abbreviations that do not depend on the locale.
 */
#include "platform/ieclock.h"

#include <cerrno>
#include <cstdlib>

namespace quirelle {

std::time_t DocumentTime() {
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(epoch, &end, 10);
        // Falls back to the clock on overflow (errno set), on trailing text as in "12abc", or on a
        // negative value.
        if (errno == 0 && end && *end == '\0' && value >= 0) return static_cast<std::time_t>(value);
    }
    return std::time(nullptr);
}

std::tm DocumentDate() { return LocalTime(DocumentTime()); }

std::tm LocalTime(std::time_t t) {
    std::tm result{};
    // localtime_r is the reentrant POSIX form, writing into result instead of shared static
    // storage.
    localtime_r(&t, &result);
    return result;
}

const char* EnglishDayName(int weekday) {
    static const char* const names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Wraps any int: -1 gives "Sat", and 7 gives "Sun".
    return names[((weekday % 7) + 7) % 7];
}

const char* EnglishMonthName(int month) {
    static const char* const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return names[((month % 12) + 12) % 12];
}

}  // namespace quirelle
