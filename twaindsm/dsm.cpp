// Our TWAIN source manager: a shared library with the one entry point DSM_Entry, whose data sources
// are the SANE devices. It answers the TWAIN 1.9 triplets an application sends: the source list
// (identities from SANE's device list), opening and closing sources, capabilities mapped to SANE
// options, enabling with or without the source's own dialog, and native (DIB), buffered-memory
// (strips) and file (BMP) transfers, one sheet after another from a document feeder. SANE status
// codes become TWAIN condition codes, so the application can say what went wrong. SANE itself runs
// in a helper process (twaindsm/saneclient.h), so a backend can never leave the program waiting.
#include <dlfcn.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquire/twain.h"
#include "acquire/twaincontainer.h"
#include "platform/ieglobalmem.h"
#include "twaindsm/saneclient.h"
#include "twaindsm/sourcedialog.h"

namespace quirelle::twaindsm {
namespace {

using namespace twain;

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool Contains(const std::string& haystack, const char* needle) {
    return Lower(haystack).find(needle) != std::string::npos;
}

void CopyStr32(char (&out)[34], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), std::min<size_t>(text.size(), 33));
}

// A product name of at most 33 characters that stands for the device: its SANE name when that fits,
// otherwise its start and a hash of the whole name.
std::string ProductNameFor(const std::string& device) {
    if (device.size() <= 33) return device;
    uint32_t hash = 2166136261u;
    for (unsigned char c : device) hash = (hash ^ c) * 16777619u;
    char tail[10];
    std::snprintf(tail, sizeof tail, "~%08x", hash);
    return device.substr(0, 24) + tail;
}

TW_UINT16 ConditionFor(SANE_Status status) {
    switch (status) {
        case SANE_STATUS_GOOD: return TWCC_SUCCESS;
        case SANE_STATUS_DEVICE_BUSY: return TWCC_MAXCONNECTIONS;
        case SANE_STATUS_INVAL: return TWCC_BADVALUE;
        case SANE_STATUS_JAMMED: return TWCC_PAPERJAM;
        case SANE_STATUS_NO_DOCS: return TWCC_NOMEDIA;
        case SANE_STATUS_COVER_OPEN: return TWCC_INTERLOCK;
        case SANE_STATUS_IO_ERROR: return TWCC_CHECKDEVICEONLINE;
        case SANE_STATUS_NO_MEM: return TWCC_LOWMEMORY;
        default: return TWCC_BUMMER;
    }
}

// ---------------------------------------------------------------------------------------------
// SANE options by name

class Options {
public:
    explicit Options(SaneDevice& device) : device_(device) {}

    int Find(const char* name) const {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor* d = device_.Descriptor(i);
            if (!d) return -1;
            if (d->name && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) return i;
        }
    }
    const SANE_Option_Descriptor* Descriptor(const char* name) const {
        const int i = Find(name);
        return i < 0 ? nullptr : device_.Descriptor(i);
    }
    bool Has(const char* name) const { return Find(name) >= 0; }

    bool GetString(const char* name, std::string& out) const {
        const int i = Find(name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : device_.Descriptor(i);
        if (!d || d->type != SANE_TYPE_STRING || d->size <= 0) return false;
        std::vector<char> value(static_cast<size_t>(d->size) + 1, 0);
        if (device_.Control(i, SANE_ACTION_GET_VALUE, value.data(), nullptr) != SANE_STATUS_GOOD)
            return false;
        out = value.data();
        return true;
    }
    bool SetString(const char* name, const std::string& value) {
        const int i = Find(name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : device_.Descriptor(i);
        if (!d || d->type != SANE_TYPE_STRING || !SANE_OPTION_IS_SETTABLE(d->cap)) return false;
        std::vector<char> buffer(std::max<size_t>(static_cast<size_t>(d->size), value.size() + 1), 0);
        std::memcpy(buffer.data(), value.data(), value.size());
        SANE_Int info = 0;
        return device_.Control(i, SANE_ACTION_SET_VALUE, buffer.data(), &info) == SANE_STATUS_GOOD;
    }
    std::vector<std::string> StringList(const char* name) const {
        std::vector<std::string> out;
        const SANE_Option_Descriptor* d = Descriptor(name);
        if (d && d->constraint_type == SANE_CONSTRAINT_STRING_LIST)
            for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) out.emplace_back(*s);
        return out;
    }

    bool GetNumber(const char* name, double& out) const {
        const int i = Find(name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : device_.Descriptor(i);
        if (!d || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) ||
            d->size < static_cast<SANE_Int>(sizeof(SANE_Word)))
            return false;
        std::vector<SANE_Word> value(static_cast<size_t>(d->size) / sizeof(SANE_Word), 0);
        if (device_.Control(i, SANE_ACTION_GET_VALUE, value.data(), nullptr) != SANE_STATUS_GOOD)
            return false;
        out = d->type == SANE_TYPE_FIXED ? SANE_UNFIX(value[0]) : value[0];
        return true;
    }
    bool SetNumber(const char* name, double number) {
        const int i = Find(name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : device_.Descriptor(i);
        if (!d || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) || !SANE_OPTION_IS_SETTABLE(d->cap) ||
            d->size < static_cast<SANE_Int>(sizeof(SANE_Word)))
            return false;
        std::vector<SANE_Word> value(
            static_cast<size_t>(d->size) / sizeof(SANE_Word),
            d->type == SANE_TYPE_FIXED ? SANE_FIX(number) : static_cast<SANE_Word>(std::lround(number)));
        SANE_Int info = 0;
        return device_.Control(i, SANE_ACTION_SET_VALUE, value.data(), &info) == SANE_STATUS_GOOD;
    }
    // The numbers an option allows: a word list, or a range (min, max, step) when range is set.
    std::vector<double> NumberList(const char* name, bool& range) const {
        std::vector<double> out;
        range = false;
        const SANE_Option_Descriptor* d = Descriptor(name);
        if (!d) return out;
        auto value = [&](SANE_Word w) { return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w); };
        if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k) out.push_back(value(d->constraint.word_list[k]));
        } else if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
            range = true;
            const SANE_Range* r = d->constraint.range;
            out = {value(r->min), value(r->max), r->quant ? value(r->quant) : 1.0};
        }
        return out;
    }

private:
    SaneDevice& device_;
};

// ---------------------------------------------------------------------------------------------
// The dialog plug-in

struct DialogPlugin {
    bool tried = false;
    void* library = nullptr;
    QuirelleSourceDialogOpenFn open = nullptr;
    QuirelleSourceDialogCloseFn close = nullptr;
    QuirelleSourceSelectFn select = nullptr;
};

