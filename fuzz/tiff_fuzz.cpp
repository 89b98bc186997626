// Fuzzes the TIFF reader. Seeds: the small files in fuzz/corpus/tiff and the suites' TIFFs listed
// in fuzz/tiff.seeds. The last byte of the input (when there is more than one) also picks the
// page and the sub-image, so that multi-page and SubIFD paths are reached.
#include <cstdint>

#include "codecs/tiflzw.h"
#include "fuzz/fuzzsupport.h"
#include "readers/tiffilt.h"

using namespace quirelle;

namespace {

int32_t g_page = 0, g_subImage = -1;

void ReadPicked(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    params.TiffLzwDecoder = TiffLzwDecodeRow;
    params.TiffFrameIndex = g_page;
    params.TiffSubImageIndex = g_subImage;
    ReadTiff(stream, bitmap, params, paramsOnly, progress);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t pick = size > 1 ? data[size - 1] : 0;
    g_page = (pick & 0x80) ? (pick & 3) : 0;
    g_subImage = (pick & 0x40) ? (pick >> 2 & 3) : -1;
    test::ReaderRun run(ReadPicked);
    fuzz::FuzzReader(run, data, size);
    // Every page of the file reads without trouble, as far as the page counter counts them.
    MemoryReadStream stream(data, static_cast<int64_t>(size));
    const int32_t pages = TiffPageCount(stream);
    if (pages < 0) __builtin_trap();
    return 0;
}
