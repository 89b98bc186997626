// TIFF reader: baseline and extended TIFF 6.0 in both byte orders, strips and tiles, chunky and
// planar samples, compression none, CCITT Modified Huffman / Group 3 / Group 4, LZW (with the
// horizontal predictor; also the old bit-reversed LZW of early writers), JPEG (compression 7,
// with JPEGTables), Deflate and PackBits; bilevel, grey, palette, RGB, CMYK (through the colour
// transform), CIE L*a*b* and YCbCr pixels of 1 to 16 bits, with alpha; every page of a multi-page
// file and the sub-images of a page.
#pragma once

#include <cstdint>

#include "image/ieutils.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"
#include "platform/iestreams.h"

namespace quirelle {

// Reads page TiffFrameIndex (or, when TiffSubImageIndex is 0 or more and the page has SubIFDs,
// that sub-image of it) of the TIFF structure that starts at the stream's position. Fills the
// parameter set: sizes, ChannelBits/Count, resolution, TiffFrameCount (the pages of the main IFD
// chain, as every multi-image format's count), TiffOrientation (not applied to the pixels),
// TiffCoding, TiffPhotometric, TiffPlanarConfig, TiffFillOrder, TiffLittleEndian, the page texts,
// TiffPageNumber/Total, TiffPositionX/Y, the colour map and the ICC profile. The buffer gets ie1g
// for bilevel pages and ie24RGB otherwise; with NativePixelFormat, also ie8p, ie8g, ie16gray,
// ieCMYK and ieRGB48. Alpha samples go into the alpha plane. Bad or truncated data sets the cancel
// flag with a reason and keeps what was decoded; the rest of the image is white.
void ReadTiff(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress);

// The number of pages (IFDs of the main chain) of the TIFF structure at the stream's position; 0
// when it is no TIFF. The stream position is kept.
int32_t TiffPageCount(TStream& stream);

}  // namespace quirelle
