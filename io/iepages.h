// The pages an input gives a document: every frame of a multi-frame file, each turned upright.
// The command line and the wizard both go through these, so a file becomes the same pages in
// either.
#pragma once

#include <cstdint>

namespace quirelle {

class TImageIO;
class TIOParamsVals;

// How frames of the loaded input become pages.
enum class FramePolicy : uint8_t {
    Pages,      // pages of TIFF and DCX files; the first frame of an animation
    AllFrames,  // pages, and every frame of an animated GIF as well
    FirstOnly,  // the first frame of anything
};

// The number of pages the input just loaded holds under the policy (at least 1). Icon and cursor
// files give one page: their images are alternatives, not pages.
int32_t InputPageCount(const TIOParamsVals& params, FramePolicy policy);

// Selects page `index` for the next load of the same input (0 for the first).
void SelectInputPage(TIOParamsVals& params, int32_t index);

// The orientation code (1..8, 1 = as stored) the loaded image asks to be shown with: the Exif
// orientation of a JPEG file, the Orientation field of a TIFF page.
int32_t LoadedImageOrientation(const TIOParamsVals& params);

// Turns the buffer upright as LoadedImageOrientation says and records orientation 1 (with the
// resolutions swapped when the axes are). False when the memory for it could not be had (the
// buffer is then as loaded).
bool TurnUpright(TImageIO& io);

}  // namespace quirelle
