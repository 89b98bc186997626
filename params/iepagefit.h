// The page-fit rule both document writers use: an image is scaled to fit the paper, keeping its
// aspect ratio, and placed at the page's top-left corner.
#pragma once

#include <cstdint>

namespace quirelle {

// Scales an image of w x h pixels to fit a page of pw x ph points keeping its aspect ratio:
// scale = min(pw / w, ph / h) as a double, outputs = integer parts of the exact products (0
// becomes 1). When w or h is 0 the outputs keep their values.
void FitImageToPage(int32_t w, int32_t h, int32_t pw, int32_t ph, int32_t& sw, int32_t& sh);

// Quarter turns (clockwise; any integer, negative ones counter-clockwise) as 0 to 3.
constexpr int32_t QuarterTurnsOf(int32_t turns) { return ((turns % 4) + 4) % 4; }

}  // namespace quirelle
