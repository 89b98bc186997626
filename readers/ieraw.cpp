// Camera RAW through LibRaw's C interface (its thread-safe build, since pages are read on several
// workers at once). The file is identified first, the image's size checked against the data, then
// the raw data is unpacked, developed and handed over as 8-bit sRGB.
#include "readers/ieraw.h"

#include <libraw/libraw.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/iebytes.h"
#include "platform/ieexception.h"
#include "readers/ielibrary.h"

namespace quirelle {

namespace {

// Raw data is at best a few bits a pixel (lossy DNG); more pixels a byte than this and the header
// is not believed (beyond the truncated-file allowance).
constexpr int64_t kPixelsPerByte = 16;

class LibRawApi : public RuntimeLibrary {
public:
    LibRawApi() : RuntimeLibrary("libraw_r.so.20", "QUIRELLE_LIBRAW") {}

    decltype(&libraw_init) Init = nullptr;
    decltype(&libraw_open_buffer) OpenBuffer = nullptr;
    decltype(&libraw_unpack) Unpack = nullptr;
    decltype(&libraw_dcraw_process) Process = nullptr;
    decltype(&libraw_dcraw_make_mem_image) MakeMemImage = nullptr;
    decltype(&libraw_dcraw_clear_mem) ClearMem = nullptr;
    decltype(&libraw_close) Close = nullptr;
    decltype(&libraw_strerror) StrError = nullptr;
    decltype(&libraw_set_progress_handler) SetProgressHandler = nullptr;
    decltype(&libraw_set_dataerror_handler) SetDataErrorHandler = nullptr;

private:
    bool BindFunctions() override {
        return Bind(Init, "libraw_init") && Bind(OpenBuffer, "libraw_open_buffer") && Bind(Unpack, "libraw_unpack") &&
               Bind(Process, "libraw_dcraw_process") && Bind(MakeMemImage, "libraw_dcraw_make_mem_image") &&
               Bind(ClearMem, "libraw_dcraw_clear_mem") && Bind(Close, "libraw_close") &&
               Bind(StrError, "libraw_strerror") && Bind(SetProgressHandler, "libraw_set_progress_handler") &&
               Bind(SetDataErrorHandler, "libraw_set_dataerror_handler");
    }
};

LibRawApi& Api() {
    static LibRawApi api;
    return api;
}

struct RawDeleter {
    void operator()(libraw_data_t* r) const { Api().Close(r); }
};
struct ProcessedDeleter {
    void operator()(libraw_processed_image_t* i) const { Api().ClearMem(i); }
};

std::string Why(int code) {
    const char* text = Api().StrError(code);
    return text && *text ? text : "error " + std::to_string(code);
}

// LibRaw asks between its steps whether to go on; a cancelled load stops it.
int OnProgress(void* data, enum LibRaw_progress, int, int) {
    return static_cast<const ProgressRecord*>(data)->Cancelled() ? 1 : 0;
}

// LibRaw reads on past damaged or missing data (it fills in what is not there) and says so here.
void OnDataError(void* data, const char*, const int offset) {
    auto* where = static_cast<int64_t*>(data);
    if (*where < 0) *where = offset;
}

void FillExif(const libraw_data_t& raw, TIOParamsVals& params) {
    ExifFields& exif = params.Exif;
    exif.HasExif = true;
    exif.Orientation = 1;  // the pixels come turned already
    exif.Make = raw.idata.make;
    exif.Model = raw.idata.model;
    if (raw.other.timestamp > 0) {
        const std::time_t t = raw.other.timestamp;
        std::tm tm{};
        if (localtime_r(&t, &tm)) {
            char text[32];
            std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm);
            exif.DateTime = exif.DateTimeOriginal = text;
        }
    }
    if (raw.other.iso_speed > 0) exif.ISOSpeedRatings = static_cast<int32_t>(std::lround(raw.other.iso_speed));
    if (raw.other.shutter > 0) exif.ExposureTime = raw.other.shutter;
    if (raw.other.aperture > 0) exif.FNumber = raw.other.aperture;
    if (raw.other.focal_len > 0) exif.FocalLength = raw.other.focal_len;
}

}  // namespace

