// Turning a buffer upright: the eight orientations of the Exif and TIFF Orientation field.
#pragma once

#include <cstdint>

namespace quirelle {

class TIEBitmap;

// Orientation codes as the Exif and TIFF Orientation field stores them: where the stored first
// row and first column are seen.
enum class StoredOrientation : int32_t {
    TopLeft = 1,      // as stored
    TopRight = 2,     // mirrored left to right
    BottomRight = 3,  // turned half a turn
    BottomLeft = 4,   // mirrored top to bottom
    LeftTop = 5,      // transposed (mirrored about the top-left to bottom-right diagonal)
    RightTop = 6,     // to be turned a quarter turn clockwise
    RightBottom = 7,  // transversed (mirrored about the other diagonal)
    LeftBottom = 8,   // to be turned a quarter turn counter-clockwise
};

// True for codes 5 to 8, which swap width and height.
bool OrientationSwapsAxes(int32_t orientation);

// Rearranges the pixels (and the alpha plane) so that the image is seen as the orientation code
// says it should be; codes outside 2..8 leave the buffer as it is. Returns false, leaving the
// buffer unchanged, when the new storage cannot be allocated or the pixel format has no fixed
// pixel size.
bool OrientBitmap(TIEBitmap& bitmap, int32_t orientation);

}  // namespace quirelle
