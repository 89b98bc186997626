/*
 * Maps Tesseract's language codes to English names through a constant table kept in code order. A
 * compile-time check enforces that order, so a binary search can find a code, and any code the
 * table lacks comes back unchanged.
 */
#include "recognise/ocrlanguages.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quirelle {

namespace {

// Tesseract's language codes (mostly ISO 639-2/T) and their English names, in code order.
// clang-format off
constexpr std::pair<std::string_view, std::string_view> kNames[] = {
    {"afr", "Afrikaans"},  {"ara", "Arabic"},      {"aze", "Azerbaijani"}, {"bel", "Belarusian"},
    {"ben", "Bengali"},    {"bos", "Bosnian"},     {"bul", "Bulgarian"},   {"cat", "Catalan"},
    {"ces", "Czech"},      {"chi_sim", "Chinese (Simplified)"},            {"chi_tra", "Chinese (Traditional)"},
    {"cym", "Welsh"},      {"dan", "Danish"},      {"deu", "German"},      {"ell", "Greek"},
    {"eng", "English"},    {"enm", "Middle English"},                      {"epo", "Esperanto"},
    {"est", "Estonian"},   {"eus", "Basque"},      {"fas", "Persian"},     {"fin", "Finnish"},
    {"fra", "French"},     {"frk", "German (Fraktur)"},                    {"gle", "Irish"},
    {"glg", "Galician"},   {"heb", "Hebrew"},      {"hin", "Hindi"},       {"hrv", "Croatian"},
    {"hun", "Hungarian"},  {"hye", "Armenian"},    {"ind", "Indonesian"},  {"isl", "Icelandic"},
    {"ita", "Italian"},    {"jpn", "Japanese"},    {"kat", "Georgian"},    {"kaz", "Kazakh"},
    {"kor", "Korean"},     {"lat", "Latin"},       {"lav", "Latvian"},     {"lit", "Lithuanian"},
    {"mkd", "Macedonian"}, {"mlt", "Maltese"},     {"msa", "Malay"},       {"nld", "Dutch"},
    {"nor", "Norwegian"},  {"pol", "Polish"},      {"por", "Portuguese"},  {"ron", "Romanian"},
    {"rus", "Russian"},    {"slk", "Slovak"},      {"slv", "Slovenian"},   {"spa", "Spanish"},
    {"sqi", "Albanian"},   {"srp", "Serbian"},     {"swa", "Swahili"},     {"swe", "Swedish"},
    {"tam", "Tamil"},      {"tha", "Thai"},        {"tur", "Turkish"},     {"ukr", "Ukrainian"},
    {"urd", "Urdu"},       {"vie", "Vietnamese"},
};
// clang-format on

constexpr bool Sorted() {
    // Each code must be strictly greater than the one before it, so a duplicate code fails the
    // check as surely as a misplaced one.
    for (size_t i = 1; i < std::size(kNames); ++i)
        if (!(kNames[i - 1].first < kNames[i].first)) return false;
    return true;
}
// An unsorted table would let lower_bound skip entries that are present, so the build stops
// instead.
static_assert(Sorted(), "the language table is searched by code");

}  // namespace

std::string OcrLanguageName(std::string_view code) {
    const auto* end = std::end(kNames);
    // lower_bound stops at the first entry whose code is not less than the one asked for: "eng"
    // stops at {"eng", "English"}, and "xyz" runs past the end.
    const auto* found = std::lower_bound(std::begin(kNames), end, code,
                                         [](const auto& entry, std::string_view c) { return entry.first < c; });
    // The position alone is not a match: "enx" stops at "epo", which differs, so "enx" itself is
    // returned.
    return std::string(found != end && found->first == code ? found->second : code);
}

}  // namespace quirelle
