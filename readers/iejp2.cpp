// JPEG 2000 through OpenJPEG. The main header is read first and the image's size checked
// against the data before OpenJPEG decodes (and allocates) anything; the decoded components are
// then turned into the buffer's pixels here, as OpenJPEG's own opj_decompress does it: signed
// samples shifted, sYCC turned into RGB, subsampled components upsampled.
#include "readers/iejp2.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/iepixel.h"
#include "params/iereadlimits.h"
#include "platform/iebytes.h"
#include "platform/ieexception.h"
#include "readers/ielibrary.h"

namespace quirelle {

namespace {

// Wavelet coding of a plain area costs very little data: more pixels a byte than this and the
// header is not believed (beyond the truncated-file allowance).
constexpr int64_t kPixelsPerByte = int64_t{1} << 16;

// Holds function pointers into libopenjp2. Each one stays null until BindFunctions fills it, so
// every caller loads the library first, as ReadJpeg2000 does.
class OpenJpegApi : public RuntimeLibrary {
public:
    OpenJpegApi() : RuntimeLibrary("libopenjp2.so.7", "QUIRELLE_LIBOPENJP2") {}

    decltype(&opj_stream_create) StreamCreate = nullptr;
    decltype(&opj_stream_destroy) StreamDestroy = nullptr;
    decltype(&opj_stream_set_read_function) SetRead = nullptr;
    decltype(&opj_stream_set_skip_function) SetSkip = nullptr;
    decltype(&opj_stream_set_seek_function) SetSeek = nullptr;
    decltype(&opj_stream_set_user_data) SetUserData = nullptr;
    decltype(&opj_stream_set_user_data_length) SetUserDataLength = nullptr;
    decltype(&opj_create_decompress) CreateDecompress = nullptr;
    decltype(&opj_destroy_codec) DestroyCodec = nullptr;
    decltype(&opj_set_default_decoder_parameters) DefaultParameters = nullptr;
    decltype(&opj_setup_decoder) SetupDecoder = nullptr;
    decltype(&opj_set_error_handler) SetErrorHandler = nullptr;
    decltype(&opj_set_warning_handler) SetWarningHandler = nullptr;
    decltype(&opj_read_header) ReadHeader = nullptr;
    decltype(&opj_decode) Decode = nullptr;
    decltype(&opj_end_decompress) EndDecompress = nullptr;
    decltype(&opj_image_destroy) ImageDestroy = nullptr;

private:
    // Returns false at the first symbol that cannot be bound; the && chain skips the rest.
    bool BindFunctions() override {
        return Bind(StreamCreate, "opj_stream_create") && Bind(StreamDestroy, "opj_stream_destroy") &&
               Bind(SetRead, "opj_stream_set_read_function") && Bind(SetSkip, "opj_stream_set_skip_function") &&
               Bind(SetSeek, "opj_stream_set_seek_function") && Bind(SetUserData, "opj_stream_set_user_data") &&
               Bind(SetUserDataLength, "opj_stream_set_user_data_length") &&
               Bind(CreateDecompress, "opj_create_decompress") && Bind(DestroyCodec, "opj_destroy_codec") &&
               Bind(DefaultParameters, "opj_set_default_decoder_parameters") && Bind(SetupDecoder, "opj_setup_decoder") &&
               Bind(SetErrorHandler, "opj_set_error_handler") && Bind(SetWarningHandler, "opj_set_warning_handler") &&
               Bind(ReadHeader, "opj_read_header") && Bind(Decode, "opj_decode") &&
               Bind(EndDecompress, "opj_end_decompress") && Bind(ImageDestroy, "opj_image_destroy");
    }
};

// There is one instance per process, built on the first call. OpenJpegLibrary, the deleters and
// the reader all share it.
OpenJpegApi& Api() {
    static OpenJpegApi api;
    return api;
}

// The bytes OpenJPEG reads, as a stream of its own.
struct MemorySource {
    const uint8_t* data;
    OPJ_UINT64 size;
    // Each callback below clamps position to the range 0 to size.
    OPJ_UINT64 position = 0;
};

// Copies at most the bytes left. Example: size 100, position 90, count 64 gives n = 10. At the end
// it returns (OPJ_SIZE_T)-1, OpenJPEG's end-of-stream value, rather than 0.
OPJ_SIZE_T ReadSource(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* s = static_cast<MemorySource*>(user);
    const OPJ_UINT64 n = std::min<OPJ_UINT64>(count, s->size - s->position);
    if (n == 0) return static_cast<OPJ_SIZE_T>(-1);
    std::memcpy(buffer, s->data + s->position, static_cast<size_t>(n));
    s->position += n;
    return static_cast<OPJ_SIZE_T>(n);
}

// Moves back no further than the start and forward no further than the end, and returns the
// distance actually moved. Example: position 10, count -30 moves back 10 and returns -10.
OPJ_OFF_T SkipSource(OPJ_OFF_T count, void* user) {
    auto* s = static_cast<MemorySource*>(user);
    if (count < 0) {
        const OPJ_UINT64 back = std::min<OPJ_UINT64>(static_cast<OPJ_UINT64>(-count), s->position);
        s->position -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    const OPJ_UINT64 n = std::min<OPJ_UINT64>(static_cast<OPJ_UINT64>(count), s->size - s->position);
    s->position += n;
    return static_cast<OPJ_OFF_T>(n);
}

// A seek to exactly size is accepted; reads from there return end of stream.
OPJ_BOOL SeekSource(OPJ_OFF_T to, void* user) {
    auto* s = static_cast<MemorySource*>(user);
    if (to < 0 || static_cast<OPJ_UINT64>(to) > s->size) return OPJ_FALSE;
    s->position = static_cast<OPJ_UINT64>(to);
    return OPJ_TRUE;
}

// OpenJPEG's first error message, kept for the reason.
void OnError(const char* message, void* user) {
    // user is the std::string handed over in ReadJpeg2000. Only the first message is kept, and its
    // trailing newlines and spaces are trimmed so it fits inside the parentheses of the failure
    // text.
    auto* text = static_cast<std::string*>(user);
    if (text->empty() && message) {
        *text = message;
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    }
}
void OnWarning(const char*, void*) {}

// These deleters let unique_ptr release OpenJPEG objects on every return path. They call through
// Api(), so they are only used after a successful load.
struct CodecDeleter {
    void operator()(opj_codec_t* c) const { Api().DestroyCodec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { Api().StreamDestroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { Api().ImageDestroy(i); }
};

// One component's samples at the image's pixels: offsets of signed samples removed, scaled to
// `to` bits (8 or 16) with rounding.
class ComponentReader {
public:
    // offset_ is half the range for signed components: 8-bit signed gives 128, so -128..127
    // becomes 0..255. max_ is 2^prec - 1, for example 4095 at 12 bits. columns_ maps each image
    // column to a component column: with image.x0 0 and dx 2, column 5 maps to 5/2 = 2 less c.x0.
    // The result is clamped to 0..w-1, and a dx of 0 counts as 1.
    ComponentReader(const opj_image_t& image, const opj_image_comp_t& c, int32_t width)
        : comp_(c), offset_(c.sgnd ? 1 << (c.prec - 1) : 0), max_((c.prec >= 31 ? 0x7FFFFFFF : (1u << c.prec) - 1)) {
        columns_.resize(static_cast<size_t>(width));
        const OPJ_UINT32 dx = std::max<OPJ_UINT32>(c.dx, 1);
        for (int32_t x = 0; x < width; ++x) {
            const int64_t cx = static_cast<int64_t>((image.x0 + static_cast<OPJ_UINT32>(x)) / dx) - c.x0;
            columns_[static_cast<size_t>(x)] = static_cast<int32_t>(std::clamp<int64_t>(cx, 0, std::max<int64_t>(c.w, 1) - 1));
        }
        y0_ = image.y0;
    }
    // The component's row for image row y (raw values, offsets removed).
    const OPJ_INT32* Row(int32_t y) const {
        // Rows map the same way as columns: (y0 + y) / dy less the component's y0, clamped. The
        // result points at that row of the component's w-wide sample array.
        const OPJ_UINT32 dy = std::max<OPJ_UINT32>(comp_.dy, 1);
        const int64_t cy = std::clamp<int64_t>(static_cast<int64_t>((y0_ + static_cast<OPJ_UINT32>(y)) / dy) - comp_.y0, 0,
                                               std::max<int64_t>(comp_.h, 1) - 1);
        return comp_.data + cy * static_cast<int64_t>(comp_.w);
    }
    int32_t Column(int32_t x) const { return columns_[static_cast<size_t>(x)]; }
    // Samples outside the component's range, once the offset is added, are clamped to 0..max_.
    int32_t Raw(const OPJ_INT32* row, int32_t x) const {
        return std::clamp<int32_t>(row[Column(x)] + offset_, 0, static_cast<int32_t>(max_));
    }
    // Rounds to nearest. Example at 12 bits: v = 2048 gives (522240 + 2047) / 4095 = 128.
    // Components that are already 8-bit pass through unchanged.
    uint8_t To8(int32_t v) const {
        return max_ == 255 ? static_cast<uint8_t>(v) : static_cast<uint8_t>((int64_t{v} * 255 + max_ / 2) / max_);
    }
    // Example at 8 bits: v = 1 gives (65535 + 127) / 255 = 257, and v = 255 gives 65535.
    uint16_t To16(int32_t v) const { return static_cast<uint16_t>((int64_t{v} * 65535 + max_ / 2) / max_); }
    int32_t Max() const { return static_cast<int32_t>(max_); }

private:
    // This is a reference into image.comps, so a reader must not outlive the opj_image_t.
    const opj_image_comp_t& comp_;
    int32_t offset_;
    uint32_t max_;
    OPJ_UINT32 y0_ = 0;
    std::vector<int32_t> columns_;
};

// sYCC to RGB as opj_decompress converts it (on the samples' own scale).
void SyccToRgb(int32_t offset, int32_t upb, int32_t y, int32_t cb, int32_t cr, int32_t rgb[3]) {
    cb -= offset;
    cr -= offset;
    rgb[0] = std::clamp(y + static_cast<int32_t>(1.402f * static_cast<float>(cr)), 0, upb);
    rgb[1] = std::clamp(y - static_cast<int32_t>(0.344f * static_cast<float>(cb) + 0.714f * static_cast<float>(cr)), 0, upb);
    rgb[2] = std::clamp(y + static_cast<int32_t>(1.772f * static_cast<float>(cb)), 0, upb);
}

void StorePixels(const opj_image_t& image, TIEBitmap& bitmap, bool nativeFormat, ProgressRecord& progress) {
    const int32_t width = static_cast<int32_t>(image.x1 - image.x0), height = static_cast<int32_t>(image.y1 - image.y0);
    const int32_t n = static_cast<int32_t>(image.numcomps);
    // Precision is limited to 1..31 so that ComponentReader's shifts (1 << (prec - 1) and 1u <<
    // prec) stay in range.
    for (int32_t c = 0; c < n; ++c)
        if (!image.comps[c].data || image.comps[c].prec < 1 || image.comps[c].prec > 31) {
            progress.Fail("OpenJPEG gave no samples for a JPEG 2000 component");
            return;
        }
    OPJ_COLOR_SPACE space = image.color_space;
    // Code streams without a colour box: three components of which the second is subsampled are
    // sYCC, one or two are gray (as opj_decompress takes them).
    if (space != OPJ_CLRSPC_SYCC && space != OPJ_CLRSPC_SRGB && space != OPJ_CLRSPC_CMYK) {
        // When there is no usable colour space, three components are taken as sYCC if the first
        // has equal dx and dy and the second has a dx other than 1, for example chroma at half
        // width.
        if (n == 3 && image.comps[0].dx == image.comps[0].dy && image.comps[1].dx != 1) space = OPJ_CLRSPC_SYCC;
        else if (n <= 2) space = OPJ_CLRSPC_GRAY;
    }
    // Fewer than three components are always read as gray, whatever the colour space says.
    const bool gray = space == OPJ_CLRSPC_GRAY || n < 3;
    const bool cmyk = space == OPJ_CLRSPC_CMYK && n >= 4;
    const int32_t colours = gray ? 1 : cmyk ? 4 : 3;
    int32_t alphaIndex = -1;
    for (int32_t c = 0; c < n; ++c)
        if (image.comps[c].alpha) alphaIndex = c;
    // The last component flagged as alpha wins. Without a flag, the first component after the
    // colours is alpha: two-component gray gets index 1, four-component RGB gets index 3.
    if (alphaIndex < 0 && n > colours) alphaIndex = colours;
    const bool sycc = space == OPJ_CLRSPC_SYCC && n >= 3;
    std::vector<ComponentReader> comps;
    // Readers are built for at most five components, matching rows[]: four inks plus alpha.
    for (int32_t c = 0; c < std::min(n, 5); ++c) comps.emplace_back(image, image.comps[c], width);
    // Depth is judged by the first component only.
    const bool deep = image.comps[0].prec > 8;
    // The 16-bit formats are chosen only with nativeFormat. Otherwise deep samples are scaled to 8
    // bits in ie24RGB.
    PixelFormatCode format = ie24RGB;
    if (nativeFormat && gray) format = deep ? ie16gray : ie8g;
    else if (nativeFormat && !cmyk && deep && alphaIndex < 0) format = ieRGB48;
    if (!bitmap.Allocate(width, height, format)) {
        progress.Fail(FormatText("not enough memory for a %d x %d image", width, height));
        return;
    }
    // An alpha plane is requested only when some component serves as alpha.
    TIEBitmap* alpha = alphaIndex >= 0 ? bitmap.AlphaPlane() : nullptr;
    bool transparent = false;
    std::vector<uint8_t> cmykRow(cmyk ? static_cast<size_t>(width) * 4 : 0);
    const OPJ_INT32* rows[5] = {};
    for (int32_t y = 0; y < height; ++y) {
        // Row pointers are fetched again for each image row, because a subsampled component
        // repeats its rows.
        for (size_t c = 0; c < comps.size(); ++c) rows[c] = comps[c].Row(y);
        uint8_t* out = bitmap.RowAddress(y);
        if (gray) {
            const ComponentReader& g = comps[0];
            if (format == ie16gray) {
                auto* o = reinterpret_cast<uint16_t*>(out);
                for (int32_t x = 0; x < width; ++x) o[x] = g.To16(g.Raw(rows[0], x));
            } else if (format == ie8g) {
                for (int32_t x = 0; x < width; ++x) out[x] = g.To8(g.Raw(rows[0], x));
            } else {
                // Outside the native formats, gray is copied into all three bytes of ie24RGB.
                for (int32_t x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g.To8(g.Raw(rows[0], x));
            }
        } else if (cmyk) {
            // The colour transform takes CMYK with 255 for no ink.
            for (int32_t x = 0; x < width; ++x)
                for (int32_t c = 0; c < 4; ++c)
                    cmykRow[static_cast<size_t>(4 * x + c)] = static_cast<uint8_t>(255 - comps[c].To8(comps[c].Raw(rows[c], x)));
            CmykRowToBgr(cmykRow.data(), out, width);
        } else {
            for (int32_t x = 0; x < width; ++x) {
                int32_t rgb[3] = {comps[0].Raw(rows[0], x), comps[1].Raw(rows[1], x), comps[2].Raw(rows[2], x)};
                if (sycc) {
                    // sYCC is converted on the luma component's scale. For 8 bits, upb is 255 and
                    // the offset is (255 + 1) / 2 = 128.
                    const int32_t upb = comps[0].Max();
                    SyccToRgb((upb + 1) / 2, upb, rgb[0], rgb[1], rgb[2], rgb);
                }
                if (format == ieRGB48) {
                    // ieRGB48 keeps red, green, blue order in 16-bit words.
                    auto* o = reinterpret_cast<uint16_t*>(out) + 3 * x;
                    o[0] = comps[0].To16(rgb[0]), o[1] = comps[1].To16(rgb[1]), o[2] = comps[2].To16(rgb[2]);
                } else {
                    // ie24RGB bytes are stored blue first.
                    out[3 * x] = comps[2].To8(rgb[2]), out[3 * x + 1] = comps[1].To8(rgb[1]), out[3 * x + 2] = comps[0].To8(rgb[0]);
                }
            }
        }
        if (alpha) {
            const ComponentReader& a = comps[static_cast<size_t>(alphaIndex)];
            uint8_t* ar = alpha->RowAddress(y);
            for (int32_t x = 0; x < width; ++x) {
                // Alpha is always scaled to 8 bits, whatever the colour format. Any value below
                // 255 marks the image as transparent.
                ar[x] = a.To8(a.Raw(rows[alphaIndex], x));
                transparent |= ar[x] != 255;
            }
        }
    }
    // IsFullyOpaque is set only after every row has been seen.
    if (alpha) alpha->IsFullyOpaque = !transparent;
}

}  // namespace

// Exposes the same singleton, so callers can load or query the library.
RuntimeLibrary& OpenJpegLibrary() { return Api(); }

// Reads all remaining bytes into memory. It checks the main header's size against them before
// OpenJPEG decodes (and allocates) the samples, then converts the components with StorePixels.
void ReadJpeg2000(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    OpenJpegApi& api = Api();
    if (!api.Load()) {
        progress.Fail(MissingLibraryText("JPEG 2000", api));
        return;
    }
    const std::vector<uint8_t> data = ReadStreamRest(stream);
    // FF 4F is the start-of-codestream marker of a raw J2K stream; any other start is handed to
    // the JP2 decoder. Empty data fails at the header.
    const bool codeStream = data.size() >= 2 && data[0] == 0xFF && data[1] == 0x4F;
    std::unique_ptr<opj_codec_t, CodecDeleter> codec(api.CreateDecompress(codeStream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    // Creates an input stream that reads 64 KB at a time.
    std::unique_ptr<opj_stream_t, StreamDeleter> input(api.StreamCreate(1 << 16, OPJ_TRUE));
    if (!codec || !input) {
        progress.Fail("OpenJPEG could not start");
        return;
    }
    std::string error;
    // OpenJPEG's first error message is collected here, for the failure reasons.
    api.SetErrorHandler(codec.get(), OnError, &error);
    api.SetWarningHandler(codec.get(), OnWarning, nullptr);
    opj_dparameters_t parameters;
    api.DefaultParameters(&parameters);
    if (!api.SetupDecoder(codec.get(), &parameters)) {
        progress.Fail("OpenJPEG could not start");
        return;
    }
    // The stream only points at source, and the null free function means OpenJPEG never releases
    // it. The length tells OpenJPEG the total size.
    MemorySource source{data.data(), data.size()};
    api.SetUserData(input.get(), &source, nullptr);
    api.SetUserDataLength(input.get(), source.size);
    api.SetRead(input.get(), ReadSource);
    api.SetSkip(input.get(), SkipSource);
    api.SetSeek(input.get(), SeekSource);
    opj_image_t* rawImage = nullptr;
    // ReadHeader parses only the main header, so the dimensions are known before any samples are
    // allocated.
    const bool header = api.ReadHeader(input.get(), codec.get(), &rawImage);
    std::unique_ptr<opj_image_t, ImageDeleter> image(rawImage);
    if (!header || !image || image->numcomps == 0 || image->x1 <= image->x0 || image->y1 <= image->y0) {
        progress.Fail(error.empty() ? "the JPEG 2000 header is damaged or cut short"
                                    : "the JPEG 2000 header is damaged (" + error + ")");
        return;
    }
    // The extents are OPJ_UINT32; the differences are held as int64_t.
    const int64_t width = image->x1 - image->x0, height = image->y1 - image->y0;
    OPJ_UINT32 deepest = 0;
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) deepest = std::max(deepest, image->comps[c].prec);
    // The values are clamped to INT32_MAX only for the parameters; the real size check follows.
    params.PixelWidth = params.StoredWidth = static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX));
    params.PixelHeight = params.StoredHeight = static_cast<int32_t>(std::min<int64_t>(height, INT32_MAX));
    params.ChannelBits = static_cast<int32_t>(deepest);
    params.ChannelCount = static_cast<int32_t>(image->numcomps);
    params.SetImageCount(1);
    // RowLengthFits is checked against ieRGB48, the widest format StorePixels uses at 6 bytes a
    // pixel.
    if (!CompressedBodyAllowed(width, height, static_cast<int64_t>(data.size()), kPixelsPerByte) ||
        !RowLengthFits(width, ieRGB48) || image->numcomps > 16384) {
        progress.Fail(FormatText("the JPEG 2000 header announces %lld x %lld pixels, more than the file holds",
                                 static_cast<long long>(width), static_cast<long long>(height)));
        return;
    }
    // With paramsOnly the reader stops here, after the size check and before any decoding.
    if (paramsOnly) return;
    // Decode fills each component's data array, and EndDecompress reads what follows the last
    // tile.
    if (!api.Decode(codec.get(), input.get(), image.get()) || !api.EndDecompress(codec.get(), input.get())) {
        progress.Fail(error.empty() ? "the JPEG 2000 data is damaged or cut short"
                                    : "the JPEG 2000 data is damaged or cut short (" + error + ")");
        return;
    }
    // An ICC profile, when the file has one (OpenJPEG also puts CIELab parameters there).
    if (image->icc_profile_buf && image->icc_profile_len >= 128 &&
        std::memcmp(image->icc_profile_buf + 36, "acsp", 4) == 0)
        params.InputICCProfile()->Raw.assign(image->icc_profile_buf, image->icc_profile_buf + image->icc_profile_len);
    StorePixels(*image, bitmap, params.NativePixelFormat, progress);
    // OpenJPEG decodes a code stream cut short as far as it goes (the picture only gets coarser);
    // the load fails all the same when the end-of-codestream marker is missing.
    size_t end = data.size();
    while (end > 2 && data[end - 1] == 0) --end;
    if (end < 2 || data[end - 2] != 0xFF || data[end - 1] != 0xD9)
        progress.Fail("the JPEG 2000 data is cut short (it has no end-of-codestream marker)");
}

}  // namespace quirelle
