// The ICC profiles behind the engine's colour transforms, for documents that embed them: the CMYK
// press profile (Fogra27L, which CMYK pixels are converted through) and the sRGB profile (Little
// CMS's built-in one, which RGB pixels are taken to be in).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quirelle {

// The press profile as the zlib stream it is kept in (a PDF stream takes it as /FlateDecode data
// unchanged).
std::span<const uint8_t> PressProfileZlib();

// The sRGB profile written as ICC version 2.1, the newest that PDF 1.4 readers take, made once per
// process; empty when Little CMS could not write it.
const std::vector<uint8_t>& SrgbProfileBytes();

// Why Little CMS is not there ("liblcms2.so.2 cannot be loaded (...)"), once it was looked for;
// empty while it is, or before anything needed it.
std::string ColorManagementFailure();

// A note for the user once a CMYK conversion in this process wanted colour management and had to
// fall back on the plain arithmetic rule (Little CMS missing); empty otherwise.
std::string UnmanagedCmykNote();

}  // namespace quirelle
