// WebP through libwebp. The header is read first (WebPGetFeatures) and the size checked against
// the data before anything is allocated; a still image is then decoded straight into the
// buffer's rows where they lie in one block, an animation frame by frame onto the canvas.
#include "readers/iewebp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/iebytes.h"
#include "platform/ieexception.h"
#include "readers/ielibrary.h"

namespace quirelle {

namespace {

// Lossless WebP codes a plain area in a few bits, so a large image may have little data; more
// pixels a byte than this and the header is not believed (beyond the truncated-file allowance).
constexpr int64_t kPixelsPerByte = int64_t{1} << 16;

// libwebpdemux, which loads libwebp with it: one object binds the functions of both.
class WebpApi : public RuntimeLibrary {
public:
    WebpApi() : RuntimeLibrary("libwebpdemux.so.2", "QUIRELLE_LIBWEBP") {}

    // Null until BindFunctions succeeds. The ...Internal entry points are bound because libwebp's
    // public WebPGetFeatures, WebPInitDecoderConfig and animation-decoder calls are inline header
    // wrappers around them, so the callers here pass the ABI version constants themselves.
    decltype(&WebPGetFeaturesInternal) GetFeatures = nullptr;
    decltype(&WebPInitDecoderConfigInternal) InitDecoderConfig = nullptr;
    decltype(&WebPDecode) Decode = nullptr;
    decltype(&WebPFreeDecBuffer) FreeDecBuffer = nullptr;
    decltype(&WebPAnimDecoderOptionsInitInternal) AnimOptionsInit = nullptr;
    decltype(&WebPAnimDecoderNewInternal) AnimNew = nullptr;
    decltype(&WebPAnimDecoderGetInfo) AnimGetInfo = nullptr;
    decltype(&WebPAnimDecoderGetNext) AnimGetNext = nullptr;
    decltype(&WebPAnimDecoderDelete) AnimDelete = nullptr;

private:
    // The && chain stops at the first symbol that cannot be found and returns false, so a library
    // lacking any one of the nine functions fails the bind.
    bool BindFunctions() override {
        return Bind(GetFeatures, "WebPGetFeaturesInternal") && Bind(InitDecoderConfig, "WebPInitDecoderConfigInternal") &&
               Bind(Decode, "WebPDecode") && Bind(FreeDecBuffer, "WebPFreeDecBuffer") &&
               Bind(AnimOptionsInit, "WebPAnimDecoderOptionsInitInternal") && Bind(AnimNew, "WebPAnimDecoderNewInternal") &&
               Bind(AnimGetInfo, "WebPAnimDecoderGetInfo") && Bind(AnimGetNext, "WebPAnimDecoderGetNext") &&
               Bind(AnimDelete, "WebPAnimDecoderDelete");
    }
};

// A function-local static, constructed on the first call (thread-safe since C++11) and shared by
// ReadWebp and WebpLibrary, so loading and binding happen on one object.
WebpApi& Api() {
    static WebpApi api;
    return api;
}

// Status codes not listed, such as VP8_STATUS_SUSPENDED or VP8_STATUS_USER_ABORT, fall to the
// generic message.
const char* StatusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "not enough memory for the WebP image";
        case VP8_STATUS_INVALID_PARAM: return "the WebP decoder refused its parameters";
        case VP8_STATUS_BITSTREAM_ERROR: return "the WebP data is damaged";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "the WebP file uses a feature libwebp does not support";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "the WebP data is cut short";
        default: return "the WebP data cannot be decoded";
    }
}

// Copies BGRA rows (top first) into the buffer's ie24RGB rows and alpha plane.
void StoreBgra(const uint8_t* pixels, int64_t stride, TIEBitmap& bitmap, bool keepAlpha) {
    // The copy's size comes from the bitmap, not from the decoder: pixels must hold at least
    // Height rows of Width four-byte pixels, each row stride bytes apart. Channels stay in B, G, R
    // order, the same order the direct MODE_BGR path writes into ie24RGB rows.
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    TIEBitmap* alpha = keepAlpha ? bitmap.AlphaPlane() : nullptr;
    bool transparent = false;
    for (int32_t y = 0; y < height; ++y) {
        // stride is 64-bit, so y is widened before the multiply and large images do not overflow
        // the offset.
        const uint8_t* in = pixels + y * stride;
        uint8_t* out = bitmap.RowAddress(y);
        uint8_t* a = alpha ? alpha->RowAddress(y) : nullptr;
        for (int32_t x = 0; x < width; ++x, in += 4, out += 3) {
            out[0] = in[0], out[1] = in[1], out[2] = in[2];
            if (a) {
                a[x] = in[3];
                transparent |= in[3] != 255;
            }
        }
    }
    // One alpha byte below 255 anywhere marks the whole plane as not fully opaque.
    if (alpha) alpha->IsFullyOpaque = !transparent;
}

