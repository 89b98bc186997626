#include "params/iepagefit.h"

#include <algorithm>
#include <cmath>

namespace quirelle {

void FitImageToPage(int32_t w, int32_t h, int32_t pw, int32_t ph, int32_t& sw, int32_t& sh) {
    if (w == 0 || h == 0) return;
    const double scale = std::min(static_cast<double>(pw) / w, static_cast<double>(ph) / h);
    // The products are formed exactly: the double scale is m x 2^e with an integer m of at most
    // 53 bits, so side x m fits 128 bits and the truncation is that of the true product. This
    // gives the extended-precision results (letter 1700 x 2200 -> 611 x 791) on every compiler.
    auto product = [scale](int32_t side) -> int32_t {
        if (!(scale > 0) || !std::isfinite(scale) || side <= 0) {
            const double p = std::trunc(side * scale);
            return p > 0 && p < 2147483647.0 ? static_cast<int32_t>(p) : 0;
        }
        int exponent = 0;
        const double fraction = std::frexp(scale, &exponent);  // scale = fraction x 2^exponent
        const auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
        exponent -= 53;
        unsigned __int128 value = mantissa * static_cast<unsigned __int128>(side);
        if (exponent < 0) {
            value = -exponent >= 128 ? 0 : value >> -exponent;
        } else {
            if (exponent >= 64) return 2147483647;
            value <<= exponent;
        }
        return value > 2147483647u ? 2147483647 : static_cast<int32_t>(value);
    };
    sw = product(w);
    sh = product(h);
    if (sw == 0) sw = 1;
    if (sh == 0) sh = 1;
}

}  // namespace quirelle
