/*
 * Implements the marker list and the parameter set's bookkeeping: program-wide hook and resolution
 * defaults, the reset and deep copy of a parameter set, metadata clearing, and setters that keep
 * several per-format fields in step. Resolution always goes through SetResolutionX/Y, which mirror
 * the value into the Exif block and, when an owner with an attached view exists, wrap the view's
 * DPI change in BeginUpdate/EndUpdate. ResetParams and AssignParams both overwrite the plain
 * TIOParamsData base in one assignment and then rebuild what that cannot carry: the owned
 * thumbnail, the three lazily created ICC profiles and the resolution side effects.
 */
#include "params/ioparams.h"

#include <algorithm>
#include <cstring>

#include "image/iebitmap.h"
#include "platform/vclbitmap.h"

namespace quirelle {

TiffLzwDecodeHook DefTiffLzwDecoder = nullptr;
TiffLzwEncodeHook DefTiffLzwEncoder = nullptr;
GifLzwDecodeHook DefGifLzwDecoder = nullptr;
GifLzwEncodeHook DefGifLzwEncoder = nullptr;
int32_t DefaultDpi = 300;

// ---------------------------------------------------------------------------------------------
// TIEMarkerList

namespace {
// A JPEG segment length is at most 65535 and counts its own two length bytes, which leaves 65533
// for the payload.
constexpr size_t kMaxMarkerPayload = 65533;
}

void TIEMarkerList::Add(uint8_t code, const uint8_t* data, size_t length) { Insert(Count(), code, data, length); }

void TIEMarkerList::Insert(int32_t index, uint8_t code, const uint8_t* data, size_t length) {
    JpegMarker marker;
    marker.Code = code;
    length = std::min(length, kMaxMarkerPayload);
    if (data && length) marker.Data.assign(data, data + length);
    // An out-of-range index is pulled into range rather than rejected: -3 inserts at the front,
    // and Count()+5 appends.
    index = std::clamp(index, 0, Count());
    items_.insert(items_.begin() + index, std::move(marker));
}

void TIEMarkerList::Delete(int32_t index) {
    // Out-of-range indices are ignored without any signal.
    if (index >= 0 && index < Count()) items_.erase(items_.begin() + index);
}

int32_t TIEMarkerList::IndexOf(uint8_t code) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (items_[static_cast<size_t>(i)].Code == code) return i;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// TIOParamsVals

TIOParamsVals::TIOParamsVals(ParamsOwner* owner) : OwnerIo(owner) { ResetParams(); }

TIOParamsVals::~TIOParamsVals() = default;

// The base assignment below wipes every plain field, so the pixel size and resolution are saved
// first and put back; a picture attached to the owner then overrides the size. At construction the
// saved values are still the base defaults of 0.
void TIOParamsVals::ResetParams() {
    ClearColorMap();
    const int32_t width = PixelWidth, height = PixelHeight;
    const int32_t resolutionX = ResolutionX, resolutionY = ResolutionY;
    static_cast<TIOParamsData&>(*this) = TIOParamsData{};
    PixelWidth = width;
    PixelHeight = height;
    ResolutionX = resolutionX;
    ResolutionY = resolutionY;
    if (OwnerIo) {
        if (TBitmap* picture = OwnerIo->AttachedPicture()) {
            PixelWidth = picture->Width();
            PixelHeight = picture->Height();
        }
    }
    // The hooks are taken from the program-wide defaults in force at reset time, so defaults
    // installed later reach only sets that are reset afterwards.
    TiffLzwDecoder = DefTiffLzwDecoder;
    TiffLzwEncoder = DefTiffLzwEncoder;
    GifLzwDecoder = DefGifLzwDecoder;
    GifLzwEncoder = DefGifLzwEncoder;
    TgaDate = std::time(nullptr);
    ExifThumbnail.reset();
    inputICC_.reset();
    outputICC_.reset();
    defaultICC_.reset();
    // Without an owner the restored resolution stays; with one it becomes DefaultDpi (e.g. 300),
    // and the Exif fields and any attached view are updated too.
    if (OwnerIo) {
        SetResolutionX(DefaultDpi);
        SetResolutionY(DefaultDpi);
    }
}

void TIOParamsVals::AssignParams(const TIOParamsVals& other) {
    if (&other == this) return;
    // OwnerIo is not part of the base, so this object stays tied to its own owner and view.
    static_cast<TIOParamsData&>(*this) = static_cast<const TIOParamsData&>(other);
    // Copies at most ColorMapCount*3 bytes, and never more than the source holds: a count of 4
    // with a 9-byte map copies 9 bytes, and a negative count copies none.
    ColorMap.assign(
        other.ColorMap.begin(),
        other.ColorMap.begin() +
            std::min<size_t>(other.ColorMap.size(), static_cast<size_t>(std::max(0, other.ColorMapCount)) * 3));
    auto copyProfile = [](const std::unique_ptr<IccProfile>& from, std::unique_ptr<IccProfile>& to) {
        if (from)
            to = std::make_unique<IccProfile>(*from);
        else
            to.reset();
    };
    copyProfile(other.inputICC_, inputICC_);
    copyProfile(other.outputICC_, outputICC_);
    copyProfile(other.defaultICC_, defaultICC_);
    if (other.ExifThumbnail) {
        ExifThumbnail = std::make_unique<TIEBitmap>();
        ExifThumbnail->CopyFrom(*other.ExifThumbnail);
    } else {
        ExifThumbnail.reset();
    }
    // The setters overwrite the Exif resolution with the integer value, so the source's exact Exif
    // doubles are restored after them; swapping the order would lose fractions such as 299.7.
    SetResolutionX(other.ResolutionX);
    SetResolutionY(other.ResolutionY);
    Exif.ExifResolutionX = other.Exif.ExifResolutionX;
    Exif.ExifResolutionY = other.Exif.ExifResolutionY;
}

void TIOParamsVals::ClearExifBlock() {
    Exif = ExifFields{};
    ExifThumbnail.reset();
    // Only the first APP1 (0xE1) marker whose payload starts with this identifier is removed;
    // other APP1 markers stay.
    static const uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
    auto& items = JpegMarkers.Items();
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].Code == 0xE1 && items[i].Data.size() >= 6 && std::memcmp(items[i].Data.data(), kExifId, 6) == 0) {
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

void TIOParamsVals::ClearMetadata() {
    IptcRecords.clear();
    ImagingAnnotations.clear();
    JpegMarkers.Clear();
    ClearExifBlock();
    GifComments.clear();
    DicomTags.clear();
    PngTextKeys.clear();
    PngTextValues.clear();
    TiffDocumentName.clear();
    TiffImageDescription.clear();
    TiffPageName.clear();
    TgaImageId.clear();
    TgaAuthor.clear();
    TgaJobName.clear();
    XmpText.clear();
    // Only the input profile is freed here; the output and default profiles survive.
    inputICC_.reset();
}

void TIOParamsVals::ClearImageDescription() {
    ClearMetadata();
    const TIOParamsData defaults;
    JpegColorModel = defaults.JpegColorModel;
    JpegProgressiveScan = defaults.JpegProgressiveScan;
}

void TIOParamsVals::ClearColorMap() {
    ColorMap.clear();
    ColorMap.shrink_to_fit();
    ColorMapCount = 0;
}

void TIOParamsVals::SetColorMap(const BgrColor* entries, int32_t count) {
    ClearColorMap();
    // A null pointer or a non-positive count leaves the map empty, with ColorMapCount at 0.
    if (!entries || count <= 0) return;
    // Three bytes per entry: 2 entries fill 6 bytes copied straight from the entries array.
    ColorMap.resize(static_cast<size_t>(count) * 3);
    std::memcpy(ColorMap.data(), entries, ColorMap.size());
    ColorMapCount = count;
}

void TIOParamsVals::SetResolutionX(int32_t value) {
    ResolutionX = value;
    Exif.ExifResolutionX = value;
    // Without an owner or an attached view, only the fields change.
    if (IImageViewLink* view = OwnerIo ? OwnerIo->AttachedView() : nullptr) {
        view->BeginUpdate();
        view->SetDpiX(value);
        view->EndUpdate();
    }
}

void TIOParamsVals::SetResolutionY(int32_t value) {
    ResolutionY = value;
    Exif.ExifResolutionY = value;
    if (IImageViewLink* view = OwnerIo ? OwnerIo->AttachedView() : nullptr) {
        view->BeginUpdate();
        view->SetDpiY(value);
        view->EndUpdate();
    }
}

namespace {
int32_t TruncatedDpi(double value) {
    // The negated range test also sends NaN, which fails every comparison, to 0, along with values
    // outside the int32 range; inside the range the cast truncates toward zero, so 299.9 becomes
    // 299.
    if (!(value > -2147483648.0 && value < 2147483648.0)) return 0;
    return static_cast<int32_t>(value);
}
}  // namespace

void TIOParamsVals::SetResolutionX(double value) {
    SetResolutionX(TruncatedDpi(value));
    // Runs after the integer setter has stored the truncated value, so Exif keeps the exact 299.9.
    Exif.ExifResolutionX = value;
}

void TIOParamsVals::SetResolutionY(double value) {
    SetResolutionY(TruncatedDpi(value));
    Exif.ExifResolutionY = value;
}

// One index drives every format's frame selector, so whichever format is read sees the same frame
// choice.
void TIOParamsVals::SelectFrame(int32_t index) {
    MediaFrameIndex = index;
    TiffFrameIndex = index;
    DcxPageIndex = index;
    GifFrameIndex = index;
    IcoFrameIndex = index;
    CurFrameIndex = index;
}

void TIOParamsVals::SetOrientation(int32_t value) {
    TiffOrientation = value;
    Exif.Orientation = value;
}

void TIOParamsVals::SetApplyOrientation(bool value) {
    ApplyOrientation = value;
    TiffApplyOrientation = value;
    JpegApplyOrientation = value;
}

void TIOParamsVals::SetImageCount(int32_t value) {
    MediaFrameCount = value;
    TiffFrameCount = value;
    GifImageCount = value;
    IcoImageCount = value;
    DcxImageCount = value;
}

// Each getter creates an empty profile on its first call, so merely asking makes
// HasInputICCProfile true; code that only needs to test for a profile should use
// HasInputICCProfile.
IccProfile* TIOParamsVals::InputICCProfile() {
    if (!inputICC_) inputICC_ = std::make_unique<IccProfile>();
    return inputICC_.get();
}
IccProfile* TIOParamsVals::OutputICCProfile() {
    if (!outputICC_) outputICC_ = std::make_unique<IccProfile>();
    return outputICC_.get();
}
IccProfile* TIOParamsVals::DefaultICCProfile() {
    if (!defaultICC_) defaultICC_ = std::make_unique<IccProfile>();
    return defaultICC_.get();
}

}  // namespace quirelle
