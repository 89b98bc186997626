/*
 * Keeps a device's chosen option values in a small text file: a fixed first line, a device= line
 * and one name=value line per kept option. CaptureSettings reads the values through Options and
 * FormatSettings writes the text, which SaveDeviceSettings puts in a temporary file renamed over
 * the old one. RestoreDeviceSettings reads the file back, ParseSettings checks it and keeps known
 * names, and ApplySettings sets them in the order of KeptOptions.
 */
#include "twaindsm/settings.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "twaindsm/options.h"

namespace quirelle::twaindsm {

namespace {

constexpr const char* kFirstLine = "# Quirelle scanner settings";
constexpr size_t kLargestFile = 64 * 1024;

// Letters, digits, '.', '-' and '_' stay; every other byte becomes %XX in upper-case hex, so
// "net:host" gives "net%3Ahost" and a '/' never reaches the file name.
std::string Escape(const std::string& device) {
    std::string out;
    for (unsigned char c : device) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

bool Kept(const std::string& name) {
    for (const char* k : KeptOptions())
        if (name == k) return true;
    return false;
}

// to_chars without a precision writes the shortest text that reads back to the same double, so the
// value survives from_chars in ApplySettings.
std::string NumberText(double v) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

}  // namespace

std::filesystem::path SettingsFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : "/") / ".config";
    }
    return base / "quirelle" / "scanners";
}

std::filesystem::path SettingsFile(const std::string& device) {
    return SettingsFolder() / (Escape(device) + ".conf");
}

const std::vector<const char*>& KeptOptions() {
    static const std::vector<const char*> kept = {
        SANE_NAME_SCAN_SOURCE, SANE_NAME_SCAN_MODE, SANE_NAME_BIT_DEPTH,      SANE_NAME_SCAN_TL_X,
        SANE_NAME_SCAN_TL_Y,   SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y,      SANE_NAME_BRIGHTNESS,
        SANE_NAME_CONTRAST,    "adf-mode",          SANE_NAME_SCAN_RESOLUTION, SANE_NAME_SCAN_X_RESOLUTION,
        SANE_NAME_SCAN_Y_RESOLUTION};
    return kept;
}

bool ParseSettings(const std::string& text, const std::string& device,
                   std::vector<std::pair<std::string, std::string>>& values, std::string& reason) {
    values.clear();
    // Text over 64 KiB is refused before any line is read; the first line must match exactly, so a
    // file with CRLF line ends fails here.
    if (text.size() > kLargestFile) {
        reason = "too large";
        return false;
    }
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kFirstLine) {
        reason = "not a scanner settings file";
        return false;
    }
    bool sawDevice = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The split is at the first '=', so a value may itself hold '='. A line with no '=' or an
        // empty name fails the whole file, and values is cleared on every failure so no partial
        // result reaches the caller.
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            reason = "a line without a name and value";
            values.clear();
            return false;
        }
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "device") {
            if (value != device) {
                reason = "the settings of another device";
                values.clear();
                return false;
            }
            sawDevice = true;
        } else if (Kept(name)) {
            // A name given twice is kept twice; ApplySettings then sets both in file order.
            values.emplace_back(name, value);
        }
        // Other names come from a later version: skipped.
    }
    if (!sawDevice) {
        reason = "no device named";
        values.clear();
        return false;
    }
    return true;
}

std::string FormatSettings(const std::string& device, const std::vector<std::pair<std::string, std::string>>& values) {
    // The device line follows the header at once; a value holding a newline would become two
    // lines, which CaptureSettings prevents for strings.
    std::string out = std::string(kFirstLine) + "\ndevice=" + device + "\n";
    for (const auto& [name, value] : values) out += name + "=" + value + "\n";
    return out;
}

std::vector<std::pair<std::string, std::string>> CaptureSettings(Options& options) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const char* name : KeptOptions()) {
        const SANE_Option_Descriptor* d = options.Descriptor(name);
        // Only settable options of string, integer or fixed type are read; booleans and other
        // types are not kept.
        if (!d || !SANE_OPTION_IS_SETTABLE(d->cap)) continue;
        if (d->type == SANE_TYPE_STRING) {
            std::string v;
            if (options.GetString(name, v) && v.find('\n') == std::string::npos) values.emplace_back(name, v);
        } else if (d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED) {
            double v = 0;
            if (options.GetNumber(name, v)) values.emplace_back(name, NumberText(v));
        }
    }
    return values;
}

bool ApplySettings(Options& options, const std::vector<std::pair<std::string, std::string>>& values) {
    bool any = false;
    // The outer loop over KeptOptions sets values in replay order whatever their order in the
    // file.
    for (const char* name : KeptOptions())
        for (const auto& [key, value] : values) {
            if (key != name) continue;
            const SANE_Option_Descriptor* d = options.Descriptor(name);
            if (!d || !SANE_OPTION_IS_SETTABLE(d->cap)) continue;
            if (d->type == SANE_TYPE_STRING) {
                any |= options.SetString(name, value);
            } else if (d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED) {
                double v = 0;
                const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
                // The whole value must parse: "300dpi" is skipped, not read as 300.
                if (r.ec == std::errc() && r.ptr == value.data() + value.size()) any |= options.SetNumber(name, v);
            }
        }
    return any;
}

void SaveDeviceSettings(const std::string& device, Options& options) {
    const std::vector<std::pair<std::string, std::string>> values = CaptureSettings(options);
    std::error_code ec;
    const std::filesystem::path folder = SettingsFolder();
    // Errors go to ec and are ignored; a failed save leaves the old file as it was.
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path file = SettingsFile(device);
    // The process id in the temporary name keeps two processes saving the same device from writing
    // one temporary file.
    const std::filesystem::path temporary = file.string() + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << FormatSettings(device, values);
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            return;
        }
    }
    // rename replaces the old file in one step, so a reader sees the old file or the new one,
    // never part of either.
    std::filesystem::rename(temporary, file, ec);
    if (ec) std::filesystem::remove(temporary, ec);
}

bool RestoreDeviceSettings(const std::string& device, Options& options) {
    const std::filesystem::path file = SettingsFile(device);
    std::error_code ec;
    // A missing file, or a path that is not a regular file, gives false without a note.
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    std::vector<std::pair<std::string, std::string>> values;
    std::string reason;
    if (!ParseSettings(text, device, values, reason)) {
        std::fprintf(stderr, "quirelle: scanner settings in %s ignored: %s\n", file.c_str(), reason.c_str());
        return false;
    }
    return ApplySettings(options, values);
}

}  // namespace quirelle::twaindsm