void ReadStill(WebpApi& api, const std::vector<uint8_t>& data, const WebPBitstreamFeatures& features, TIEBitmap& bitmap,
               ProgressRecord& progress) {
    WebPDecoderConfig config;
    if (!api.InitDecoderConfig(&config, WEBP_DECODER_ABI_VERSION)) {
        progress.Fail("the WebP decoder could not start (libwebp's version differs)");
        return;
    }
    const int32_t width = features.width, height = features.height;
    if (!bitmap.Allocate(width, height, ie24RGB)) {
        progress.Fail(FormatText("not enough memory for a %d x %d image", width, height));
        return;
    }
    // Rows that lie in one block of memory (bottom row first) take the decoded pixels directly.
    uint8_t* bottom = bitmap.Location() == ieInMemory ? bitmap.PixelBase() : nullptr;
    // Only when the rows run bottom-up in one block, with the last row at PixelBase, can libwebp
    // write them all with one stride. flip=1 makes it emit the image's bottom row first, so that
    // row lands at PixelBase, where row height-1 lives. Images with alpha always take the BGRA
    // copy path so that the alpha plane can be filled.
    const bool direct = !features.has_alpha && bottom && bitmap.RowAddress(height - 1) == bottom;
    config.output.colorspace = direct ? MODE_BGR : MODE_BGRA;
    if (direct) {
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = bottom;
        config.output.u.RGBA.stride = bitmap.RowLength();
        config.output.u.RGBA.size = static_cast<size_t>(bitmap.RowLength()) * static_cast<size_t>(height);
        config.options.flip = 1;
    }
    const VP8StatusCode status = api.Decode(data.data(), data.size(), &config);
    // Outside the direct path, libwebp allocated the BGRA buffer itself, so its pixels are copied
    // out before FreeDecBuffer releases it. FreeDecBuffer also runs when decoding failed.
    if (status == VP8_STATUS_OK && !direct)
        StoreBgra(config.output.u.RGBA.rgba, config.output.u.RGBA.stride, bitmap, features.has_alpha);
    api.FreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) progress.Fail(StatusText(status));
}

void ReadAnimationFrame(WebpApi& api, const std::vector<uint8_t>& data, TIEBitmap& bitmap, TIOParamsVals& params,
                        bool paramsOnly, ProgressRecord& progress) {
    WebPAnimDecoderOptions options;
    if (!api.AnimOptionsInit(&options, WEBP_DEMUX_ABI_VERSION)) {
        progress.Fail("the WebP animation decoder could not start (libwebp's version differs)");
        return;
    }
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData webp{data.data(), data.size()};
    // The decoder is deleted through AnimDelete on every return. The canvas that AnimGetNext hands
    // out belongs to it, so the decoder must stay alive until StoreBgra has copied the frame.
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(api.AnimNew(&webp, &options, WEBP_DEMUX_ABI_VERSION),
                                                                         api.AnimDelete);
    WebPAnimInfo info{};
    // A frame count of 0 counts as damage, so the frame loop below always runs at least once and
    // leaves canvas set.
    if (!decoder || !api.AnimGetInfo(decoder.get(), &info) || info.frame_count == 0) {
        progress.Fail("the WebP animation is damaged");
        return;
    }
    params.SetImageCount(static_cast<int32_t>(info.frame_count));
    // The canvas size replaces the header's width and height; StoredWidth and StoredHeight keep
    // the values ReadWebp set.
    params.PixelWidth = static_cast<int32_t>(info.canvas_width);
    params.PixelHeight = static_cast<int32_t>(info.canvas_height);
    const int32_t wanted = params.MediaFrameIndex;
    // Checked before paramsOnly, so even a parameters-only read of a frame that does not exist
    // sets the cancel flag.
    if (wanted < 0 || static_cast<uint32_t>(wanted) >= info.frame_count) {
        progress.Fail(FormatText("the WebP animation has %u frames; frame %d does not exist", info.frame_count, wanted + 1));
        return;
    }
    if (paramsOnly) return;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    // Each frame is composed onto the canvas over the ones before it, so every frame up to the
    // wanted one is decoded: for MediaFrameIndex 2 that is three AnimGetNext calls. A cancel
    // returns with nothing allocated and no message.
    for (int32_t frame = 0; frame <= wanted; ++frame) {
        if (!api.AnimGetNext(decoder.get(), &canvas, &timestamp)) {
            progress.Fail(FormatText("frame %d of the WebP animation is damaged", frame + 1));
            return;
        }
        if (progress.Cancelled()) return;
    }
    if (!bitmap.Allocate(params.PixelWidth, params.PixelHeight, ie24RGB)) {
        progress.Fail(FormatText("not enough memory for a %d x %d image", params.PixelWidth, params.PixelHeight));
        return;
    }
    // The animation canvas is packed BGRA with no padding, hence a stride of four bytes a pixel.
    // Alpha is always kept, so every animation frame gets an alpha plane whose IsFullyOpaque
    // reflects its pixels.
    StoreBgra(canvas, int64_t{4} * params.PixelWidth, bitmap, true);
}

}  // namespace

