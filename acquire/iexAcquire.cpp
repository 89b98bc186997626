/*
 * Acquires images from scanners and cameras through up to three interchangeable back ends (TWAIN,
 * WIA, camera folder), each reached by its AcquireApi value. Sources travel as raw
 * "Name||Id||API||KIND" strings or as prefixed command-line ids, and both are converted back into
 * a selection here. A lock-guarded factory table, which RegisterAcquireBackEnd can replace,
 * creates each back end lazily the first time TIEAcquireParams asks for it. TIEAcquireParams then
 * forwards listing, selection, settings and acquisition to the back end named by selectedApi_.
 * Every acquisition passes through Run, which resets the abort flag and the image description
 * first.
 */
#include "acquire/iexAcquire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "acquire/iecamerabackends.h"
#include "platform/ietext.h"

namespace quirelle {

// Three-letter codes that form the third field of a raw source string; IsRawAcquireSource depends
// on them being exactly three characters. An unknown api gives "---", which AcquireSourceFromRaw
// rejects.
const char* AcquireApiText(AcquireApi api) {
    switch (api) {
        case ApiTwain: return "TWN";
        case ApiWia: return "WIA";
        case ApiCameraFolder: return "DCM";
        default: return "---";
    }
}

// Three-letter codes for the last field of a raw string; "---" is read back as KindUnknown.
const char* AcquireKindText(SourceKind kind) {
    switch (kind) {
        case KindScanner: return "SCN";
        case KindCamera: return "CAM";
        case KindDrive: return "DRV";
        default: return "---";
    }
}

namespace {

// Accepts an optional leading minus and decimal digits only, with no spaces or plus sign. It fails
// on empty text, on a lone "-" and on magnitudes above 2147483647, so "-2147483648" fails too.
// value is written only on success; for example "-1" gives -1.
bool ParseIndex(const std::string& text, int& value) {
    if (text.empty()) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        // Checking after each digit keeps v at most 2147483647 before the next multiply, so v*10+9
        // cannot overflow long long.
        if (v > 2147483647LL) return false;
    }
    value = static_cast<int>(text[0] == '-' ? -v : v);
    return true;
}

}  // namespace

// Example: a TWAIN scanner at list position 0 named "Scanner" gives "Scanner||0||TWN||SCN".
std::string AcquireSourceToRaw(const TIEAcquireSource& source) {
    return source.Name + "||" + source.Id + "||" + AcquireApiText(source.Api) + "||" + AcquireKindText(source.Kind);
}

bool IsRawAcquireSource(const std::string& raw) {
    const size_t n = raw.size();
    // Only the fixed tail is checked. For "a||0||TWN||SCN", n is 14, and the separators sit at 4
    // (n-10) and 9 (n-5). Twelve characters is the shortest form: "||" plus "||XXX||XXX".
    return n >= 12 && raw.compare(n - 5, 2, "||") == 0 && raw.compare(n - 10, 2, "||") == 0;
}

// Any failure returns a default TIEAcquireSource: a string that is not raw, no separator before
// the codes, a TWAIN or WIA id that is not an integer, or an unknown api code. The codes are
// upper-cased, so they match regardless of case, and numeric ids are normalised, so "007" becomes
// "7".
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
    // The result is built apart from source, so every early return still yields an untouched
    // default.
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

// Decides case-insensitively by substring, and "SCAN" is tested first, so a name holding both
// words counts as a scanner. KindDrive is never returned.
SourceKind KindFromName(const std::string& name) {
    const std::string upper = AsciiUpper(name);
    if (upper.find("SCAN") != std::string::npos) return KindScanner;
    if (upper.find("CAM") != std::string::npos) return KindCamera;
    return KindUnknown;
}

