// The creation time written into documents: SOURCE_DATE_EPOCH when set (so that outputs are
// reproducible), the clock otherwise.
#pragma once

#include <ctime>
#include <string>

namespace quirelle {

std::time_t DocumentTime();
// The creation date to write into a document made now: DocumentTime() in local time.
std::tm DocumentDate();

// Local broken-down time of t.
std::tm LocalTime(std::time_t t);

// English day and month abbreviations, whatever the user's locale ("Wed", "Dec").
const char* EnglishDayName(int weekday);    // 0 = Sunday
const char* EnglishMonthName(int month);    // 0 = January

}  // namespace quirelle
