// Fuzzes the PNM reader in both pixel-format modes. Every image it loads completely is written
// back with the PNM writer and must read back to the same pixels. Seeds: the hand-made files in
// fuzz/corpus/pnm (one per form and quirk) and the suites' files listed in fuzz/pnm.seeds.
#include <cstdint>
#include <cstdlib>

#include "readers/iepnm.h"
#include "fuzz/fuzzsupport.h"

namespace {

using namespace quirelle;

struct Loaded : test::ReaderRun {
    explicit Loaded(bool native) : ReaderRun(ReadPnm) { params.NativePixelFormat = native; }
};

bool SamePixel(TIEBitmap& a, TIEBitmap& b, int32_t x, int32_t y) {
    if (a.Format() == ieRGB48 && b.Format() == ieRGB48) return a.GetPixel48(x, y) == b.GetPixel48(x, y);
    return a.PixelAsBgr(x, y) == b.PixelAsBgr(x, y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool native = size > 0 && (data[size - 1] & 1);
    Loaded first(native);
    fuzz::FuzzReader(first, data, size);
    if (first.bitmap.IsEmpty() || first.cancel) return 0;

    TMemoryStream written;
    WritePnm(written, first.bitmap, first.params, first.progress);
    Loaded second(native);
    second.ReadBytes(written.Memory(), static_cast<size_t>(written.Size()));
    if (second.cancel || second.bitmap.Width() != first.bitmap.Width() ||
        second.bitmap.Height() != first.bitmap.Height())
        std::abort();
    for (int32_t y = 0; y < first.bitmap.Height(); ++y)
        for (int32_t x = 0; x < first.bitmap.Width(); ++x)
            if (!SamePixel(first.bitmap, second.bitmap, x, y)) std::abort();
    return 0;
}