// A single instance for the whole process, shared by every TIEAcquireParams. Hooks such as
// ShowError and ChooseSource may be empty, and callers test them before calling.
AcquireUserInterface& AcquireUi() {
    static AcquireUserInterface ui;
    return ui;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The TWAIN back end

bool IsIndex(const std::string& id, int& index) { return ParseIndex(id, index); }

// Adapts the TWAIN parameter set held by TIEAcquireParams (TwainSide) to AcquireBackEnd. Source
// ids are decimal positions in the TWAIN source list, while command-line ids use the source's
// name.
class TwainBackEnd : public AcquireBackEnd {
public:
    explicit TwainBackEnd(TIEAcquireParams& owner) : owner_(owner), p_(owner.TwainSide()) {}

    AcquireApi Api() const override { return ApiTwain; }

    std::vector<TIEAcquireSource> Sources() override {
        std::vector<TIEAcquireSource> out;
        const int32_t count = TwainSourceCount(p_);
        for (int32_t i = 0; i < count; ++i) out.push_back(Describe(i));
        return out;
    }
    // SetSourceFromId strips this prefix and passes the rest to SelectByCommandLineId.
    std::string CommandLineId(const TIEAcquireSource& source) override { return "twain:" + source.Name; }

    // A numeric id selects by list position, and -1 means the default source. Any other text is
    // taken as a source name.
    bool Select(const std::string& id) override {
        int index = 0;
        if (IsIndex(id, index)) {
            // The index is one of the list just shown; listing again would search for devices.
            if (!p_.SourceListFilled) TwainSourceCount(p_);
            if (index == -1) index = TwainDefaultSourceIndex(p_);
            // An out-of-range index, including a negative default index, fails without changing
            // the selection.
            if (index < 0 || index >= static_cast<int>(p_.SourceList.size())) return false;
            TwainSelectByIndex(p_, index);
            return true;
        }
        return TwainSelectByName(p_, id);
    }
    // Lists the sources again on every call and matches names exactly. With duplicate names the
    // first one wins.
    bool SelectByCommandLineId(const std::string& name) override {
        const int32_t count = TwainSourceCount(p_);
        for (int32_t i = 0; i < count; ++i) {
            if (TwainSourceName(p_, i) == name) {
                TwainSelectByIndex(p_, i);
                return true;
            }
        }
        return false;
    }
    // With no valid selection, it returns a source that carries only the api and the selected
    // index as its id, with an empty name.
    TIEAcquireSource Current() override {
        if (!p_.SourceListFilled) TwainSourceCount(p_);
        if (p_.SelectedSourceIndex < 0 || p_.SelectedSourceIndex >= static_cast<int32_t>(p_.SourceList.size())) {
            TIEAcquireSource none;
            none.Api = ApiTwain;
            none.Id = std::to_string(p_.SelectedSourceIndex);
            return none;
        }
        return Describe(p_.SelectedSourceIndex);
    }
    // The dialog's answer is applied even when the dialog was cancelled.
    bool UserSelect() override {
        std::string chosen;
        const bool ok = TwainSelectSourceDialog(p_, chosen);
        // After a cancel the empty name selects the first source.
        TwainSelectByName(p_, chosen);
        return ok;
    }

    // A requested setting the device cannot honour adds a note naming the device instead of
    // failing. Settings left empty are not touched, and one resolution value sets both axes.
    void ApplySettings(const AcquireSettings& settings, std::vector<std::string>& notes) override {
        const std::string name = Current().Name;
        if (settings.Resolution) {
            if (p_.XResolution.Known) {
                p_.XResolution.SetCurrent(*settings.Resolution);
                p_.YResolution.SetCurrent(*settings.Resolution);
            } else {
                notes.push_back(name + " has no resolution setting; the resolution is left as it is");
            }
        }
        if (settings.Mode) {
            // Any mode other than Color or Gray maps to black and white. The value is a double so
            // that it can be compared with PixelTypes' items.
            const double type = *settings.Mode == ScanMode::Color ? twain::TWPT_RGB
                                : *settings.Mode == ScanMode::Gray ? twain::TWPT_GRAY
                                                                   : twain::TWPT_BW;
            const auto& items = p_.PixelTypes.Items;
            if (p_.PixelTypes.Known && std::find(items.begin(), items.end(), type) != items.end())
                p_.PixelTypes.SetCurrent(type);
            else
                notes.push_back(name + " cannot scan in that mode; its own mode is used");
        }
        if (settings.Source) {
            const PaperSource source = *settings.Source;
            // The feeder test comes first, so asking a flatbed-only device for Feeder or Duplex
            // leaves both feeder flags as they were. Duplex on a feeder without duplex falls back
            // to one-sided feeding.
            if (source != PaperSource::Flatbed && !p_.FeederAvailable) {
                notes.push_back(name + " has no document feeder; the flatbed is used");
            } else if (source == PaperSource::Duplex && !p_.Duplex) {
                notes.push_back(name + " cannot scan both sides; the feeder scans the front of each sheet");
                p_.FeederEnabled = true;
                p_.DuplexEnabled = false;
            } else {
                p_.FeederEnabled = source != PaperSource::Flatbed;
                p_.DuplexEnabled = source == PaperSource::Duplex;
            }
        }
    }

    // Passes the user-interface hooks and the job's abort flag to TWAIN through TwainHost. A
    // non-empty OnPage selects multi-page acquisition. Success needs TwainAcquire to return true
    // and no failure text, and that text is kept for LastFailure.
    bool Acquire(AcquireJob& job) override {
        p_.PageCount = 0;
        p_.FailureText.clear();
        const AcquireUserInterface& ui = AcquireUi();
        TwainHost host;
        host.ParentWindow = ui.ParentWindow ? ui.ParentWindow() : nullptr;
        host.ProcessEvents = ui.ProcessEvents;
        host.KeepAlive = ui.KeepAlive;
        host.EnableWindows = ui.EnableWindows;
        host.Aborting = job.Aborting;
        const bool multi = static_cast<bool>(job.OnPage);
        const bool ok =
            TwainAcquire(job.Bitmap, multi, p_, job.NativePixelFormat, host, job.Progress, job.Params, job.OnPage);
        failure_ = p_.FailureText;
        return ok && failure_.empty();
    }
    std::string LastFailure() const override { return failure_; }

private:
    // TWAIN TW_STR32 identity fields are 34-byte arrays that need not end in a zero, so strnlen
    // caps every read at 34.
    TIEAcquireSource Describe(int32_t index) {
        const twain::TW_IDENTITY id = TwainSourceIdentity(p_, index);
        TIEAcquireSource s;
        s.Api = ApiTwain;
        s.Id = std::to_string(index);
        s.Name = TwainSourceName(p_, index);
        s.Kind = KindFromName(s.Name);
        // Our source manager gives the device's maker and model as the manufacturer and version
        // info; other source managers give the product name there too.
        const std::string maker(id.Manufacturer, strnlen(id.Manufacturer, 34));
        const std::string model(id.Version.Info, strnlen(id.Version.Info, 34));
        // Example: with maker "M" and model "M S9" the title is "M S9", and with model "S9" it
        // becomes "M S9". A model equal to the name leaves the title unset.
        if (!model.empty() && model != s.Name)
            s.Title = maker.empty() || model.rfind(maker, 0) == 0 ? model : maker + " " + model;
        // Our source manager names the device's type as its product family ("flatbed scanner").
        if (s.Kind == KindUnknown) s.Kind = KindFromName(std::string(id.ProductFamily, strnlen(id.ProductFamily, 34)));
        return s;
    }

    TIEAcquireParams& owner_;
    TIETwainParams& p_;
    std::string failure_;
};

// Guards the factory table that RegisterAcquireBackEnd writes and BackEnd reads.
std::mutex& FactoryLock() {
    static std::mutex lock;
    return lock;
}

// Indexed directly by the api value, so the entries must stay in the order ApiTwain, ApiWia,
// ApiCameraFolder. Callers reject values above ApiCameraFolder before calling.
AcquireBackEndFactory& Factory(AcquireApi api) {
    static AcquireBackEndFactory factories[3] = {
        [](TIEAcquireParams& owner) { return std::make_unique<TwainBackEnd>(owner); }, MakeWiaBackEnd,
        MakeCameraFolderBackEnd};
    return factories[api];
}

}  // namespace