DialogPlugin& Plugin() {
    static DialogPlugin plugin;
    if (!plugin.tried) {
        plugin.tried = true;
        // Beside this library.
        Dl_info info{};
        std::string path = QUIRELLE_SOURCE_DIALOG_LIBRARY;
        if (dladdr(reinterpret_cast<void*>(&Plugin), &info) && info.dli_fname) {
            std::string self = info.dli_fname;
            const size_t slash = self.rfind('/');
            if (slash != std::string::npos) path = self.substr(0, slash + 1) + QUIRELLE_SOURCE_DIALOG_LIBRARY;
        }
        plugin.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (plugin.library) {
            plugin.open =
                reinterpret_cast<QuirelleSourceDialogOpenFn>(dlsym(plugin.library, "QuirelleSourceDialogOpen"));
            plugin.close =
                reinterpret_cast<QuirelleSourceDialogCloseFn>(dlsym(plugin.library, "QuirelleSourceDialogClose"));
            plugin.select = reinterpret_cast<QuirelleSourceSelectFn>(dlsym(plugin.library, "QuirelleSourceSelect"));
        }
    }
    return plugin;
}

// ---------------------------------------------------------------------------------------------
// Sources

enum class PixelKind { Bw, Gray, Rgb };

struct Source {
    TW_IDENTITY identity{};
    std::string device;
    std::unique_ptr<SaneDevice> sane;
    QuirelleSaneOptions options{};  // the device's options as the dialog plug-in reaches them
    int state = 4;
    TW_UINT16 condition = TWCC_SUCCESS;
    TW_UINT16 pendingMessage = MSG_NULL;
    bool showUI = false;
    bool settingsOnly = false;
    void* dialog = nullptr;

    TW_UINT16 pixelFlavor = TWPF_CHOCOLATE;
    TW_UINT16 xferMech = TWSX_NATIVE;
    int xferCount = -1;
    bool indicators = true, autoFeed = false;
    std::string fileName = "TWAIN.BMP";
    TW_UINT16 fileFormat = TWFF_BMP;

    // The scan of the current sheet.
    bool started = false, done = false;
    SANE_Status deferred = SANE_STATUS_GOOD;  // a failure of the next sheet, reported at its image info
    SANE_Parameters params{};
    int bytesPerRow = 0;
    int rowsDone = 0;
    // Settings read before the scan starts: devices refuse option access while they scan.
    double xResolution = 0, yResolution = 0;
    bool feederScan = false;
    int sheets = 0;
    std::vector<uint8_t> preloaded;  // a three-pass scan, gathered into one RGB image
    size_t preloadedAt = 0;
    bool usePreloaded = false;
};

// A source over an open device; the dialog plug-in reaches the device's options through it.
std::unique_ptr<Source> NewSource(const TW_IDENTITY& identity, const std::string& device,
                                  std::shared_ptr<SaneHelper> helper, uint32_t handle) {
    auto source = std::make_unique<Source>();
    source->identity = identity;
    source->device = device;
    source->sane = std::make_unique<SaneDevice>(std::move(helper), handle);
    source->options.device = source->sane.get();
    source->options.descriptor = [](void* d, SANE_Int option) {
        return static_cast<SaneDevice*>(d)->Descriptor(option);
    };
    source->options.control = [](void* d, SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
        return static_cast<SaneDevice*>(d)->Control(option, action, value, info);
    };
    return source;
}

struct Manager {
    bool open = false;
    bool listed = false;  // SANE's device list was read in this session
    TW_UINT16 condition = TWCC_SUCCESS;
    std::vector<TW_IDENTITY> identities;
    std::vector<std::string> devices;
    size_t next = 0;
    std::shared_ptr<SaneHelper> helper;
    std::map<TW_UINT32, std::unique_ptr<Source>> sources;
};

Manager& Dsm() {
    static Manager manager;
    return manager;
}

Options Opts(Source& s) {
    return Options(*s.sane);
}

PixelKind ModeKind(const std::string& mode) {
    if (Contains(mode, "color") || Contains(mode, "colour")) return PixelKind::Rgb;
    if (Contains(mode, "lineart") || Contains(mode, "binary") || Contains(mode, "halftone") || Contains(mode, "black"))
        return PixelKind::Bw;
    return PixelKind::Gray;
}

PixelKind CurrentKind(Source& s) {
    Options o = Opts(s);
    std::string mode;
    double depth = 8;
    o.GetNumber(SANE_NAME_BIT_DEPTH, depth);
    PixelKind kind = o.GetString(SANE_NAME_SCAN_MODE, mode) ? ModeKind(mode) : PixelKind::Gray;
    if (kind == PixelKind::Gray && depth == 1) kind = PixelKind::Bw;
    return kind;
}

std::vector<double> Depths(Source& s) {
    bool range = false;
    std::vector<double> depths = Opts(s).NumberList(SANE_NAME_BIT_DEPTH, range);
    if (range) {
        std::vector<double> listed;
        for (double d : {1.0, 8.0, 16.0})
            if (d >= depths[0] && d <= depths[1]) listed.push_back(d);
        depths = listed;
    }
    return depths;
}

