/*
 * Maps SANE's scan mode, bit depth, source and resolution options onto the pixel kinds, paper
 * sources and resolution that TWAIN's capabilities use. Option values are matched by lowercase
 * substrings, because backends name their modes and sources freely. Kinds and SetKind read the
 * mode list through Options, and a device with gray at depth 1 but no line-art mode is given black
 * and white as gray plus depth 1, which CurrentKind reads back as Bw. The source helpers sort the
 * source list by words such as "adf", "feeder", "flatbed" and "duplex".
 */
#include "twaindsm/options.h"

namespace quirelle::twaindsm {

// Lowers ASCII letters only; other bytes are left as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Only the haystack is lowered, so needle must already be lowercase.
bool Contains(const std::string& haystack, const char* needle) {
    return Lower(haystack).find(needle) != std::string::npos;
}


PixelKind ModeKind(const std::string& mode) {
    // Colour is tested first, so a mode naming both colour and black counts as RGB, and any
    // unmatched name counts as Gray.
    if (Contains(mode, "color") || Contains(mode, "colour")) return PixelKind::Rgb;
    if (Contains(mode, "lineart") || Contains(mode, "binary") || Contains(mode, "halftone") || Contains(mode, "black"))
        return PixelKind::Bw;
    return PixelKind::Gray;
}

PixelKind CurrentKind(Options& o) {
    std::string mode;
    double depth = 8;
    o.GetNumber(SANE_NAME_BIT_DEPTH, depth);
    PixelKind kind = o.GetString(SANE_NAME_SCAN_MODE, mode) ? ModeKind(mode) : PixelKind::Gray;
    // Gray at depth 1 is how SetKind reaches black and white on devices without a line-art mode.
    if (kind == PixelKind::Gray && depth == 1) kind = PixelKind::Bw;
    return kind;
}

std::vector<double> Depths(Options& o) {
    bool range = false;
    std::vector<double> depths = o.NumberList(SANE_NAME_BIT_DEPTH, range);
    // A range gives min, max and step, from which the usual depths inside it are kept: 1 to 16
    // gives {1, 8, 16}, and 8 to 12 gives {8}.
    if (range) {
        std::vector<double> listed;
        for (double d : {1.0, 8.0, 16.0})
            if (d >= depths[0] && d <= depths[1]) listed.push_back(d);
        depths = listed;
    }
    return depths;
}

std::vector<PixelKind> Kinds(Options& o) {
    std::vector<PixelKind> kinds;
    auto add = [&](PixelKind k) {
        if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    };
    const std::vector<std::string> modes = o.StringList(SANE_NAME_SCAN_MODE);
    for (const std::string& m : modes) add(ModeKind(m));
    const std::vector<double> depths = Depths(o);
    // Gray offered at depth 1 adds Bw even with no line-art mode.
    if (std::find(kinds.begin(), kinds.end(), PixelKind::Gray) != kinds.end() &&
        std::find(depths.begin(), depths.end(), 1.0) != depths.end())
        add(PixelKind::Bw);
    // A device with no mode list reports just the kind it is set to.
    if (kinds.empty()) add(CurrentKind(o));
    // Sorted in the enum's order: Bw, Gray, Rgb.
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

bool SetKind(Options& o, PixelKind kind) {
    const std::vector<std::string> modes = o.StringList(SANE_NAME_SCAN_MODE);
    std::string gray;
    for (const std::string& m : modes) {
        // Takes the first mode of the kind, and moves gray or RGB off depth 1 so that CurrentKind
        // does not read it back as Bw.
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
    // With no mode list, it succeeds only when the device already gives this kind.
    return modes.empty() && CurrentKind(o) == kind;
}

int BitsPerPixel(Options& o) {
    double depth = 8;
    o.GetNumber(SANE_NAME_BIT_DEPTH, depth);
    switch (CurrentKind(o)) {
        case PixelKind::Bw: return 1;
        case PixelKind::Gray: return static_cast<int>(depth);
        // RGB is three samples per pixel, so 16-bit RGB gives 48.
        default: return static_cast<int>(depth) * 3;
    }
}

namespace {

bool FeederLike(const std::string& v) {
    return Contains(v, "adf") || Contains(v, "feeder") || Contains(v, "automatic document") || Contains(v, "duplex");
}

}  // namespace

// Prefers a one-sided feeder, so {"Flatbed", "ADF Duplex", "ADF Front"} gives "ADF Front", and
// only a duplex source gives that source.
std::string FeederSource(Options& o) {
    std::string duplex;
    for (const std::string& v : o.StringList(SANE_NAME_SCAN_SOURCE)) {
        if (!FeederLike(v)) continue;
        if (!Contains(v, "duplex")) return v;
        if (duplex.empty()) duplex = v;
    }
    return duplex;
}

std::string DuplexSource(Options& o) {
    for (const std::string& v : o.StringList(SANE_NAME_SCAN_SOURCE))
        if (Contains(v, "duplex")) return v;
    return {};
}

std::string FlatbedSource(Options& o) {
    std::string other;
    for (const std::string& v : o.StringList(SANE_NAME_SCAN_SOURCE)) {
        if (Contains(v, "flatbed")) return v;
        // Without a source named flatbed, the first source that is not a feeder stands in for it.
        if (!FeederLike(v) && other.empty()) other = v;
    }
    return other;
}

bool FeederSelected(Options& o) {
    std::string current;
    return o.GetString(SANE_NAME_SCAN_SOURCE, current) && FeederLike(current);
}

bool DuplexSelected(Options& o) {
    std::string current;
    return o.GetString(SANE_NAME_SCAN_SOURCE, current) && Contains(current, "duplex");
}

double Resolution(Options& o, bool y) {
    double value = 0;
    // The per-axis option comes first, then the common resolution, and 0 when neither can be read.
    if (o.GetNumber(y ? SANE_NAME_SCAN_Y_RESOLUTION : SANE_NAME_SCAN_X_RESOLUTION, value)) return value;
    if (o.GetNumber(SANE_NAME_SCAN_RESOLUTION, value)) return value;
    return 0;
}
}  // namespace quirelle::twaindsm