// An out-of-range api is ignored. A new factory affects only back ends created later, because
// TIEAcquireParams caches its instances, and an empty factory makes BackEnd return null for that
// api.
void RegisterAcquireBackEnd(AcquireApi api, AcquireBackEndFactory factory) {
    if (api > ApiCameraFolder) return;
    std::lock_guard<std::mutex> guard(FactoryLock());
    Factory(api) = std::move(factory);
}

TIEAcquireParams::TIEAcquireParams(TImageIO& owner) : owner_(owner) {}

TIEAcquireParams::~TIEAcquireParams() = default;

// Creates the back end on first request. The factory is copied under the lock and called outside
// it. A null result is not cached, so creation is retried on the next call.
AcquireBackEnd* TIEAcquireParams::BackEnd(AcquireApi api) {
    if (api > ApiCameraFolder) return nullptr;
    if (!backEnds_[api]) {
        AcquireBackEndFactory factory;
        {
            std::lock_guard<std::mutex> guard(FactoryLock());
            factory = Factory(api);
        }
        if (factory) backEnds_[api] = factory(*this);
    }
    return backEnds_[api].get();
}

// Pairs each source with its command-line id, always in the order TWAIN, WIA, camera folder. APIs
// missing from the mask, or without a back end, are skipped.
std::vector<std::pair<std::string, TIEAcquireSource>> TIEAcquireParams::ListSourceIds(uint8_t apis) {
    // A zero mask means every API.
    if (apis == 0) apis = kEveryAcquireApi;
    std::vector<std::pair<std::string, TIEAcquireSource>> out;
    for (const AcquireApi api : {ApiTwain, ApiWia, ApiCameraFolder}) {
        if (!(apis & AcquireApiSet(api))) continue;
        AcquireBackEnd* backEnd = BackEnd(api);
        if (!backEnd) continue;
        for (const TIEAcquireSource& s : backEnd->Sources()) out.emplace_back(backEnd->CommandLineId(s), s);
    }
    return out;
}

