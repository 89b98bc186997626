/*
 * Implements the two source sides used by the acquisition back ends. The camera side wraps a
 * TIEWia, created on first use, and identifies devices by their position in its list. The folder
 * side wraps a TIEDcimAcquire and identifies sources by mount point or folder path. Each side
 * keeps a failure text that is cleared on success and filled from the wrapped object's LastError
 * on failure, for the front end to show. Acquisition either fills the one bitmap or, when an
 * AcquiredPage callback is given, hands each picture to it in turn until it returns false.
 */
#include "acquire/iecamerasources.h"

#include <cmath>
#include <filesystem>

namespace quirelle {

namespace {

// Device type 0 is a scanner, 1 is a camera, and anything else is unknown.
SourceKind KindOfDevice(uint8_t deviceType) {
    return deviceType == 0 ? KindScanner : deviceType == 1 ? KindCamera : KindUnknown;
}

// Accepts an optional leading minus sign and at most nine characters, so the value always fits
// int32_t. For example, "12" gives 12 and "-3" gives -3, while "", "-" and "1a" fail.
bool ParseIndex(const std::string& text, int32_t& index) {
    if (text.empty() || text.size() > 9) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    int32_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    index = text[0] == '-' ? -v : v;
    return true;
}

}  // namespace

TIEWia& WiaSourceSide::Wia() {
    // The device object is built on the first call and then reused, so every method below shares
    // one connection state.
    if (!wia_) wia_ = std::make_unique<TIEWia>(owner_);
    return *wia_;
}

std::vector<TIEAcquireSource> WiaSourceSide::Sources() {
    TIEWia& wia = Wia();
    // The device list is refreshed on each call, so the ids returned match the current list.
    wia.RefreshDevices();
    std::vector<TIEAcquireSource> sources;
    for (int32_t i = 0; i < wia.WiaDeviceCount(); ++i) {
        const TIEWiaDeviceInfo d = wia.WiaDevice(i);
        // Id is the device's position as text, which Select and CommandLineId turn back into an
        // index.
        sources.push_back({ApiWia, std::to_string(i), d.Name, KindOfDevice(d.DeviceType), {}});
    }
    return sources;
}

std::string WiaSourceSide::CommandLineId(const TIEAcquireSource& source) {
    int32_t index = 0;
    // A source whose Id is not a number gets no command-line id.
    if (!ParseIndex(source.Id, index)) return {};
    return "camera:" + Wia().WiaDevice(index).Id;
}

bool WiaSourceSide::Select(const std::string& id) {
    TIEWia& wia = Wia();
    int32_t index = 0;
    // A numeric id selects by position, with a negative one clamped to the first device. Any other
    // text is taken as a device name.
    const bool ok = ParseIndex(id, index) ? wia.WiaSelectByIndex(index < 0 ? 0 : index) : wia.WiaSelectByName(id);
    failure_ = ok ? "" : wia.LastError();
    return ok;
}

bool WiaSourceSide::SelectByCommandLineId(const std::string& id) {
    TIEWia& wia = Wia();
    wia.RefreshDevices();
    for (int32_t i = 0; i < wia.WiaDeviceCount(); ++i)
        if (wia.WiaDevice(i).Id == id) return Select(std::to_string(i));
    failure_ = "no camera " + id + " is connected";
    return false;
}

TIEAcquireSource WiaSourceSide::Current() {
    TIEWia& wia = Wia();
    // With no device connected, an empty source is returned.
    if (!wia.Connected()) return {};
    const TIEWiaDeviceInfo d = wia.WiaDevice(wia.CurrentIndex);
    return {ApiWia, std::to_string(wia.CurrentIndex), d.Name, KindOfDevice(d.DeviceType), {}};
}

bool WiaSourceSide::Acquire(TIEBitmap& bitmap, TIOParamsVals& params, const ProgressEvent& progress, bool askItem,
                            const AcquiredPage& onPage) {
    failure_.clear();
    TIEWia& wia = Wia();
    // The callbacks refer to this call's arguments: they are cleared when it returns.
    struct Clear {
        TIEWia& w;
        ~Clear() {
            w.PageCallback = nullptr;
            w.ProgressCallback = nullptr;
            w.TargetBitmap = nullptr;
        }
    } clear{wia};
    wia.TargetBitmap = &bitmap;
    wia.PageCallback = [&](TIEBitmap&, TIOParamsVals& page, int32_t, int32_t) {
        AssignPictureParams(params, page);
        return true;
    };
    // When no device is connected, the first one is opened; if that fails, the acquisition ends.
    if (!wia.Connected() && !wia.WiaSelectByIndex(0)) {
        failure_ = wia.LastError();
        return false;
    }
    if (!onPage) {
        wia.ProgressCallback = [&](int32_t percent) {
            if (progress) progress(owner_, percent);
            return true;
        };
        if (askItem && !wia.WiaChooseItems(true)) {
            failure_ = wia.LastError();
            return false;
        }
        const bool ok = wia.WiaTransfer(nullptr, false);
        failure_ = ok ? "" : wia.LastError();
        return ok;
    }
    // Every picture, in the device's order: each one a page.
    wia.SynchronizeFirst = false;
    const std::vector<TIEWiaItem*> pictures = wia.Pictures();
    if (pictures.empty()) {
        failure_ = wia.DeviceRoot->Name + " holds no pictures";
        return false;
    }
    const double count = static_cast<double>(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        wia.ProgressCallback = [&](int32_t percent) {
            // Per-picture percentages are folded into one overall figure. With 4 pictures, picture
            // 1 at 50% gives (100 + 50) / 4 = 37.5, which is reported as 38.
            const double overall = (static_cast<double>(i) * 100.0 + percent) / count;
            if (progress) progress(owner_, static_cast<int32_t>(std::lround(overall)));
            return true;
        };
        if (!wia.WiaTransfer(pictures[i], false)) {
            failure_ = wia.LastError();
            return false;
        }
        // A false from onPage stops the run early, but the call still returns success.
        if (!onPage(bitmap, params)) break;
    }
    return true;
}

std::vector<TIEAcquireSource> CameraFolderSourceSide::Sources() {
    std::vector<std::string> raw;
    dcim_.ListDrives(raw, false);
    std::vector<TIEAcquireSource> sources;
    for (const std::string& r : raw) sources.push_back(AcquireSourceFromRaw(r));
    return sources;
}

bool CameraFolderSourceSide::Select(const std::string& id) {
    const bool ok = dcim_.SelectFolder(id);
    failure_ = ok ? "" : dcim_.LastError();
    // selectedId_ keeps the id as given. Current falls back to it when no mounted camera volume
    // owns the selected folder.
    if (ok) selectedId_ = id;
    return ok;
}

TIEAcquireSource CameraFolderSourceSide::Current() {
    if (dcim_.SelectedFolder.empty()) return {};
    std::string id = selectedId_;
    for (const CameraVolume& v : FindCameraVolumes())
        if ((std::filesystem::path(v.MountPoint) / "DCIM").string() == dcim_.SelectedFolder) id = v.MountPoint;
    if (id.empty()) id = dcim_.SelectedFolder;
    return {ApiCameraFolder, id, "Device on " + id, KindDrive, {}};
}

bool CameraFolderSourceSide::Acquire(TIEBitmap& bitmap, TIOParamsVals& params, const ProgressEvent& progress,
                                     const AcquiredPage& onPage) {
    DcimImportOptions options;
    if (onPage) options.PageCallback = [&](TIEBitmap& b, TIOParamsVals& p, int32_t, int32_t) { return onPage(b, p); };
    // The first argument is true exactly when a page callback was given, which asks for every
    // picture rather than the first.
    const bool ok = dcim_.ImportImages(static_cast<bool>(onPage), bitmap, progress, options, params);
    failure_ = ok ? "" : dcim_.LastError();
    return ok;
}

}  // namespace quirelle