std::vector<PixelKind> Kinds(Source& s) {
    std::vector<PixelKind> kinds;
    auto add = [&](PixelKind k) {
        if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    };
    const std::vector<std::string> modes = Opts(s).StringList(SANE_NAME_SCAN_MODE);
    for (const std::string& m : modes) add(ModeKind(m));
    const std::vector<double> depths = Depths(s);
    if (std::find(kinds.begin(), kinds.end(), PixelKind::Gray) != kinds.end() &&
        std::find(depths.begin(), depths.end(), 1.0) != depths.end())
        add(PixelKind::Bw);
    if (kinds.empty()) add(CurrentKind(s));
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

bool SetKind(Source& s, PixelKind kind) {
    Options o = Opts(s);
    const std::vector<std::string> modes = o.StringList(SANE_NAME_SCAN_MODE);
    std::string gray;
    for (const std::string& m : modes) {
        if (ModeKind(m) == kind) {
            if (!o.SetString(SANE_NAME_SCAN_MODE, m)) return false;
            double depth = 8;
            if (kind != PixelKind::Bw && o.GetNumber(SANE_NAME_BIT_DEPTH, depth) && depth == 1)
                o.SetNumber(SANE_NAME_BIT_DEPTH, 8);
            return true;
        }
        if (ModeKind(m) == PixelKind::Gray && gray.empty()) gray = m;
    }
    // One bit per pixel as gray at depth 1 where the device has no line-art mode.
    if (kind == PixelKind::Bw && !gray.empty())
        return o.SetString(SANE_NAME_SCAN_MODE, gray) && o.SetNumber(SANE_NAME_BIT_DEPTH, 1);
    return modes.empty() && CurrentKind(s) == kind;
}

int BitsPerPixel(Source& s) {
    double depth = 8;
    Opts(s).GetNumber(SANE_NAME_BIT_DEPTH, depth);
    switch (CurrentKind(s)) {
        case PixelKind::Bw: return 1;
        case PixelKind::Gray: return static_cast<int>(depth);
        default: return static_cast<int>(depth) * 3;
    }
}

std::string FeederSource(Source& s) {
    for (const std::string& v : Opts(s).StringList(SANE_NAME_SCAN_SOURCE))
        if (Contains(v, "adf") || Contains(v, "feeder") || Contains(v, "automatic document")) return v;
    return {};
}

std::string FlatbedSource(Source& s) {
    const std::string feeder = FeederSource(s);
    for (const std::string& v : Opts(s).StringList(SANE_NAME_SCAN_SOURCE))
        if (v != feeder) return v;
    return {};
}

bool FeederSelected(Source& s) {
    std::string current;
    const std::string feeder = FeederSource(s);
    return !feeder.empty() && Opts(s).GetString(SANE_NAME_SCAN_SOURCE, current) && current == feeder;
}

double Resolution(Source& s, bool y) {
    double value = 0;
    Options o = Opts(s);
    if (o.GetNumber(y ? SANE_NAME_SCAN_Y_RESOLUTION : SANE_NAME_SCAN_X_RESOLUTION, value)) return value;
    if (o.GetNumber(SANE_NAME_SCAN_RESOLUTION, value)) return value;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Capabilities

TW_UINT16 Fail(Source& s, TW_UINT16 condition) {
    s.condition = condition;
    return TWRC_FAILURE;
}

// Reads the value the application sends (one value, or the current item of an enumeration).
bool SentValue(const TW_CAPABILITY& cap, double& value) {
    CapValues v;
    if (!ReadContainer(cap.ConType, cap.hContainer, v)) return false;
    if (cap.ConType != TWON_ONEVALUE && cap.ConType != TWON_ENUMERATION) return false;
    value = v.Current;
    return true;
}

HGLOBAL Enumerate(TW_UINT16 type, const std::vector<double>& items, double current) {
    size_t index = 0;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == current) index = i;
    return MakeEnumeration(type, items, index, 0);
}

TW_UINT16 ResolutionCap(Source& s, TW_CAPABILITY& cap, TW_UINT16 msg, bool y) {
    Options o = Opts(s);
    const char* own = y ? SANE_NAME_SCAN_Y_RESOLUTION : SANE_NAME_SCAN_X_RESOLUTION;
    const char* name = o.Has(own) ? own : SANE_NAME_SCAN_RESOLUTION;
    if (!o.Has(name)) return Fail(s, TWCC_CAPUNSUPPORTED);
    if (msg == MSG_SET) {
        double value = 0;
        if (!SentValue(cap, value) || value <= 0) return Fail(s, TWCC_BADVALUE);
        if (!o.SetNumber(name, value)) return Fail(s, TWCC_BADVALUE);
        return TWRC_SUCCESS;
    }
    const double current = Resolution(s, y);
    bool range = false;
    const std::vector<double> allowed = o.NumberList(name, range);
    if (msg == MSG_GET && range) {
        cap.ConType = TWON_RANGE;
        cap.hContainer = MakeRange(TWTY_FIX32, allowed[0], allowed[1], allowed[2], current, current);
    } else if (msg == MSG_GET && !allowed.empty()) {
        cap.ConType = TWON_ENUMERATION;
        cap.hContainer = Enumerate(TWTY_FIX32, allowed, current);
    } else {
        cap.ConType = TWON_ONEVALUE;
        cap.hContainer = MakeOneValue(TWTY_FIX32, current);
    }
    return TWRC_SUCCESS;
}

// A capability whose values are a fixed list the source keeps itself.
TW_UINT16 ListCap(Source& s, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16 type, const std::vector<double>& items,
                  double current, const std::function<bool(double)>& set) {
    if (msg == MSG_SET) {
        double value = 0;
        if (!SentValue(cap, value)) return Fail(s, TWCC_BADVALUE);
        if (std::find(items.begin(), items.end(), value) == items.end() || !set(value)) return Fail(s, TWCC_BADVALUE);
        return TWRC_SUCCESS;
    }
    if (msg == MSG_GET) {
        cap.ConType = TWON_ENUMERATION;
        cap.hContainer = Enumerate(type, items, current);
    } else {
        cap.ConType = TWON_ONEVALUE;
        cap.hContainer = MakeOneValue(type, current);
    }
    return TWRC_SUCCESS;
}

TW_UINT16 Capability(Source& s, TW_CAPABILITY& cap, TW_UINT16 msg) {
    if (msg == MSG_RESET) msg = MSG_GETCURRENT;
    if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT && msg != MSG_SET)
        return Fail(s, TWCC_BADPROTOCOL);
    if (msg == MSG_SET && s.state != 4) return Fail(s, TWCC_SEQERROR);
    Options o = Opts(s);
    switch (cap.Cap) {
        case ICAP_PIXELTYPE: {
            std::vector<double> items;
            for (PixelKind k : Kinds(s)) items.push_back(static_cast<double>(k));
            return ListCap(s, cap, msg, TWTY_UINT16, items, static_cast<double>(CurrentKind(s)),
                           [&](double v) { return SetKind(s, static_cast<PixelKind>(static_cast<int>(v))); });
        }
        case ICAP_BITDEPTH: {
            const PixelKind kind = CurrentKind(s);
            std::vector<double> items;
            if (kind == PixelKind::Bw) {
                items = {1};
            } else {
                for (double d : Depths(s))
                    if (d >= 8) items.push_back(kind == PixelKind::Rgb ? d * 3 : d);
                if (items.empty()) items = {kind == PixelKind::Rgb ? 24.0 : 8.0};
            }
            return ListCap(s, cap, msg, TWTY_UINT16, items, BitsPerPixel(s), [&](double v) {
                if (kind == PixelKind::Bw) return true;
                const double depth = kind == PixelKind::Rgb ? v / 3 : v;
                return !o.Has(SANE_NAME_BIT_DEPTH) || o.SetNumber(SANE_NAME_BIT_DEPTH, depth);
            });
        }
        case ICAP_XRESOLUTION: return ResolutionCap(s, cap, msg, false);
        case ICAP_YRESOLUTION: return ResolutionCap(s, cap, msg, true);
        case ICAP_UNITS:
            return ListCap(s, cap, msg, TWTY_UINT16, {TWUN_INCHES}, TWUN_INCHES, [](double) { return true; });
        case ICAP_PIXELFLAVOR:
            return ListCap(s, cap, msg, TWTY_UINT16, {TWPF_CHOCOLATE, TWPF_VANILLA}, s.pixelFlavor, [&](double v) {
                s.pixelFlavor = static_cast<TW_UINT16>(v);
                return true;
            });
        case ICAP_COMPRESSION:
            return ListCap(s, cap, msg, TWTY_UINT16, {TWCP_NONE}, TWCP_NONE, [](double) { return true; });
        case ICAP_PLANARCHUNKY:
            return ListCap(s, cap, msg, TWTY_UINT16, {TWPC_CHUNKY}, TWPC_CHUNKY, [](double) { return true; });
        case ICAP_IMAGEFILEFORMAT:
            return ListCap(s, cap, msg, TWTY_UINT16, {TWFF_BMP}, TWFF_BMP, [](double) { return true; });
        case ICAP_XFERMECH:
            return ListCap(s, cap, msg, TWTY_UINT16, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}, s.xferMech, [&](double v) {
                s.xferMech = static_cast<TW_UINT16>(v);
                return true;
            });
        case CAP_FEEDERENABLED: {
            if (FeederSource(s).empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            return ListCap(s, cap, msg, TWTY_BOOL, {0, 1}, FeederSelected(s) ? 1 : 0, [&](double v) {
                const std::string value = v != 0 ? FeederSource(s) : FlatbedSource(s);
                return !value.empty() && o.SetString(SANE_NAME_SCAN_SOURCE, value);
            });
        }
        case CAP_FEEDERLOADED:
            if (msg == MSG_SET) return Fail(s, TWCC_CAPBADOPERATION);
            if (FeederSource(s).empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(TWTY_BOOL, FeederSelected(s) ? 1 : 0);
            return TWRC_SUCCESS;
        case CAP_AUTOFEED:
            if (FeederSource(s).empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            return ListCap(s, cap, msg, TWTY_BOOL, {0, 1}, s.autoFeed ? 1 : 0, [&](double v) {
                s.autoFeed = v != 0;
                return true;
            });
        case CAP_INDICATORS:
            return ListCap(s, cap, msg, TWTY_BOOL, {0, 1}, s.indicators ? 1 : 0, [&](double v) {
                s.indicators = v != 0;
                return true;
            });
        case CAP_DEVICEONLINE:
            if (msg == MSG_SET) return Fail(s, TWCC_CAPBADOPERATION);
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(TWTY_BOOL, 1);
            return TWRC_SUCCESS;
        case CAP_XFERCOUNT:
            if (msg == MSG_SET) {
                double value = 0;
                if (!SentValue(cap, value) || value == 0 || value < -1) return Fail(s, TWCC_BADVALUE);
                s.xferCount = static_cast<int>(value);
                return TWRC_SUCCESS;
            }
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(TWTY_INT16, s.xferCount);
            return TWRC_SUCCESS;
        case ICAP_PHYSICALWIDTH:
        case ICAP_PHYSICALHEIGHT: {
            if (msg == MSG_SET) return Fail(s, TWCC_CAPBADOPERATION);
            bool range = false;
            const std::vector<double> extent =
                o.NumberList(cap.Cap == ICAP_PHYSICALWIDTH ? SANE_NAME_SCAN_BR_X : SANE_NAME_SCAN_BR_Y, range);
            if (extent.empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            const double mm = range ? extent[1] : *std::max_element(extent.begin(), extent.end());
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(TWTY_FIX32, mm / 25.4);
            return TWRC_SUCCESS;
        }
        default: return Fail(s, TWCC_CAPUNSUPPORTED);
    }
}

// ---------------------------------------------------------------------------------------------
// Scanning

void EndScan(Source& s) {
    // Safe at any moment: the helper stops a backend's reader thread only where it holds no lock.
    if (s.sane && s.started) s.sane->Cancel();
    s.started = false;
    s.done = false;
    s.preloaded.clear();
    s.usePreloaded = false;
}

// A failed or cancelled transfer leaves the source ready to be told to end it (state 6).
TW_UINT16 FailScan(Source& s, SANE_Status status) {
    if (s.state == 7) s.state = 6;
    if (status == SANE_STATUS_CANCELLED) return TWRC_CANCEL;
    return Fail(s, ConditionFor(status));
}

// Reads a three-pass scan's frames (red, green, blue) into one interleaved image.
SANE_Status Preload(Source& s) {
    const SANE_Parameters first = s.params;
    const size_t plane = static_cast<size_t>(first.bytes_per_line) * static_cast<size_t>(std::max(first.lines, 0));
    if (first.depth != 8 || first.lines <= 0) return SANE_STATUS_UNSUPPORTED;
    s.preloaded.assign(plane * 3, 0);
    SANE_Parameters p = first;
    for (int frame = 0; frame < 3; ++frame) {
        if (frame > 0) {
            const SANE_Status st = s.sane->Start();
            if (st != SANE_STATUS_GOOD) return st;
            s.sane->Parameters(p);
        }
        const int channel = p.format == SANE_FRAME_RED ? 0 : p.format == SANE_FRAME_GREEN ? 1 : 2;
        std::vector<uint8_t> data(plane);
        size_t got = 0;
        while (got < plane) {
            SANE_Int len = 0;
            const SANE_Status st = s.sane->Read(data.data() + got,
                                             static_cast<SANE_Int>(std::min<size_t>(plane - got, 1 << 20)), &len);
            if (st == SANE_STATUS_EOF) break;
            if (st != SANE_STATUS_GOOD) return st;
            got += static_cast<size_t>(len);
        }
        for (size_t i = 0; i < plane; ++i) s.preloaded[i * 3 + static_cast<size_t>(channel)] = data[i];
        if (p.last_frame) break;
    }
    s.params.format = SANE_FRAME_RGB;
    s.params.bytes_per_line = first.bytes_per_line * 3;
    s.bytesPerRow = s.params.bytes_per_line;
    s.usePreloaded = true;
    s.preloadedAt = 0;
    return SANE_STATUS_GOOD;
}

// Starts the scan of the current sheet if it has not started; SANE_STATUS_GOOD when it runs.
SANE_Status EnsureStarted(Source& s) {
    if (s.started) return SANE_STATUS_GOOD;
    if (s.deferred != SANE_STATUS_GOOD) {
        const SANE_Status st = s.deferred;
        s.deferred = SANE_STATUS_GOOD;
        return st;
    }
    s.xResolution = Resolution(s, false);
    s.yResolution = Resolution(s, true);
    s.feederScan = FeederSelected(s);
    SANE_Status st = s.sane->Start();
    if (st != SANE_STATUS_GOOD) return st;
    s.started = true;
    s.done = false;
    s.rowsDone = 0;
    st = s.sane->Parameters(s.params);
    if (st != SANE_STATUS_GOOD) {
        EndScan(s);
        return st;
    }
    s.bytesPerRow = s.params.bytes_per_line;
    if (s.params.format == SANE_FRAME_RED || s.params.format == SANE_FRAME_GREEN ||
        s.params.format == SANE_FRAME_BLUE) {
        st = Preload(s);
        if (st != SANE_STATUS_GOOD) {
            EndScan(s);
            return st;
        }
    } else if (s.params.format != SANE_FRAME_GRAY && s.params.format != SANE_FRAME_RGB) {
        EndScan(s);
        return SANE_STATUS_UNSUPPORTED;
    }
    if (s.bytesPerRow <= 0 || s.params.pixels_per_line <= 0 ||
        (s.params.depth != 1 && s.params.depth != 8 && s.params.depth != 16)) {
        EndScan(s);
        return SANE_STATUS_UNSUPPORTED;
    }
    return SANE_STATUS_GOOD;
}

bool LengthKnown(const Source& s) {
    return s.params.lines > 0;
}

// Reads up to maxRows whole rows into out; rows receives how many arrived. At the end of the data
// (or of the image) done is set; the end-of-file of the frame is read so the next sheet can start.
SANE_Status ReadRows(Source& s, uint8_t* out, int maxRows, int& rows) {
    rows = 0;
    if (LengthKnown(s)) maxRows = std::min(maxRows, s.params.lines - s.rowsDone);
    const size_t row = static_cast<size_t>(s.bytesPerRow);
    const size_t want = row * static_cast<size_t>(std::max(maxRows, 0));
    size_t got = 0;
    bool eof = false;
    if (s.usePreloaded) {
        got = std::min(want, s.preloaded.size() - s.preloadedAt);
        std::memcpy(out, s.preloaded.data() + s.preloadedAt, got);
        s.preloadedAt += got;
        eof = s.preloadedAt >= s.preloaded.size();
    } else {
        while (got < want) {
            SANE_Int len = 0;
            const SANE_Status st =
                s.sane->Read(out + got, static_cast<SANE_Int>(std::min<size_t>(want - got, 1 << 24)), &len);
            if (st == SANE_STATUS_EOF) {
                eof = true;
                break;
            }
            if (st != SANE_STATUS_GOOD) return st;
            got += static_cast<size_t>(len);
        }
    }
    rows = static_cast<int>(got / row);
    if (got % row != 0) {  // a last row cut short is kept, its rest white
        std::memset(out + got, s.params.depth == 1 ? 0x00 : 0xff, row - got % row);
        ++rows;
    }
    s.rowsDone += rows;
    if (eof || (LengthKnown(s) && s.rowsDone >= s.params.lines)) {
        if (!eof && !s.usePreloaded) {
            // Drain to the end of the frame.
            uint8_t scrap[4096];
            SANE_Int len = 0;
            while (s.sane->Read(scrap, sizeof scrap, &len) == SANE_STATUS_GOOD) {
            }
        }
        s.done = true;
    }
    return SANE_STATUS_GOOD;
}

// Rows as TWAIN carries them: for bilevel and gray images, chocolate means 0 = black, so SANE's
// 1-bit data (1 = black) is inverted; vanilla inverts gray data instead.
void ToTwainRows(const Source& s, uint8_t* data, size_t bytes) {
    const bool bilevel = s.params.depth == 1;
    const bool gray = s.params.format == SANE_FRAME_GRAY;
    if (!gray) return;
    const bool invert = bilevel ? s.pixelFlavor == TWPF_CHOCOLATE : s.pixelFlavor == TWPF_VANILLA;
    if (!invert) return;
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(~data[i]);
}

TW_UINT16 ImageInfo(Source& s, TW_IMAGEINFO& info) {
    if (s.state < 6) return Fail(s, TWCC_SEQERROR);
    const SANE_Status st = EnsureStarted(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    std::memset(&info, 0, sizeof info);
    info.XResolution = DoubleToFix32(s.xResolution);
    info.YResolution = DoubleToFix32(s.yResolution);
    info.ImageWidth = s.params.pixels_per_line;
    info.ImageLength = LengthKnown(s) ? s.params.lines : s.done ? s.rowsDone : -1;
    const bool rgb = s.params.format == SANE_FRAME_RGB;
    info.SamplesPerPixel = rgb ? 3 : 1;
    for (int i = 0; i < info.SamplesPerPixel; ++i) info.BitsPerSample[i] = static_cast<TW_INT16>(s.params.depth);
    info.BitsPerPixel = static_cast<TW_INT16>(s.params.depth * info.SamplesPerPixel);
    info.Planar = 0;
    info.PixelType = static_cast<TW_INT16>(rgb ? TWPT_RGB : s.params.depth == 1 ? TWPT_BW : TWPT_GRAY);
    info.Compression = TWCP_NONE;
    return TWRC_SUCCESS;
}

int RowsPerStrip(const Source& s) {
    return std::max(1, (256 * 1024) / std::max(1, s.bytesPerRow));
}

TW_UINT16 SetupMem(Source& s, TW_SETUPMEMXFER& setup) {
    if (s.state < 6) return Fail(s, TWCC_SEQERROR);
    const SANE_Status st = EnsureStarted(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    setup.MinBufSize = static_cast<TW_UINT32>(s.bytesPerRow);
    setup.MaxBufSize = 64u << 20;
    setup.Preferred = static_cast<TW_UINT32>(s.bytesPerRow) * static_cast<TW_UINT32>(RowsPerStrip(s));
    return TWRC_SUCCESS;
}

TW_UINT16 MemXfer(Source& s, TW_IMAGEMEMXFER& xfer) {
    if (s.state < 6) return Fail(s, TWCC_SEQERROR);
    SANE_Status st = EnsureStarted(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    s.state = 7;
    const bool handle = (xfer.Memory.Flags & TWMF_HANDLE) != 0;
    auto* buffer =
        static_cast<uint8_t*>(handle ? GlobalLock(static_cast<HGLOBAL>(xfer.Memory.TheMem)) : xfer.Memory.TheMem);
    if (!buffer) return Fail(s, TWCC_BADVALUE);
    const int capacity = static_cast<int>(xfer.Memory.Length / static_cast<TW_UINT32>(s.bytesPerRow));
    int rows = 0;
    const int y = s.rowsDone;
    if (capacity < 1) {
        st = SANE_STATUS_INVAL;
    } else if (!s.done) {
        st = ReadRows(s, buffer, capacity, rows);
    }
    if (st == SANE_STATUS_GOOD) ToTwainRows(s, buffer, static_cast<size_t>(rows) * static_cast<size_t>(s.bytesPerRow));
    if (handle) GlobalUnlock(static_cast<HGLOBAL>(xfer.Memory.TheMem));
    if (st != SANE_STATUS_GOOD) {
        EndScan(s);
        return FailScan(s, st);
    }
    xfer.Compression = TWCP_NONE;
    xfer.BytesPerRow = static_cast<TW_UINT32>(s.bytesPerRow);
    xfer.Columns = static_cast<TW_UINT32>(s.params.pixels_per_line);
    xfer.Rows = static_cast<TW_UINT32>(rows);
    xfer.XOffset = 0;
    xfer.YOffset = static_cast<TW_UINT32>(y);
    xfer.BytesWritten = static_cast<TW_UINT32>(rows * s.bytesPerRow);
    return s.done ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// The whole sheet as a packed DIB (bottom-up rows; 1 bit with a black-then-white table, 8-bit gray
// with a gray table, or 24-bit colour; 16-bit samples keep their high byte).
SANE_Status ReadDib(Source& s, HGLOBAL& out) {
    std::vector<uint8_t> rows;  // top-down, SANE's layout
    const size_t row = static_cast<size_t>(s.bytesPerRow);
    while (!s.done) {
        const int chunk = LengthKnown(s) ? s.params.lines : RowsPerStrip(s);
        const size_t at = rows.size();
        rows.resize(at + row * static_cast<size_t>(chunk));
        int got = 0;
        const SANE_Status st = ReadRows(s, rows.data() + at, chunk, got);
        if (st != SANE_STATUS_GOOD) return st;
        rows.resize(at + row * static_cast<size_t>(got));
        if (got == 0 && !s.done) return SANE_STATUS_IO_ERROR;
    }
    const int width = s.params.pixels_per_line;
    const int height = static_cast<int>(rows.size() / row);
    if (height <= 0) return SANE_STATUS_IO_ERROR;
    const bool rgb = s.params.format == SANE_FRAME_RGB;
    const int depth = s.params.depth;
    const int bits = depth == 1 ? 1 : rgb ? 24 : 8;
    const size_t stride = ((static_cast<size_t>(width) * static_cast<size_t>(bits) + 31) / 32) * 4;
    const size_t colours = bits == 1 ? 2 : bits == 8 ? 256 : 0;
    const size_t header = 40 + colours * 4;
    out = GlobalAlloc(GHND, header + stride * static_cast<size_t>(height));
    auto* dib = static_cast<uint8_t*>(GlobalLock(out));
    if (!dib) {
        GlobalFree(out);
        out = nullptr;
        return SANE_STATUS_NO_MEM;
    }
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(dib + at, &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(dib + at, &v, 2); };
    const uint32_t ppm = static_cast<uint32_t>(std::lround(s.xResolution / 0.0254));
    const uint32_t ppmY = static_cast<uint32_t>(std::lround(s.yResolution / 0.0254));
    put32(0, 40);
    put32(4, static_cast<uint32_t>(width));
    put32(8, static_cast<uint32_t>(height));
    put16(12, 1);
    put16(14, static_cast<uint16_t>(bits));
    put32(16, 0);
    put32(20, static_cast<uint32_t>(stride * static_cast<size_t>(height)));
    put32(24, ppm);
    put32(28, ppmY);
    put32(32, static_cast<uint32_t>(colours));
    put32(36, 0);
    for (size_t i = 0; i < colours; ++i) {
        const uint8_t v = bits == 1 ? static_cast<uint8_t>(i * 255) : static_cast<uint8_t>(i);
        dib[40 + i * 4] = dib[41 + i * 4] = dib[42 + i * 4] = v;
    }
    const bool vanillaGray = !rgb && depth != 1 && s.pixelFlavor == TWPF_VANILLA;
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = rows.data() + static_cast<size_t>(y) * row;
        uint8_t* dst = dib + header + static_cast<size_t>(height - 1 - y) * stride;
        if (depth == 1) {
            // SANE's 1 = black becomes the table's index 0 (black).
            for (size_t i = 0; i < (static_cast<size_t>(width) + 7) / 8; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
        } else if (rgb) {
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    uint8_t v;
                    if (depth == 16) {
                        uint16_t w;
                        std::memcpy(&w, src + (static_cast<size_t>(x) * 3 + static_cast<size_t>(c)) * 2, 2);
                        v = static_cast<uint8_t>(w >> 8);
                    } else {
                        v = src[static_cast<size_t>(x) * 3 + static_cast<size_t>(c)];
                    }
                    dst[static_cast<size_t>(x) * 3 + 2 - static_cast<size_t>(c)] = v;
                }
            }
        } else {
            for (int x = 0; x < width; ++x) {
                uint8_t v;
                if (depth == 16) {
                    uint16_t w;
                    std::memcpy(&w, src + static_cast<size_t>(x) * 2, 2);
                    v = static_cast<uint8_t>(w >> 8);
                } else {
                    v = src[x];
                }
                dst[x] = vanillaGray ? static_cast<uint8_t>(~v) : v;
            }
        }
    }
    GlobalUnlock(out);
    return SANE_STATUS_GOOD;
}

TW_UINT16 NativeXfer(Source& s, TW_HANDLE* result) {
    if (s.state != 6) return Fail(s, TWCC_SEQERROR);
    SANE_Status st = EnsureStarted(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    HGLOBAL dib = nullptr;
    st = ReadDib(s, dib);
    if (st != SANE_STATUS_GOOD) {
        EndScan(s);
        return FailScan(s, st);
    }
    *result = dib;
    s.state = 7;
    return TWRC_XFERDONE;
}

TW_UINT16 FileXfer(Source& s) {
    if (s.state != 6) return Fail(s, TWCC_SEQERROR);
    SANE_Status st = EnsureStarted(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    HGLOBAL dib = nullptr;
    st = ReadDib(s, dib);
    if (st != SANE_STATUS_GOOD) {
        EndScan(s);
        return FailScan(s, st);
    }
    const size_t size = GlobalSize(dib);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(dib));
    uint32_t colours = 0;
    std::memcpy(&colours, bytes + 32, 4);
    uint8_t head[14] = {'B', 'M'};
    const uint32_t total = static_cast<uint32_t>(size + 14), offset = 14 + 40 + colours * 4;
    std::memcpy(head + 2, &total, 4);
    std::memcpy(head + 10, &offset, 4);
    bool ok = false;
    if (FILE* f = std::fopen(s.fileName.c_str(), "wb")) {
        ok = std::fwrite(head, 1, sizeof head, f) == sizeof head && std::fwrite(bytes, 1, size, f) == size;
        ok = std::fclose(f) == 0 && ok;
    }
    GlobalUnlock(dib);
    GlobalFree(dib);
    if (!ok) {
        std::remove(s.fileName.c_str());
        return Fail(s, TWCC_FILEWRITEERROR);
    }
    s.state = 7;
    return TWRC_XFERDONE;
}

// The end of one sheet: with the feeder on, the next sheet is started at once to learn whether
// there is one; a failure there is reported when that sheet's image info is asked for.
TW_UINT16 EndXfer(Source& s, TW_PENDINGXFERS& pending) {
    if (s.state != 6 && s.state != 7) return Fail(s, TWCC_SEQERROR);
    // Each sheet's scan is ended before the next starts, so the backend has finished with it
    // (its reader has stopped) whatever the next sheet brings.
    EndScan(s);
    s.preloaded.clear();
    s.usePreloaded = false;
    ++s.sheets;
    pending.EOJ = 0;
    bool more = false;
    if (s.feederScan && (s.xferCount < 0 || s.sheets < s.xferCount)) {
        const SANE_Status st = EnsureStarted(s);
        if (st == SANE_STATUS_GOOD) {
            more = true;
        } else if (st != SANE_STATUS_NO_DOCS && st != SANE_STATUS_CANCELLED) {
            s.deferred = st;
            more = true;
        }
    }
    if (more) {
        pending.Count = static_cast<TW_UINT16>(-1);
        s.state = 6;
    } else {
        EndScan(s);
        s.sane->Cancel();
        pending.Count = 0;
        s.state = 5;
    }
    return TWRC_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The user interface

void DialogDone(void* context, int scan) {
    auto* s = static_cast<Source*>(context);
    s->dialog = nullptr;  // the plug-in frees the dialog itself once it has ended
    s->pendingMessage = !scan ? MSG_CLOSEDSREQ : s->settingsOnly ? MSG_CLOSEDSOK : MSG_XFERREADY;
}

TW_UINT16 Enable(Source& s, const TW_USERINTERFACE& ui, bool settingsOnly) {
    if (s.state != 4) return Fail(s, TWCC_SEQERROR);
    s.state = 5;
    s.showUI = ui.ShowUI != 0 || settingsOnly;
    s.settingsOnly = settingsOnly;
    s.sheets = 0;
    s.deferred = SANE_STATUS_GOOD;
    s.pendingMessage = MSG_NULL;
    if (s.showUI) {
        DialogPlugin& plugin = Plugin();
        if (plugin.open)
            s.dialog =
                plugin.open(ui.hParent, &s.options, s.identity.ProductName, settingsOnly ? 1 : 0, &DialogDone, &s);
        if (!s.dialog && settingsOnly) {
            s.state = 4;
            return Fail(s, TWCC_OPERATIONERROR);
        }
        // Without a dialog the source scans as if none had been asked for.
        if (!s.dialog) s.showUI = false;
    }
    if (!s.showUI) s.pendingMessage = MSG_XFERREADY;
    return TWRC_SUCCESS;
}

void CloseDialog(Source& s) {
    if (s.dialog && Plugin().close) Plugin().close(s.dialog);
    s.dialog = nullptr;
}

TW_UINT16 Disable(Source& s) {
    if (s.state != 5) return Fail(s, TWCC_SEQERROR);
    CloseDialog(s);
    EndScan(s);
    s.pendingMessage = MSG_NULL;
    s.state = 4;
    return TWRC_SUCCESS;
}

TW_UINT16 ProcessEvent(Source& s, TW_EVENT& event) {
    event.TWMessage = MSG_NULL;
    if (s.state < 5 || s.pendingMessage == MSG_NULL) return TWRC_NOTDSEVENT;
    event.TWMessage = s.pendingMessage;
    s.pendingMessage = MSG_NULL;
    if (event.TWMessage == MSG_XFERREADY) s.state = 6;
    return TWRC_DSEVENT;
}

// ---------------------------------------------------------------------------------------------
// Triplets

TW_UINT16 SourceEntry(Source& s, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    if (dat == DAT_STATUS && msg == MSG_GET) {
        if (!data) return TWRC_FAILURE;
        auto* status = static_cast<TW_STATUS*>(data);
        status->ConditionCode = s.condition;
        status->Reserved = 0;
        s.condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    s.condition = TWCC_SUCCESS;
    if (!data && !(dg == DG_IMAGE && dat == DAT_IMAGEFILEXFER)) return Fail(s, TWCC_BADVALUE);
    if (dg == DG_CONTROL) {
        switch (dat) {
            case DAT_CAPABILITY: return Capability(s, *static_cast<TW_CAPABILITY*>(data), msg);
            case DAT_USERINTERFACE:
                if (msg == MSG_ENABLEDS || msg == MSG_ENABLEDSUIONLY)
                    return Enable(s, *static_cast<TW_USERINTERFACE*>(data), msg == MSG_ENABLEDSUIONLY);
                if (msg == MSG_DISABLEDS) return Disable(s);
                break;
            case DAT_EVENT:
                if (msg == MSG_PROCESSEVENT) return ProcessEvent(s, *static_cast<TW_EVENT*>(data));
                break;
            case DAT_PENDINGXFERS: {
                auto& pending = *static_cast<TW_PENDINGXFERS*>(data);
                if (msg == MSG_ENDXFER) return EndXfer(s, pending);
                if (msg == MSG_RESET) {
                    if (s.state != 6) return Fail(s, TWCC_SEQERROR);
                    EndScan(s);
                    s.deferred = SANE_STATUS_GOOD;
                    pending.Count = 0;
                    s.state = 5;
                    return TWRC_SUCCESS;
                }
                if (msg == MSG_GET) {
                    pending.Count = s.state >= 6 ? static_cast<TW_UINT16>(-1) : 0;
                    return TWRC_SUCCESS;
                }
                break;
            }
            case DAT_SETUPMEMXFER:
                if (msg == MSG_GET) return SetupMem(s, *static_cast<TW_SETUPMEMXFER*>(data));
                break;
            case DAT_SETUPFILEXFER: {
                auto& setup = *static_cast<TW_SETUPFILEXFER*>(data);
                if (msg == MSG_GET || msg == MSG_GETDEFAULT) {
                    std::memset(setup.FileName, 0, sizeof setup.FileName);
                    std::memcpy(setup.FileName, s.fileName.data(), std::min<size_t>(s.fileName.size(), 255));
                    setup.Format = s.fileFormat;
                    setup.VRefNum = 0;
                    return TWRC_SUCCESS;
                }
                if (msg == MSG_SET) {
                    if (setup.Format != TWFF_BMP) return Fail(s, TWCC_BADVALUE);
                    s.fileName.assign(setup.FileName, strnlen(setup.FileName, sizeof setup.FileName));
                    return TWRC_SUCCESS;
                }
                break;
            }
            default: break;
        }
        return Fail(s, TWCC_BADPROTOCOL);
    }
    if (dg == DG_IMAGE) {
        switch (dat) {
            case DAT_IMAGEINFO:
                if (msg == MSG_GET) return ImageInfo(s, *static_cast<TW_IMAGEINFO*>(data));
                break;
            case DAT_IMAGEMEMXFER:
                if (msg == MSG_GET) return MemXfer(s, *static_cast<TW_IMAGEMEMXFER*>(data));
                break;
            case DAT_IMAGENATIVEXFER:
                if (msg == MSG_GET) return NativeXfer(s, static_cast<TW_HANDLE*>(data));
                break;
            case DAT_IMAGEFILEXFER:
                if (msg == MSG_GET) return FileXfer(s);
                break;
            default: break;
        }
    }
    return Fail(s, TWCC_BADPROTOCOL);
}

TW_UINT16 ManagerFail(TW_UINT16 condition) {
    Dsm().condition = condition;
    return TWRC_FAILURE;
}

// Reads SANE's device list once per session (finding devices can take seconds: network scanners).
void LoadDevices(Manager& m) {
    if (m.listed) return;
    m.listed = true;
    m.identities.clear();
    m.devices.clear();
    std::vector<SaneDeviceRecord> list;
    if (m.helper->GetDevices(false, list) != SANE_STATUS_GOOD) return;
    for (size_t i = 0; i < list.size(); ++i) {
        const SaneDeviceRecord& d = list[i];
        TW_IDENTITY id{};
        id.Id = static_cast<TW_UINT32>(i + 1);
        id.Version.MajorNum = 1;
        id.Version.MinorNum = 0;
        id.Version.Language = 13;  // English
        id.Version.Country = 1;
        CopyStr32(id.Version.Info, d.model);
        id.ProtocolMajor = 1;
        id.ProtocolMinor = 9;
        id.SupportedGroups = DG_CONTROL_AND_IMAGE;
        CopyStr32(id.Manufacturer, d.vendor);
        CopyStr32(id.ProductFamily, d.type);
        CopyStr32(id.ProductName, ProductNameFor(d.name));
        m.identities.push_back(id);
        m.devices.push_back(d.name);
    }
}

TW_UINT16 OpenSource(Manager& m, TW_IDENTITY& wanted) {
    // A source named by its SANE device name opens without searching for devices first.
    if (!m.listed && wanted.ProductName[0] != 0 && strnlen(wanted.ProductName, 34) < 33) {
        const std::string device(wanted.ProductName, strnlen(wanted.ProductName, 34));
        uint32_t handle = 0;
        if (m.helper->Open(device, handle) == SANE_STATUS_GOOD) {
            TW_IDENTITY id = wanted;
            id.Id = 1000;  // beyond the list's ids
            id.ProtocolMajor = 1;
            id.ProtocolMinor = 9;
            id.SupportedGroups = DG_CONTROL_AND_IMAGE;
            auto source = NewSource(id, device, m.helper, handle);
            if (m.sources.count(id.Id)) return ManagerFail(TWCC_MAXCONNECTIONS);
            m.sources[id.Id] = std::move(source);
            wanted = id;
            return TWRC_SUCCESS;
        }
    }
    LoadDevices(m);
    size_t index = m.identities.size();
    if (wanted.ProductName[0] == 0) {
        if (m.identities.empty()) return ManagerFail(TWCC_NODS);
        index = 0;
    } else {
        for (size_t i = 0; i < m.identities.size(); ++i)
            if (std::strncmp(m.identities[i].ProductName, wanted.ProductName, 34) == 0) index = i;
        if (index == m.identities.size()) return ManagerFail(TWCC_NODS);
    }
    const TW_IDENTITY& id = m.identities[index];
    if (m.sources.count(id.Id)) return ManagerFail(TWCC_MAXCONNECTIONS);
    uint32_t handle = 0;
    const SANE_Status st = m.helper->Open(m.devices[index], handle);
    if (st != SANE_STATUS_GOOD) return ManagerFail(ConditionFor(st));
    auto source = NewSource(id, m.devices[index], m.helper, handle);
    m.sources[id.Id] = std::move(source);
    wanted = id;
    return TWRC_SUCCESS;
}

void CloseSource(Manager& m, TW_UINT32 id) {
    auto it = m.sources.find(id);
    if (it == m.sources.end()) return;
    Source& s = *it->second;
    CloseDialog(s);
    EndScan(s);
    m.sources.erase(it);  // closes the device
}

TW_UINT16 ManagerEntry(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    Manager& m = Dsm();
    if (dat == DAT_STATUS && msg == MSG_GET) {
        if (!data) return TWRC_FAILURE;
        static_cast<TW_STATUS*>(data)->ConditionCode = m.condition;
        static_cast<TW_STATUS*>(data)->Reserved = 0;
        m.condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    m.condition = TWCC_SUCCESS;
    if (dat == DAT_PARENT) {
        if (msg == MSG_OPENDSM) {
            if (m.open) return ManagerFail(TWCC_SEQERROR);
            // SANE starts in a helper of this session; it ends with the session.
            std::string error;
            m.helper = SaneHelper::Start(error);
            if (!m.helper) return ManagerFail(TWCC_BUMMER);
            m.open = true;
            m.listed = false;
            return TWRC_SUCCESS;
        }
        if (msg == MSG_CLOSEDSM) {
            if (!m.open) return ManagerFail(TWCC_SEQERROR);
            // Sources the application left open are closed with the manager.
            while (!m.sources.empty()) CloseSource(m, m.sources.begin()->first);
            m.identities.clear();
            m.devices.clear();
            m.helper.reset();
            m.open = false;
            return TWRC_SUCCESS;
        }
        return ManagerFail(TWCC_BADPROTOCOL);
    }
    if (dat != DAT_IDENTITY || !data) return ManagerFail(TWCC_BADPROTOCOL);
    if (!m.open) return ManagerFail(TWCC_SEQERROR);
    auto& identity = *static_cast<TW_IDENTITY*>(data);
    switch (msg) {
        case MSG_GETFIRST:
            LoadDevices(m);
            m.next = 0;
            [[fallthrough]];
        case MSG_GETNEXT:
            if (m.next >= m.identities.size()) return TWRC_ENDOFLIST;
            identity = m.identities[m.next++];
            return TWRC_SUCCESS;
        case MSG_GETDEFAULT:
            LoadDevices(m);
            if (m.identities.empty()) return ManagerFail(TWCC_NODS);
            identity = m.identities.front();
            return TWRC_SUCCESS;
        case MSG_USERSELECT: {
            LoadDevices(m);
            if (m.identities.empty()) return ManagerFail(TWCC_NODS);
            DialogPlugin& plugin = Plugin();
            if (!plugin.select) {
                identity = m.identities.front();
                return TWRC_SUCCESS;
            }
            std::vector<const char*> names, titles;
            std::vector<std::string> texts;
            for (const TW_IDENTITY& id : m.identities)
                texts.push_back(std::string(id.Manufacturer) + " " + id.Version.Info);
            for (size_t i = 0; i < m.identities.size(); ++i) {
                names.push_back(m.identities[i].ProductName);
                titles.push_back(texts[i].c_str());
            }
            const int chosen = plugin.select(nullptr, names.data(), titles.data(), static_cast<int>(names.size()), 0);
            if (chosen < 0 || chosen >= static_cast<int>(names.size())) return TWRC_CANCEL;
            identity = m.identities[static_cast<size_t>(chosen)];
            return TWRC_SUCCESS;
        }
        case MSG_OPENDS: return OpenSource(m, identity);
        case MSG_CLOSEDS:
            if (!m.sources.count(identity.Id)) return ManagerFail(TWCC_NODS);
            CloseSource(m, identity.Id);
            return TWRC_SUCCESS;
        default: return ManagerFail(TWCC_BADPROTOCOL);
    }
}

}  // namespace
}  // namespace quirelle::twaindsm

extern "C" __attribute__((visibility("default"))) quirelle::twain::TW_UINT16 DSM_Entry(
    quirelle::twain::TW_IDENTITY* origin, quirelle::twain::TW_IDENTITY* destination, quirelle::twain::TW_UINT32 dg,
    quirelle::twain::TW_UINT16 dat, quirelle::twain::TW_UINT16 msg, quirelle::twain::TW_MEMREF data) {
    using namespace quirelle::twaindsm;
    using namespace quirelle::twain;
    if (!origin) return TWRC_FAILURE;
    try {
        if (!destination) return ManagerEntry(dat, msg, data);
        Manager& m = Dsm();
        auto it = m.sources.find(destination->Id);
        if (it == m.sources.end()) {
            m.condition = TWCC_BADDEST;
            return TWRC_FAILURE;
        }
        return SourceEntry(*it->second, dg, dat, msg, data);
    } catch (...) {
        Dsm().condition = TWCC_LOWMEMORY;
        return TWRC_FAILURE;
    }
}