std::vector<std::string> TIEAcquireParams::ListSources(uint8_t apis, bool namesOnly) {
    std::vector<std::string> list;
    // Bare names are meant for display, while raw strings can be handed back to SetSourceFromRaw.
    for (const auto& [id, s] : ListSourceIds(apis)) list.push_back(namesOnly ? s.Name : AcquireSourceToRaw(s));
    return list;
}

TIEAcquireSource TIEAcquireParams::CurrentSource() {
    AcquireBackEnd* backEnd = BackEnd(selectedApi_);
    return backEnd ? backEnd->Current() : TIEAcquireSource{};
}

bool TIEAcquireParams::SetSource(AcquireApi api, const std::string& id) {
    // The api is recorded even when selection fails, so later calls go to this back end.
    selectedApi_ = api;
    AcquireBackEnd* backEnd = BackEnd(api);
    return backEnd && backEnd->Select(id);
}

bool TIEAcquireParams::SetSourceFromRaw(const std::string& raw) {
    const TIEAcquireSource source = AcquireSourceFromRaw(raw);
    // An unparseable raw string still forwards the default source's api and id.
    return SetSource(source.Api, source.Id);
}

// Unlike SetSource, selectedApi_ changes only on success. For example, "camera:X" asks the WIA
// back end for "X". An unknown prefix returns false.
bool TIEAcquireParams::SetSourceFromId(const std::string& id) {
    static const std::pair<const char*, AcquireApi> kPrefixes[] = {
        {"twain:", ApiTwain}, {"camera:", ApiWia}, {"folder:", ApiCameraFolder}};
    for (const auto& [prefix, api] : kPrefixes) {
        const std::string p = prefix;
        if (id.rfind(p, 0) != 0) continue;
        AcquireBackEnd* backEnd = BackEnd(api);
        if (!backEnd || !backEnd->SelectByCommandLineId(id.substr(p.size()))) return false;
        selectedApi_ = api;
        return true;
    }
    return false;
}

void TIEAcquireParams::ApplySettings(const AcquireSettings& settings, std::vector<std::string>& notes) {
    if (AcquireBackEnd* backEnd = BackEnd(selectedApi_))
        backEnd->ApplySettings(settings, notes);
}

std::string TIEAcquireParams::LastFailure() {
    AcquireBackEnd* backEnd = BackEnd(selectedApi_);
    return backEnd ? backEnd->LastFailure() : std::string();
}

