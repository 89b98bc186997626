// HEIF and AVIF through libheif. The file's boxes are read first, the image's size (as shown,
// after its transformations) checked against the data, and only then is the image decoded.
#include "readers/ieheif.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "params/ieexif.h"
#include "params/ietiffdir.h"
#include "platform/iebytes.h"
#include "platform/ieexception.h"
#include "readers/ielibrary.h"

namespace quirelle {

namespace {

// HEVC and AV1 code a plain area in very little data: more pixels a byte than this and the
// header is not believed (beyond the truncated-file allowance).
constexpr int64_t kPixelsPerByte = int64_t{1} << 16;

// Holds libheif's entry points, which are bound at run time so the program runs without libheif
// until a HEIF or AVIF file is read.
class HeifApi : public RuntimeLibrary {
public:
    // The first argument is the shared-library name to load. Loading happens in Load, not here.
    HeifApi() : RuntimeLibrary("libheif.so.1", "QUIRELLE_LIBHEIF") {}

    // Each pointer stays null until BindFunctions finds its symbol, so none may be called before a
    // successful Load.
    decltype(&heif_context_alloc) ContextAlloc = nullptr;
    decltype(&heif_context_free) ContextFree = nullptr;
    decltype(&heif_context_read_from_memory_without_copy) ReadFromMemory = nullptr;
    decltype(&heif_context_get_number_of_top_level_images) TopLevelCount = nullptr;
    decltype(&heif_context_get_list_of_top_level_image_IDs) TopLevelIds = nullptr;
    decltype(&heif_context_get_primary_image_ID) PrimaryId = nullptr;
    decltype(&heif_context_get_image_handle) GetHandle = nullptr;
    decltype(&heif_image_handle_release) ReleaseHandle = nullptr;
    decltype(&heif_image_handle_get_width) HandleWidth = nullptr;
    decltype(&heif_image_handle_get_height) HandleHeight = nullptr;
    decltype(&heif_image_handle_has_alpha_channel) HasAlpha = nullptr;
    decltype(&heif_image_handle_get_luma_bits_per_pixel) LumaBits = nullptr;
    decltype(&heif_image_handle_get_raw_color_profile_size) ProfileSize = nullptr;
    decltype(&heif_image_handle_get_raw_color_profile) Profile = nullptr;
    decltype(&heif_decode_image) DecodeImage = nullptr;
    decltype(&heif_image_get_plane_readonly) PlaneReadonly = nullptr;
    decltype(&heif_image_release) ReleaseImage = nullptr;
    decltype(&heif_context_set_maximum_image_size_limit) SetSizeLimit = nullptr;
    decltype(&heif_image_handle_get_list_of_metadata_block_IDs) MetadataIds = nullptr;
    decltype(&heif_image_handle_get_metadata_size) MetadataSize = nullptr;
    decltype(&heif_image_handle_get_metadata) Metadata = nullptr;

private:
    // The && chain stops at the first missing symbol and returns false. A libheif without any one
    // of these functions is treated as not loaded.
    bool BindFunctions() override {
        const bool bound =
            Bind(ContextAlloc, "heif_context_alloc") && Bind(ContextFree, "heif_context_free") &&
            Bind(ReadFromMemory, "heif_context_read_from_memory_without_copy") &&
            Bind(TopLevelCount, "heif_context_get_number_of_top_level_images") &&
            Bind(TopLevelIds, "heif_context_get_list_of_top_level_image_IDs") &&
            Bind(PrimaryId, "heif_context_get_primary_image_ID") && Bind(GetHandle, "heif_context_get_image_handle") &&
            Bind(ReleaseHandle, "heif_image_handle_release") && Bind(HandleWidth, "heif_image_handle_get_width") &&
            Bind(HandleHeight, "heif_image_handle_get_height") && Bind(HasAlpha, "heif_image_handle_has_alpha_channel") &&
            Bind(LumaBits, "heif_image_handle_get_luma_bits_per_pixel") &&
            Bind(ProfileSize, "heif_image_handle_get_raw_color_profile_size") &&
            Bind(Profile, "heif_image_handle_get_raw_color_profile") && Bind(DecodeImage, "heif_decode_image") &&
            Bind(PlaneReadonly, "heif_image_get_plane_readonly") && Bind(ReleaseImage, "heif_image_release") &&
            Bind(SetSizeLimit, "heif_context_set_maximum_image_size_limit") &&
            Bind(MetadataIds, "heif_image_handle_get_list_of_metadata_block_IDs") &&
            Bind(MetadataSize, "heif_image_handle_get_metadata_size") && Bind(Metadata, "heif_image_handle_get_metadata");
        // Newer versions want heif_init before use (it registers the codec plugins); older ones
        // have no such function and need none.
        if (bound)
            if (auto init = reinterpret_cast<decltype(&heif_init)>(OptionalSymbol("heif_init"))) init(nullptr);
        // heif_init is optional and called only after every required symbol is bound.
        return bound;
    }
};

// One instance shared by all callers, created on first call (function-local statics are
// initialised once).
HeifApi& Api() {
    static HeifApi api;
    return api;
}

// The brands of the "ftyp" box at the stream's position (major brand first); empty when none.
std::vector<std::string> Brands(TStream& stream) {
    // The stream's position is restored after the peek, so the format tests leave the stream where
    // they found it.
    const int64_t start = stream.Position();
    uint8_t box[64];
    const int64_t got = stream.Read(box, sizeof box);
    stream.Seek(start, soBeginning);
    std::vector<std::string> brands;
    if (got < 16 || std::memcmp(box + 4, "ftyp", 4) != 0) return brands;
    // The box size is clipped to the bytes read. For example, a 28-byte box gives the major brand
    // at 8, skips the minor version at 12, and reads compatible brands at 16, 20 and 24.
    const int64_t size = std::min<int64_t>(LoadBe32(box), got);
    if (size < 16) return brands;
    brands.emplace_back(reinterpret_cast<const char*>(box + 8), 4);
    // A box longer than 64 bytes yields only the brands within the first 64.
    for (int64_t at = 16; at + 4 <= size; at += 4) brands.emplace_back(reinterpret_cast<const char*>(box + at), 4);
    return brands;
}

// Exact four-character match, so "crx " needs its trailing space.
bool HasBrand(const std::vector<std::string>& brands, std::initializer_list<const char*> wanted) {
    for (const std::string& b : brands)
        for (const char* w : wanted)
            if (b == w) return true;
    return false;
}

struct ContextDeleter {
    // unique_ptr calls these only for non-null pointers, so a failed allocation or lookup is never
    // released.
    void operator()(heif_context* c) const { Api().ContextFree(c); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { Api().ReleaseHandle(h); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { Api().ReleaseImage(i); }
};

std::string ErrorText(const char* what, const heif_error& error) {
    std::string text = what;
    // libheif's message is appended only when it is non-empty.
    if (error.message && *error.message) text += std::string(" (") + error.message + ")";
    return text;
}

// The image's Exif block (a 4-byte offset to its TIFF header, then the TIFF structure) into the
// parameter set. Its orientation is left at 1: libheif turns the pixels as the file says.
void ReadExif(HeifApi& api, const heif_image_handle* handle, TIOParamsVals& params) {
    heif_item_id id = 0;
    // Only the first Exif block is read.
    if (api.MetadataIds(handle, "Exif", &id, 1) < 1) return;
    const size_t size = api.MetadataSize(handle, id);
    // At least 12 bytes are needed for the 4-byte offset plus an 8-byte TIFF header. Blocks over
    // 16 MiB are ignored.
    if (size < 4 + 8 || size > (size_t{1} << 24)) return;
    std::vector<uint8_t> block(size);
    if (api.Metadata(handle, id, block.data()).code != heif_error_Ok) return;
    // The offset counts from the end of its own 4 bytes. For example, an offset of 6 puts the TIFF
    // header at byte 10. uint64_t keeps 4 + offset from overflowing.
    const uint64_t skip = 4 + uint64_t{LoadBe32(block.data())};
    if (skip + 8 > size) return;
    MemoryReadStream tiff(block.data() + skip, static_cast<int64_t>(size - skip));
    TiffHeader header;
    TiffIfd ifd;
    // Offsets are read from the TIFF header's start, which is byte 0 of the sub-stream.
    if (!ReadTiffHeader(tiff, 0, header) || !ifd.Read(tiff, 0, header.FirstIfdOffset, header.LittleEndian)) return;
    params.Exif.HasExif = true;
    ReadExifFields(tiff, ifd, params.Exif);
    // Set after ReadExifFields, because that call would store the file's orientation.
    params.Exif.Orientation = 1;
}

}  // namespace

RuntimeLibrary& HeifLibrary() { return Api(); }

bool IsHeifStream(TStream& stream) {
    const std::vector<std::string> brands = Brands(stream);
    // Files that also name an AVIF brand or "crx " are left to other readers.
    return HasBrand(brands, {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) &&
           !HasBrand(brands, {"avif", "avis", "crx "});
}

bool IsAvifStream(TStream& stream) {
    const std::vector<std::string> brands = Brands(stream);
    return HasBrand(brands, {"avif", "avis"}) && !HasBrand(brands, {"crx "});
}

void ReadHeif(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, ProgressRecord& progress) {
    HeifApi& api = Api();
    if (!api.Load()) {
        progress.Fail(MissingLibraryText("HEIF and AVIF", api));
        return;
    }
    // The context reads this buffer without copying it. data is declared before context, so it is
    // destroyed after the context that points into it.
    const std::vector<uint8_t> data = ReadStreamRest(stream);
    std::unique_ptr<heif_context, ContextDeleter> context(api.ContextAlloc());
    if (!context) {
        progress.Fail("libheif could not start");
        return;
    }
    // Our own bound comes below; libheif's keeps absurd sizes out of its own parsing.
    api.SetSizeLimit(context.get(), 1 << 16);
    heif_error error = api.ReadFromMemory(context.get(), data.data(), data.size(), nullptr);
    if (error.code != heif_error_Ok) {
        progress.Fail(ErrorText("the HEIF file is damaged or cut short", error));
        return;
    }
    // Image 0 is the primary one; the other top-level images follow in the file's order.
    const int count = api.TopLevelCount(context.get());
    heif_item_id primary = 0;
    // A file with no top-level image or no primary one fails before any index is checked.
    if (count < 1 || api.PrimaryId(context.get(), &primary).code != heif_error_Ok) {
        progress.Fail("the HEIF file has no image");
        return;
    }
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    // The list is trimmed to the number libheif actually returned; a negative result gives an
    // empty list.
    ids.resize(static_cast<size_t>(std::max(0, api.TopLevelIds(context.get(), ids.data(), count))));
    // The primary image goes first so index 0 always picks it; the others keep libheif's order,
    // with the primary not repeated.
    std::vector<heif_item_id> order{primary};
    for (heif_item_id id : ids)
        if (id != primary) order.push_back(id);
    params.SetImageCount(static_cast<int32_t>(order.size()));
    const int32_t wanted = params.MediaFrameIndex;
    // The reason counts images from 1, so wanted + 1 is shown.
    if (wanted < 0 || static_cast<size_t>(wanted) >= order.size()) {
        progress.Fail(FormatText("the HEIF file has %d image%s; image %d does not exist", static_cast<int>(order.size()),
                                 order.size() == 1 ? "" : "s", wanted + 1));
        return;
    }
    heif_image_handle* rawHandle = nullptr;
    error = api.GetHandle(context.get(), order[static_cast<size_t>(wanted)], &rawHandle);
    // Wrapped before the error test, so a handle is released on every return path.
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
    if (error.code != heif_error_Ok || !handle) {
        progress.Fail(ErrorText("the HEIF image cannot be found in the file", error));
        return;
    }
    const int32_t width = api.HandleWidth(handle.get()), height = api.HandleHeight(handle.get());
    const bool alpha = api.HasAlpha(handle.get()) != 0;
    const int bits = api.LumaBits(handle.get());
    params.PixelWidth = params.StoredWidth = width;
    params.PixelHeight = params.StoredHeight = height;
    // A luma depth that libheif cannot report (0 or less) is given as 8.
    params.ChannelBits = bits > 0 ? bits : 8;
    params.ChannelCount = alpha ? 4 : 3;
    ReadExif(api, handle.get(), params);
    // Profiles are read only when they are non-empty and under 16 MiB. A failed read leaves the
    // profile untouched.
    if (const size_t profileSize = api.ProfileSize(handle.get()); profileSize > 0 && profileSize < (size_t{1} << 24)) {
        std::vector<uint8_t> profile(profileSize);
        if (api.Profile(handle.get(), profile.data()).code == heif_error_Ok) params.InputICCProfile()->Raw = std::move(profile);
    }
    // Checked before paramsOnly returns, so header-only reads also reject sizes the data cannot
    // hold. For example, with kPixelsPerByte of 65536, a 1000-byte file may claim up to 65,536,000
    // pixels before the truncated-file allowance.
    if (!CompressedBodyAllowed(width, height, static_cast<int64_t>(data.size()), kPixelsPerByte)) {
        progress.Fail(FormatText("the HEIF header announces %d x %d pixels, more than the file holds", width, height));
        return;
    }
    if (paramsOnly) return;
    // Decoded as 8-bit RGB (deeper samples are scaled by libheif), turned as the file says.
    heif_image* rawImage = nullptr;
    // RGBA is requested only when the handle has alpha, so step and the alpha plane below match
    // the decoded layout.
    error = api.DecodeImage(handle.get(), &rawImage, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    std::unique_ptr<heif_image, ImageDeleter> image(rawImage);
    if (error.code != heif_error_Ok || !image) {
        progress.Fail(ErrorText("the HEIF image data is damaged or cut short", error));
        return;
    }
    int stride = 0;
    const uint8_t* pixels = api.PlaneReadonly(image.get(), heif_channel_interleaved, &stride);
    // Each row must hold at least width * step bytes. Rows may be longer, which is why stride is
    // used between rows.
    if (!pixels || stride < width * (alpha ? 4 : 3)) {
        progress.Fail("libheif gave no pixels for the HEIF image");
        return;
    }
    if (!bitmap.Allocate(width, height, ie24RGB)) {
        progress.Fail(FormatText("not enough memory for a %d x %d image", width, height));
        return;
    }
    // The buffer's alpha plane is used only for images with alpha; others get none.
    TIEBitmap* alphaPlane = alpha ? bitmap.AlphaPlane() : nullptr;
    bool transparent = false;
    const int step = alpha ? 4 : 3;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
        uint8_t* out = bitmap.RowAddress(y);
        uint8_t* a = alphaPlane ? alphaPlane->RowAddress(y) : nullptr;
        for (int32_t x = 0; x < width; ++x, in += step, out += 3) {
            // Bytes are stored in the buffer reversed: blue, green, red.
            out[0] = in[2], out[1] = in[1], out[2] = in[0];
            if (a) {
                a[x] = in[3];
                // One value below 255 anywhere marks the image as not fully opaque.
                transparent |= in[3] != 255;
            }
        }
    }
    if (alphaPlane) alphaPlane->IsFullyOpaque = !transparent;
}

}  // namespace quirelle
