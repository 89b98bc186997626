// Which inputs a document can carry as they are. A page passes through only when showing its
// compressed data gives exactly the pixels that decoding the input would: the data is complete
// and well formed, its colour space is one the document can name, and nothing (an orientation to
// apply, transparency, more than 8 bits per sample) asks for the pixels to be changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "params/iecompressedimage.h"

namespace quirelle {

struct PassthroughRequest {
    int32_t Page = 0;         // the page of a multi-page input (TIFF)
    bool AutoRotate = true;   // pages are turned upright: an orientation other than 1 decodes
    bool ForPdf = true;       // PostScript Level 2 carries JPEG and CCITT data, not PNG data
};

// The input's page as compressed data the document takes unchanged, or nothing (with why not, in
// a few words, when asked) when the page must be decoded.
std::optional<CompressedImage> PassthroughImage(std::span<const uint8_t> input, const PassthroughRequest& request,
                                                std::string* whyNot = nullptr);

// Whether data starting with these bytes (at least 4) is of a kind that may pass through: JPEG,
// PNG or TIFF. A cheap look before the whole input is read.
bool MayPassThrough(std::span<const uint8_t> head);

// The pieces, for the tests.
std::optional<CompressedImage> JpegPassthrough(std::span<const uint8_t> input, bool autoRotate, std::string& whyNot);
std::optional<CompressedImage> PngPassthrough(std::span<const uint8_t> input, std::string& whyNot);
std::optional<CompressedImage> TiffCcittPassthrough(std::span<const uint8_t> input, int32_t page, bool autoRotate,
                                                    std::string& whyNot);

}  // namespace quirelle
