/*
 * Answers the page road's questions about a loaded input: how many pages it holds under a frame
 * policy, which frame to load, and what orientation its Exif or TIFF field gives. TurnUpright
 * turns io's bitmap by that orientation and resets it to 1, so a second call turns nothing.
 */
#include "io/iepages.h"

#include <algorithm>

#include "image/iebitmap.h"
#include "image/ieorient.h"
#include "io/imageio.h"
#include "params/ieformatid.h"
#include "params/ioparams.h"

namespace quirelle {

int32_t InputPageCount(const TIOParamsVals& params, FramePolicy policy) {
    if (policy == FramePolicy::FirstOnly) return 1;
    int32_t count = 1;
    switch (params.FormatId) {
        case iofmtTIFF: count = params.TiffFrameCount; break;
        case iofmtDCX: count = params.DcxImageCount; break;
        case iofmtGIF:
            if (policy == FramePolicy::AllFrames) count = params.GifImageCount;
            break;
        // An animation's frames, a HEIF collection's pictures.
        case iofmtWEBP:
        case iofmtHEIF:
        case iofmtAVIF:
            if (policy == FramePolicy::AllFrames) count = params.MediaFrameCount;
            break;
        default: break;
    }
    // A count field of 0 or less still counts as one page.
    return std::max<int32_t>(count, 1);
}

void SelectInputPage(TIOParamsVals& params, int32_t index) { params.SelectFrame(index); }

int32_t LoadedImageOrientation(const TIOParamsVals& params) {
    int32_t orientation = 1;
    if (params.FormatId == iofmtJPEG && params.Exif.HasExif)
        orientation = params.Exif.Orientation;
    else if (params.FormatId == iofmtTIFF)
        orientation = params.TiffOrientation;
    // Values outside 1..8 count as 1, upright, so nothing is turned.
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

bool TurnUpright(TImageIO& io) {
    TIOParamsVals& params = io.Params();
    const int32_t orientation = LoadedImageOrientation(params);
    if (orientation == 1 || !io.Bitmap()) return true;
    if (!OrientBitmap(*io.Bitmap(), orientation)) return false;
    // When the turn swaps axes, the X and Y resolutions and the pixel width and height are swapped
    // too, so the fields match the turned bitmap.
    if (OrientationSwapsAxes(orientation)) {
        const int32_t x = params.ResolutionX, y = params.ResolutionY;
        params.SetResolutionX(y);
        params.SetResolutionY(x);
        std::swap(params.PixelWidth, params.PixelHeight);
    }
    params.SetOrientation(1);
    return true;
}

}  // namespace quirelle
