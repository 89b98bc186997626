#include "acquire/iexAcquire.h"

#include <cstdio>
#include <memory>

#include "acquire/iecamerasources.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

const char* ApiText(AcquireApi api) {
    switch (api) {
        case ApiTwain: return "TWN";
        case ApiWia: return "WIA";
        case ApiCameraFolder: return "DCM";
        default: return "---";
    }
}

const char* KindText(SourceKind kind) {
    switch (kind) {
        case KindScanner: return "SCN";
        case KindCamera: return "CAM";
        case KindDrive: return "DRV";
        default: return "---";
    }
}

bool ParseIndex(const std::string& text, int& value) {
    if (text.empty()) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        if (v > 2147483647LL) return false;
    }
    value = static_cast<int>(text[0] == '-' ? -v : v);
    return true;
}

}  // namespace

std::string AcquireSourceToRaw(const TIEAcquireSource& source) {
    return source.Name + "||" + source.Id + "||" + ApiText(source.Api) + "||" + KindText(source.Kind);
}

bool IsRawAcquireSource(const std::string& raw) {
    const size_t n = raw.size();
    return n >= 12 && raw.compare(n - 5, 2, "||") == 0 && raw.compare(n - 10, 2, "||") == 0;
}

TIEAcquireSource AcquireSourceFromRaw(const std::string& raw) {
    TIEAcquireSource source;
    if (!IsRawAcquireSource(raw)) return source;
    const size_t n = raw.size();
    const std::string kind = AsciiUpper(raw.substr(n - 3));
    const std::string api = AsciiUpper(raw.substr(n - 8, 3));
    const std::string head = raw.substr(0, n - 10);
    const size_t split = head.find("||");
    if (split == std::string::npos) return source;  // invalid raw string
    const std::string name = head.substr(0, split), id = head.substr(split + 2);
    TIEAcquireSource parsed;
    parsed.Name = name;
    parsed.Kind = kind == "SCN" ? KindScanner : kind == "CAM" ? KindCamera : kind == "DRV" ? KindDrive : KindUnknown;
    int index = 0;
    if (api == "TWN" || api == "WIA") {
        if (!ParseIndex(id, index)) return source;
        parsed.Api = api == "TWN" ? ApiTwain : ApiWia;
        parsed.Id = std::to_string(index);
    } else if (api == "DCM") {
        parsed.Api = ApiCameraFolder;
        parsed.Id = id;
    } else {
        return source;
    }
    return parsed;
}

AcquireUserInterface& AcquireUi() {
    static AcquireUserInterface ui;
    return ui;
}

TIEAcquireParams::TIEAcquireParams(TImageIO& owner) : owner_(owner) { selected_.Api = ApiTwain; }

TIEAcquireParams::~TIEAcquireParams() = default;

WiaSourceSide& TIEAcquireParams::WiaSide() {
    if (!wia_) wia_ = std::make_unique<WiaSourceSide>(&owner_);
    return *wia_;
}

CameraFolderSourceSide& TIEAcquireParams::CameraFolderSide() {
    if (!folders_) folders_ = std::make_unique<CameraFolderSourceSide>(&owner_);
    return *folders_;
}

void TIEAcquireParams::AddCameraSources(uint8_t apis, std::vector<std::pair<std::string, TIEAcquireSource>>& sources) {
    if (apis & 2)
        for (const TIEAcquireSource& s : WiaSide().Sources()) sources.emplace_back(WiaSide().CommandLineId(s), s);
    if (apis & 4)
        for (const TIEAcquireSource& s : CameraFolderSide().Sources())
            sources.emplace_back(CameraFolderSide().CommandLineId(s), s);
}

bool TIEAcquireParams::SelectCameraSource(AcquireApi api, const std::string& id) {
    const bool ok = api == ApiWia ? WiaSide().Select(id) : CameraFolderSide().Select(id);
    failure_ = ok ? "" : api == ApiWia ? WiaSide().LastFailure() : CameraFolderSide().LastFailure();
    if (ok) selected_ = api == ApiWia ? WiaSide().Current() : CameraFolderSide().Current();
    return ok;
}

bool TIEAcquireParams::AcquireFromCamera(TIEBitmap& bitmap, TIOParamsVals& params, const ProgressEvent& progress,
                                         const std::function<bool(TIEBitmap&, TIOParamsVals&)>& onPage) {
    bool ok = false;
    if (selected_.Api == ApiWia) {
        ok = WiaSide().Acquire(bitmap, params, progress, AskWiaItem, onPage);
        failure_ = WiaSide().LastFailure();
    } else {
        ok = CameraFolderSide().Acquire(bitmap, params, progress, onPage);
        failure_ = CameraFolderSide().LastFailure();
    }
    return ok;
}

