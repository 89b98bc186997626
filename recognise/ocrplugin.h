// The text recogniser's plug-in, libquirelle-ocr.so: Tesseract and Leptonica, and the fifty-odd
// libraries they bring with them, live in it, so that a program loads them only when it first
// recognises a page (quirelle-convert --version maps a handful of libraries, not sixty).
//
// The call between program and plug-in is plain C: numbers, C strings and function pointers, no
// C++ object. quirelle-convert carries its own copy of the C++ runtime (it starts faster so) while
// the plug-in, like Tesseract, uses the system's; a std::string made by one and freed or grown by
// the other would mix the two. Callbacks do not raise: what they cannot do they note, and the
// caller reports it once the call has returned.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A page's pixels as the plug-in takes them, top row first: 1-bit rows with 1 as black
// (bilevel != 0), or 8-bit gray rows.
struct QuirelleOcrPixels {
    int32_t width;
    int32_t height;
    int32_t bilevel;
    const uint8_t* rows;
    size_t rowBytes;
};

// What to recognise and how.
struct QuirelleOcrRequest {
    QuirelleOcrPixels pixels;
    int32_t dpi;
    const char* languages;  // Tesseract's names joined by "+", the first the main one
    const char* folder;     // the folder of the language data
    int32_t turnUpright;    // find the page's orientation by its text
    void* context;          // passed to the two callbacks
    // Asked now and then: non-zero stops the work, and the page comes back without text. May be null.
    int (*cancelled)(void* context);
    // The percentage of the page's words recognised so far. May be null.
    void (*progress)(void* context, int32_t percent);
};

struct QuirelleOcrLine {
    float baselineX1, baselineY1, baselineX2, baselineY2;
    float fontSize;
    float descent;
};

struct QuirelleOcrWord {
    const char* text;  // UTF-8, without spaces; valid during the callback only
    float left, top, right, bottom;
    float confidence;
};

// Where the result goes, in this order: page() once, then for each line line() and then word() for
// each of its words. failure() instead, with the reason, when the call fails.
struct QuirelleOcrResult {
    void* context;
    void (*page)(void* context, int32_t imageWidth, int32_t imageHeight, int32_t quarterTurns, float confidence);
    void (*line)(void* context, const QuirelleOcrLine* line);
    void (*word)(void* context, const QuirelleOcrWord* word);
    void (*failure)(void* context, const char* why);
};

}  // extern "C"

namespace quirelle {

// What a call of the plug-in ended with.
enum class OcrPluginStatus : int { Done = 0, Failed = 1, OutOfMemory = 2 };

// Recognises the pixels with the calling thread's engines for the request's languages (started on
// first use). Returns an OcrPluginStatus.
using OcrRecogniseFunction = int(const QuirelleOcrRequest* request, const QuirelleOcrResult* result);
// Frees the calling thread's engines.
using OcrReleaseFunction = void();

inline constexpr const char* kOcrPluginName = "libquirelle-ocr.so";
inline constexpr const char* kOcrRecogniseSymbol = "QuirelleOcrRecognise";
inline constexpr const char* kOcrReleaseSymbol = "QuirelleOcrRelease";

}  // namespace quirelle