RuntimeLibrary& WebpLibrary() { return Api(); }

// Reads 16 bytes and seeks back to where it started whatever the outcome. The RIFF size in bytes 4
// to 7 is not examined, and a stream shorter than 16 bytes is not taken as WebP.
bool IsWebpStream(TStream& stream) {
    const int64_t start = stream.Position();
    uint8_t b[16];
    const bool got = stream.Read(b, 16) == 16;
    stream.Seek(start, soBeginning);
    return got && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0 &&
           (std::memcmp(b + 12, "VP8 ", 4) == 0 || std::memcmp(b + 12, "VP8L", 4) == 0 || std::memcmp(b + 12, "VP8X", 4) == 0);
}

void ReadWebp(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    WebpApi& api = Api();
    if (!api.Load()) {
        progress.Fail(MissingLibraryText("WebP", api));
        return;
    }
    // libwebp decodes from memory, so the whole rest of the stream is read in, and both the header
    // features and the pixels come from these bytes.
    const std::vector<uint8_t> data = ReadStreamRest(stream);
    WebPBitstreamFeatures features;
    const VP8StatusCode status = api.GetFeatures(data.data(), data.size(), &features, WEBP_DECODER_ABI_VERSION);
    if (status != VP8_STATUS_OK) {
        progress.Fail(status == VP8_STATUS_NOT_ENOUGH_DATA ? "the WebP header is cut short" : "not a WebP file libwebp can read");
        return;
    }
    // The parameters are filled before the size check, so a rejected image still reports the sizes
    // its header claims.
    params.ChannelBits = 8;
    params.ChannelCount = features.has_alpha ? 4 : 3;
    params.PixelWidth = params.StoredWidth = features.width;
    params.PixelHeight = params.StoredHeight = features.height;
    params.SetImageCount(1);
    // At 65536 pixels a byte, a 100-byte file stands for about 6.5 million pixels. A header
    // claiming far more than the data could carry is refused here, before any decoding or
    // allocation.
    if (!CompressedBodyAllowed(features.width, features.height, static_cast<int64_t>(data.size()), kPixelsPerByte)) {
        progress.Fail(FormatText("the WebP header announces %d x %d pixels, more than the file holds", features.width,
                                 features.height));
        return;
    }
    // Animations report their own frame count and canvas size and check MediaFrameIndex
    // themselves.
    if (features.has_animation) {
        ReadAnimationFrame(api, data, bitmap, params, paramsOnly, progress);
        return;
    }
    // A still image has only frame 0, so any higher index fails, also on a parameters-only read.
    if (params.MediaFrameIndex > 0) {
        progress.Fail(FormatText("the WebP file has one image; frame %d does not exist", params.MediaFrameIndex + 1));
        return;
    }
    if (paramsOnly) return;
    ReadStill(api, data, features, bitmap, progress);
}

}  // namespace quirelle
