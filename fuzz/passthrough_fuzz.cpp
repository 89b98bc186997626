// The passthrough checks on arbitrary bytes: no crash, no read outside the input, and whatever
// they accept is consistent with the input (data within it, a size, a known colour layout).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "io/iepassthrough.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quirelle;
    const std::span<const uint8_t> input(data, size);
    for (int32_t page : {0, 1}) {
        for (const bool rotate : {true, false}) {
            PassthroughRequest request;
            request.Page = page;
            request.AutoRotate = rotate;
            std::string why;
            const auto image = PassthroughImage(input, request, &why);
            if (!image) {
                if (why.empty()) std::abort();  // a refusal always says why
                continue;
            }
            if (image->Width <= 0 || image->Height <= 0 || image->Data.empty()) std::abort();
            if (image->Components != 1 && image->Components != 3 && image->Components != 4) std::abort();
            if (image->DataOffset >= 0) {
                // Data said to lie in one piece of the input must be exactly that piece.
                const auto offset = static_cast<size_t>(image->DataOffset);
                if (offset > size || image->Data.size() > size - offset) std::abort();
                if (std::memcmp(data + offset, image->Data.data(), image->Data.size()) != 0) std::abort();
            }
        }
    }
    return 0;
}
