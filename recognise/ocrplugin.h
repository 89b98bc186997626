// The text recogniser's plug-in, libquirelle-ocr.so: Tesseract and Leptonica, and the fifty-odd
// libraries they bring with them, live in it, so that a program loads them only when it first
// recognises a page (quirelle-convert --version maps a dozen libraries, not sixty). The plug-in is
// built from this tree with the same compiler, so the call passes the engine's own types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "recognise/ocrengine.h"

namespace quirelle {

// A page's pixels as the plug-in takes them, top row first: 1-bit rows with 1 as black, or 8-bit
// gray rows.
struct OcrPixels {
    int32_t Width = 0, Height = 0;
    bool Bilevel = false;
    const uint8_t* Rows = nullptr;
    size_t RowBytes = 0;
};

// What a call of the plug-in ended with.
enum class OcrPluginStatus : int { Done = 0, Failed = 1, OutOfMemory = 2 };

// Recognises the pixels with the calling thread's engines for the folder's languages (started on
// first use); on failure why holds the reason.
using OcrRecogniseFunction = int(const OcrPixels& pixels, int32_t dpi, const OcrOptions& options,
                                 const std::filesystem::path& folder, RecognisedPage& page, std::string& why);
// Frees the calling thread's engines.
using OcrReleaseFunction = void();

inline constexpr const char* kOcrPluginName = "libquirelle-ocr.so";
inline constexpr const char* kOcrRecogniseSymbol = "QuirelleOcrRecognise";
inline constexpr const char* kOcrReleaseSymbol = "QuirelleOcrRelease";

}  // namespace quirelle