std::vector<std::pair<std::string, TIEAcquireSource>> TIEAcquireParams::ListSourceIds(uint8_t apis) {
    if (apis == 0) apis = 7;
    std::vector<std::pair<std::string, TIEAcquireSource>> sources;
    // TWAIN sources come first when a TWAIN back end is built in; then cameras, then camera
    // folders.
    AddCameraSources(apis, sources);
    return sources;
}

std::vector<std::string> TIEAcquireParams::ListSources(uint8_t apis, bool namesOnly) {
    std::vector<std::string> list;
    for (const auto& [id, s] : ListSourceIds(apis)) list.push_back(namesOnly ? s.Name : AcquireSourceToRaw(s));
    return list;
}

bool TIEAcquireParams::SetSource(AcquireApi api, const std::string& id) {
    failure_.clear();
    selected_.Api = api;
    selected_.Id = id;
    if (api == ApiWia || api == ApiCameraFolder) {
        const bool ok = SelectCameraSource(api, id);
        selected_.Api = api;
        return ok;
    }
    failure_ = "no such source";
    return false;
}

bool TIEAcquireParams::SetSourceFromId(const std::string& id) {
    failure_.clear();
    if (id.rfind("camera:", 0) == 0) {
        const bool ok = WiaSide().SelectByCommandLineId(id.substr(7));
        failure_ = ok ? "" : WiaSide().LastFailure();
        if (ok) selected_ = WiaSide().Current();
        return ok;
    }
    if (id.rfind("folder:", 0) == 0) {
        const bool ok = CameraFolderSide().SelectByCommandLineId(id.substr(7));
        failure_ = ok ? "" : CameraFolderSide().LastFailure();
        if (ok) selected_ = CameraFolderSide().Current();
        return ok;
    }
    failure_ = "no source has the id " + id;
    return false;
}

bool TIEAcquireParams::AcquirePages(TIEBitmap& bitmap, TIOParamsVals& params, const ProgressEvent& progress,
                                    const std::function<bool(TIEBitmap&, TIOParamsVals&)>& onPage) {
    Aborting = false;
    failure_.clear();
    if (selected_.Api == ApiWia || selected_.Api == ApiCameraFolder)
        return AcquireFromCamera(bitmap, params, progress, onPage);
    failure_ = "no source is selected";
    return false;
}

bool TIEAcquireParams::SetSourceFromRaw(const std::string& raw) {
    const TIEAcquireSource source = AcquireSourceFromRaw(raw);
    return SetSource(source.Api, source.Id);
}

bool TIEAcquireParams::SelectSource(uint8_t apis) {
    if (apis == 0) apis = 7;
    const std::vector<std::string> sources = ListSources(apis, false);
    if (sources.empty()) {
        if (AcquireUi().ShowError)
            AcquireUi().ShowError(kNoAcquireDevicesText);
        else
            std::fprintf(stderr, "%s\n", kNoAcquireDevicesText);
        return false;
    }
    const std::string current = AcquireSourceToRaw(selected_);
    int preselected = -1;
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i] == current) preselected = static_cast<int>(i);
    const int chosen = AcquireUi().ChooseSource ? AcquireUi().ChooseSource(sources, preselected) : -1;
    if (chosen < 0 || chosen >= static_cast<int>(sources.size())) return false;
    return SetSourceFromRaw(sources[static_cast<size_t>(chosen)]);
}

bool TIEAcquireParams::AcquireInto(TIEBitmap& bitmap, TIOParamsVals& params, bool, const ProgressEvent& progress) {
    Aborting = false;
    failure_.clear();
    if (selected_.Api == ApiWia || selected_.Api == ApiCameraFolder) {
        const bool ok = AcquireFromCamera(bitmap, params, progress, nullptr);
        // The camera side's own failures reach the user here; cancelling says nothing.
        if (!ok && !failure_.empty() && selected_.Api == ApiWia && AcquireUi().ShowError)
            AcquireUi().ShowError(failure_);
        return ok;
    }
    return false;
}

void InstallAcquisition() {
    AcquireSideFactoryHook = [](TImageIO& owner) { return std::make_unique<TIEAcquireParams>(owner); };
}

}  // namespace quirelle