RuntimeLibrary& LibRawLibrary() { return Api(); }

void ReadCameraRaw(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    LibRawApi& api = Api();
    if (!api.Load()) {
        progress.Fail(MissingLibraryText("Camera raw", api));
        return;
    }
    std::vector<uint8_t> data = ReadStreamRest(stream);
    std::unique_ptr<libraw_data_t, RawDeleter> raw(api.Init(0));
    if (!raw) {
        progress.Fail("LibRaw could not start");
        return;
    }
    int code = api.OpenBuffer(raw.get(), data.data(), data.size());
    if (code != LIBRAW_SUCCESS) {
        progress.Fail("not a camera raw file LibRaw can read (" + Why(code) + ")");
        return;
    }
    // The developed image's size: turned a quarter when the camera was held upright.
    const libraw_image_sizes_t& sizes = raw->sizes;
    const bool turned = (sizes.flip & 4) != 0;
    const int32_t width = turned ? sizes.height : sizes.width, height = turned ? sizes.width : sizes.height;
    params.PixelWidth = params.StoredWidth = width;
    params.PixelHeight = params.StoredHeight = height;
    params.ChannelBits = 8;
    params.ChannelCount = 3;
    params.SetImageCount(1);
    FillExif(*raw, params);
    if (!CompressedBodyAllowed(std::max<int64_t>(sizes.raw_width, sizes.width), std::max<int64_t>(sizes.raw_height, sizes.height),
                               static_cast<int64_t>(data.size()), kPixelsPerByte)) {
        progress.Fail(FormatText("the camera raw header announces %d x %d pixels, more than the file holds", width, height));
        return;
    }
    if (paramsOnly) return;
    // LibRaw's development, with the white balance the camera measured.
    raw->params.use_camera_wb = 1;
    raw->params.output_color = 1;  // sRGB
    raw->params.output_bps = 8;
    api.SetProgressHandler(raw.get(), OnProgress, &progress);
    int64_t damagedAt = -1;
    api.SetDataErrorHandler(raw.get(), OnDataError, &damagedAt);
    code = api.Unpack(raw.get());
    if (code == LIBRAW_SUCCESS) code = api.Process(raw.get());
    if (code != LIBRAW_SUCCESS) {
        if (!progress.Cancelled()) progress.Fail("the camera raw data is damaged or cut short (" + Why(code) + ")");
        return;
    }
    // What LibRaw made of damaged data is kept, but the load has failed.
    if (damagedAt >= 0)
        progress.Fail(FormatText("the camera raw data is damaged or cut short (at byte %lld)", static_cast<long long>(damagedAt)));
    int error = 0;
    std::unique_ptr<libraw_processed_image_t, ProcessedDeleter> image(api.MakeMemImage(raw.get(), &error));
    if (!image || image->type != LIBRAW_IMAGE_BITMAP || image->bits != 8 || (image->colors != 3 && image->colors != 1)) {
        progress.Fail("LibRaw gave no 8-bit image (" + Why(error) + ")");
        return;
    }
    const int32_t w = image->width, h = image->height, colours = image->colors;
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(colours) > image->data_size) {
        progress.Fail("LibRaw gave too few pixels");
        return;
    }
    params.PixelWidth = w;
    params.PixelHeight = h;
    if (!bitmap.Allocate(w, h, ie24RGB)) {
        progress.Fail(FormatText("not enough memory for a %d x %d image", w, h));
        return;
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* in = image->data + static_cast<size_t>(y) * static_cast<size_t>(w) * static_cast<size_t>(colours);
        uint8_t* out = bitmap.RowAddress(y);
        if (colours == 3) {
            for (int32_t x = 0; x < w; ++x, in += 3, out += 3) out[0] = in[2], out[1] = in[1], out[2] = in[0];
        } else {
            for (int32_t x = 0; x < w; ++x, ++in, out += 3) out[0] = out[1] = out[2] = in[0];
        }
    }
}

}  // namespace quirelle
