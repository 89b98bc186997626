// The names people know Tesseract's languages by, for lists a user chooses from.
#pragma once

#include <string>
#include <string_view>

namespace quirelle {

// "English" for "eng", "German (Fraktur)" for "frk", ...; the code itself for a language this
// table does not know.
std::string OcrLanguageName(std::string_view code);

}  // namespace quirelle