// Three paths are tried in order: the back end's own dialog when the mask is exactly TWAIN or
// exactly WIA, then the ChooseWhileListing hook, then a plain list given to ChooseSource. If the
// single back end cannot be created, the later paths are tried.
bool TIEAcquireParams::SelectSource(uint8_t apis) {
    if (apis == 0) apis = kEveryAcquireApi;
    // TWAIN alone, or WIA alone: the back end's own selection dialog.
    if (apis == AcquireApiSet(ApiTwain) || apis == AcquireApiSet(ApiWia)) {
        AcquireBackEnd* backEnd = BackEnd(apis == AcquireApiSet(ApiTwain) ? ApiTwain : ApiWia);
        if (backEnd && backEnd->UserSelect()) {
            selectedApi_ = backEnd->Api();
            return true;
        }
        if (backEnd) return false;
    }
    if (AcquireUi().ChooseWhileListing) {
        std::vector<TIEAcquireSource> listed;
        // The hook runs the lambda to build the list and returns an index into it. listed is
        // captured so that the index can be checked afterwards.
        const int chosen = AcquireUi().ChooseWhileListing([&] {
            // Off the user interface's thread: naming the current source may look for devices too.
            const std::string current = AcquireSourceToRaw(CurrentSource());
            AcquireSourceList list;
            for (const auto& [id, s] : ListSourceIds(apis)) {
                // With duplicates the last match is preselected; without a match the default is
                // kept.
                if (AcquireSourceToRaw(s) == current) list.Preselected = static_cast<int>(list.Sources.size());
                list.Sources.push_back(s);
            }
            listed = list.Sources;
            return list;
        });
        if (chosen < 0 || chosen >= static_cast<int>(listed.size())) return false;
        return SetSourceFromRaw(AcquireSourceToRaw(listed[static_cast<size_t>(chosen)]));
    }
    const std::string current = AcquireSourceToRaw(CurrentSource());
    const std::vector<std::string> sources = ListSources(apis, false);
    if (sources.empty()) {
        if (AcquireUi().ShowError)
            AcquireUi().ShowError(kNoAcquireDevicesText);
        else
            std::fprintf(stderr, "%s\n", kNoAcquireDevicesText);
        return false;
    }
    int preselected = -1;
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i] == current) preselected = static_cast<int>(i);
    // A missing ChooseSource hook counts as a cancel.
    const int chosen = AcquireUi().ChooseSource ? AcquireUi().ChooseSource(sources, preselected) : -1;
    if (chosen < 0 || chosen >= static_cast<int>(sources.size())) return false;
    return SetSourceFromRaw(sources[static_cast<size_t>(chosen)]);
}

bool TIEAcquireParams::Run(AcquireJob& job) {
    // Reset on every run, so an earlier abort does not stop this one.
    Aborting = false;
    job.Aborting = &Aborting;
    // What an earlier image left in the parameter set is not the acquired image's: a scan is not
    // coded gray because a gray JPEG file was loaded before it.
    job.Params.ClearImageDescription();
    AcquireBackEnd* backEnd = BackEnd(selectedApi_);
    if (!backEnd) return false;
    return backEnd->Acquire(job);
}

bool TIEAcquireParams::AcquireInto(TIEBitmap& bitmap, TIOParamsVals& params, bool nativePixelFormat,
                                   const ProgressEvent& progress) {
    ProgressRecord record;
    record.ProgressNotify = progress;
    record.ProgressSender = &owner_;
    record.CancelFlag = &owner_.CancelRequested;
    // Run fills in the abort pointer, and the empty page callback makes this a single-image
    // acquisition.
    AcquireJob job{bitmap, params, nativePixelFormat, record, nullptr, {}};
    const bool acquired = Run(job);
    if (!acquired) {
        // A failure says why; a cancel by the user says nothing.
        const std::string failure = LastFailure();
        if (!failure.empty()) {
            if (AcquireUi().ShowError)
                AcquireUi().ShowError(failure);
            else
                std::fprintf(stderr, "%s\n", failure.c_str());
        }
    }
    return acquired;
}

bool TIEAcquireParams::AcquirePages(TIEBitmap& bitmap, TIOParamsVals& params, bool nativePixelFormat,
                                    const ProgressEvent& progress,
                                    const std::function<bool(TIEBitmap&, TIOParamsVals&)>& onPage) {
    ProgressRecord record;
    record.ProgressNotify = progress;
    record.ProgressSender = &owner_;
    record.CancelFlag = &owner_.CancelRequested;
    // Unlike AcquireInto, failures are not reported here; the caller can read LastFailure.
    AcquireJob job{bitmap, params, nativePixelFormat, record, nullptr, onPage};
    return Run(job);
}

// Ownership moves to io, so the returned reference stays valid only while io keeps the attached
// side.
TIEAcquireParams& AttachAcquisition(TImageIO& io) {
    auto side = std::make_unique<TIEAcquireParams>(io);
    TIEAcquireParams& params = *side;
    io.AttachAcquireSide(std::move(side));
    return params;
}

}  // namespace quirelle
