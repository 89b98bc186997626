// The capabilities a source answers, each mapped to the SANE options that stand for it, or kept by
// the source itself where SANE has no such option (pixel flavour, transfer mechanism, count).
#include "twaindsm/capabilities.h"

#include <algorithm>
#include <functional>

#include "acquire/twaincontainer.h"
#include "twaindsm/options.h"

namespace quirelle::twaindsm {

using namespace twain;

// Records the condition code on the source for a later status query, then returns TWRC_FAILURE so
// each failing branch below can end in a single return.
TW_UINT16 Fail(Source& s, TW_UINT16 condition) {
    s.condition = condition;
    return TWRC_FAILURE;
}

namespace {

// Reads the value the application sends (one value, or the current item of an enumeration).
bool SentValue(const TW_CAPABILITY& cap, double& value) {
    // The container is read before its type is checked, so a range or array that reads correctly
    // is still refused here. Only the current item of an enumeration counts as the sent value.
    CapValues v;
    if (!ReadContainer(cap.ConType, cap.hContainer, v)) return false;
    if (cap.ConType != TWON_ONEVALUE && cap.ConType != TWON_ENUMERATION) return false;
    value = v.Current;
    return true;
}

// Points the enumeration's current index at the last item equal to current. If no item matches,
// the index stays 0 and the first item is reported as current. The default index is always 0.
HGLOBAL Enumerate(TW_UINT16 type, const std::vector<double>& items, double current) {
    size_t index = 0;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == current) index = i;
    return MakeEnumeration(type, items, index, 0);
}

// The axis's own option (x or y resolution) wins over the shared resolution option. With only the
// shared option, X and Y both read and write the same SANE value.
TW_UINT16 ResolutionCap(Source& s, TW_CAPABILITY& cap, TW_UINT16 msg, bool y) {
    Options o(*s.sane);
    const char* own = y ? SANE_NAME_SCAN_Y_RESOLUTION : SANE_NAME_SCAN_X_RESOLUTION;
    const char* name = o.Has(own) ? own : SANE_NAME_SCAN_RESOLUTION;
    if (!o.Has(name)) return Fail(s, TWCC_CAPUNSUPPORTED);
    if (msg == MSG_SET) {
        double value = 0;
        // Zero and negative resolutions are refused before the device is asked. A value the device
        // rejects fails with the same condition.
        if (!SentValue(cap, value) || value <= 0) return Fail(s, TWCC_BADVALUE);
        if (!o.SetNumber(name, value)) return Fail(s, TWCC_BADVALUE);
        return TWRC_SUCCESS;
    }
    // The current value comes from Resolution rather than from the option just chosen, so a device
    // with only the shared option reports that value on both axes.
    const double current = Resolution(o, y);
    bool range = false;
    const std::vector<double> allowed = o.NumberList(name, range);
    // A full get offers the device's constraint: a range is read as min, max, step, and a list
    // becomes an enumeration. GETCURRENT and GETDEFAULT, or a get on an unconstrained option,
    // answer one value, the current one, which is also reported as the default.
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
    // A set value must be one of the listed items before set is called. For one-item lists whose
    // setter returns true (units, compression, planar chunky, file format), this only checks that
    // the application asked for the one value there is.
    if (msg == MSG_SET) {
        double value = 0;
        if (!SentValue(cap, value)) return Fail(s, TWCC_BADVALUE);
        if (std::find(items.begin(), items.end(), value) == items.end() || !set(value)) return Fail(s, TWCC_BADVALUE);
        return TWRC_SUCCESS;
    }
    // GETCURRENT and GETDEFAULT both answer the current value, so no separate default is kept.
    if (msg == MSG_GET) {
        cap.ConType = TWON_ENUMERATION;
        cap.hContainer = Enumerate(type, items, current);
    } else {
        cap.ConType = TWON_ONEVALUE;
        cap.hContainer = MakeOneValue(type, current);
    }
    return TWRC_SUCCESS;
}

}  // namespace

TW_UINT16 Capability(Source& s, TW_CAPABILITY& cap, TW_UINT16 msg) {
    // A reset is answered like a get-current. Nothing is restored, and the value stays as it was.
    if (msg == MSG_RESET) msg = MSG_GETCURRENT;
    if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT && msg != MSG_SET)
        return Fail(s, TWCC_BADPROTOCOL);
    // Sets are accepted only in state 4, when the source is open and no transfer is enabled.
    if (msg == MSG_SET && s.state != 4) return Fail(s, TWCC_SEQERROR);
    Options o(*s.sane);
    switch (cap.Cap) {
        case ICAP_PIXELTYPE: {
            std::vector<double> items;
            // The PixelKind values themselves are the TWAIN codes offered, and the setter casts
            // the chosen double back to a PixelKind.
            for (PixelKind k : Kinds(o)) items.push_back(static_cast<double>(k));
            return ListCap(s, cap, msg, TWTY_UINT16, items, static_cast<double>(CurrentKind(o)),
                           [&](double v) { return SetKind(o, static_cast<PixelKind>(static_cast<int>(v))); });
        }
        case ICAP_BITDEPTH: {
            const PixelKind kind = CurrentKind(o);
            std::vector<double> items;
            // Black and white offers 1 bit only. For grey and colour, depths under 8 are dropped
            // and colour depths are per pixel. For example, SANE depths {1, 8, 16} in RGB give
            // {24, 48}. With no usable depth, 8 (grey) or 24 (colour) is offered alone.
            if (kind == PixelKind::Bw) {
                items = {1};
            } else {
                for (double d : Depths(o))
                    if (d >= 8) items.push_back(kind == PixelKind::Rgb ? d * 3 : d);
                if (items.empty()) items = {kind == PixelKind::Rgb ? 24.0 : 8.0};
            }
            return ListCap(s, cap, msg, TWTY_UINT16, items, BitsPerPixel(o), [&](double v) {
                if (kind == PixelKind::Bw) return true;
                // This turns the per-pixel TWAIN depth back into SANE's per-channel depth, so 48
                // becomes 16. A device without a bit-depth option accepts the listed value and
                // changes nothing.
                const double depth = kind == PixelKind::Rgb ? v / 3 : v;
                return !o.Has(SANE_NAME_BIT_DEPTH) || o.SetNumber(SANE_NAME_BIT_DEPTH, depth);
            });
        }
        case ICAP_XRESOLUTION: return ResolutionCap(s, cap, msg, false);
        case ICAP_YRESOLUTION: return ResolutionCap(s, cap, msg, true);
        case ICAP_UNITS:
            return ListCap(s, cap, msg, TWTY_UINT16, {TWUN_INCHES}, TWUN_INCHES, [](double) { return true; });
        case ICAP_PIXELFLAVOR:
            // Pixel flavour is kept on the source alone, since SANE has no such option. The listed
            // items limit it to chocolate or vanilla.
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
            // The feeder capabilities exist only where the scan-source option lists a feeder
            // source.
            if (FeederSource(o).empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            return ListCap(s, cap, msg, TWTY_BOOL, {0, 1}, FeederSelected(o) ? 1 : 0, [&](double v) {
                // Enabling picks the feeder source and disabling picks the flatbed. An empty name,
                // such as a device without a flatbed, makes the set fail.
                const std::string value = v != 0 ? FeederSource(o) : FlatbedSource(o);
                return !value.empty() && o.SetString(SANE_NAME_SCAN_SOURCE, value);
            });
        }
        case CAP_FEEDERLOADED:
            // Whether paper is loaded is not read from the device. It answers whether the feeder
            // source is the one selected.
            if (msg == MSG_SET) return Fail(s, TWCC_CAPBADOPERATION);
            if (FeederSource(o).empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(TWTY_BOOL, FeederSelected(o) ? 1 : 0);
            return TWRC_SUCCESS;
        case CAP_AUTOFEED:
            if (FeederSource(o).empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            return ListCap(s, cap, msg, TWTY_BOOL, {0, 1}, s.autoFeed ? 1 : 0, [&](double v) {
                s.autoFeed = v != 0;
                return true;
            });
        case CAP_DUPLEX:
            if (msg == MSG_SET) return Fail(s, TWCC_CAPBADOPERATION);
            cap.ConType = TWON_ONEVALUE;
            // Duplex is reported as one-pass duplex whenever the source list holds a duplex entry,
            // and as none otherwise.
            cap.hContainer = MakeOneValue(TWTY_UINT16, DuplexSource(o).empty() ? TWDX_NONE : TWDX_1PASSDUPLEX);
            return TWRC_SUCCESS;
        case CAP_DUPLEXENABLED: {
            if (DuplexSource(o).empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            return ListCap(s, cap, msg, TWTY_BOOL, {0, 1}, DuplexSelected(o) ? 1 : 0, [&](double v) {
                if (v != 0) return o.SetString(SANE_NAME_SCAN_SOURCE, DuplexSource(o));
                // Disabling while duplex is not selected changes nothing. Otherwise the simplex
                // feeder is chosen, or the flatbed when the feeder name is the duplex one itself.
                if (!DuplexSelected(o)) return true;
                const std::string simplex = FeederSource(o) != DuplexSource(o) ? FeederSource(o) : FlatbedSource(o);
                return !simplex.empty() && o.SetString(SANE_NAME_SCAN_SOURCE, simplex);
            });
        }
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
                // In TWAIN, -1 means as many images as the application will take. Zero and
                // anything below -1 are refused, and a fraction is truncated by the cast.
                if (!SentValue(cap, value) || value == 0 || value < -1) return Fail(s, TWCC_BADVALUE);
                s.xferCount = static_cast<int>(value);
                return TWRC_SUCCESS;
            }
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(TWTY_INT16, s.xferCount);
            return TWRC_SUCCESS;
        case ICAP_AUTOMATICDESKEW:
            // Deskew and border detection are flags on the source's cleaning settings, not SANE
            // options. Only the get lists {0, 1}; a set of any other value is refused by ListCap.
            return ListCap(s, cap, msg, TWTY_BOOL, {0, 1}, s.clean.Deskew ? 1 : 0, [&](double v) {
                s.clean.Deskew = v != 0;
                return true;
            });
        case ICAP_AUTOMATICBORDERDETECTION:
            return ListCap(s, cap, msg, TWTY_BOOL, {0, 1}, s.clean.Crop ? 1 : 0, [&](double v) {
                s.clean.Crop = v != 0;
                return true;
            });
        case ICAP_AUTODISCARDBLANKPAGES: {
            // TWBP_DISABLE (-2) or TWBP_AUTO (-1). A byte count (an image smaller than that many
            // bytes is blank) says nothing of uncompressed sheets, whose size follows their area
            // alone: it asks for the same test of the sheet's pixels.
            if (msg == MSG_SET) {
                double value = 0;
                // Any value from -2 upward is accepted: -2 turns the blank test off, while -1 or a
                // positive byte count turns it on. A get lists only {-2, -1}, so a byte count sent
                // earlier reads back as -1.
                if (!SentValue(cap, value) || value < -2) return Fail(s, TWCC_BADVALUE);
                s.clean.SkipBlank = value != -2;
                return TWRC_SUCCESS;
            }
            return ListCap(s, cap, msg, TWTY_INT32, {-2, -1}, s.clean.SkipBlank ? -1 : -2, [](double) { return true; });
        }
        case ICAP_PHYSICALWIDTH:
        case ICAP_PHYSICALHEIGHT: {
            if (msg == MSG_SET) return Fail(s, TWCC_CAPBADOPERATION);
            bool range = false;
            const std::vector<double> extent =
                o.NumberList(cap.Cap == ICAP_PHYSICALWIDTH ? SANE_NAME_SCAN_BR_X : SANE_NAME_SCAN_BR_Y, range);
            if (extent.empty()) return Fail(s, TWCC_CAPUNSUPPORTED);
            // The physical size is the largest bottom-right edge the device allows. For a range
            // this is the max (the second item, as read in ResolutionCap), and for a list it is
            // the largest entry.
            const double mm = range ? extent[1] : *std::max_element(extent.begin(), extent.end());
            cap.ConType = TWON_ONEVALUE;
            // SANE edges are in millimetres and TWAIN wants inches (the only unit offered). For
            // example, 215.9 mm gives 8.5.
            cap.hContainer = MakeOneValue(TWTY_FIX32, mm / 25.4);
            return TWRC_SUCCESS;
        }
        default: return Fail(s, TWCC_CAPUNSUPPORTED);
    }
}

}  // namespace quirelle::twaindsm
