// The settings a user chose last for a scanner, kept per device between scans and between runs,
// as a TWAIN source keeps its own: one small file per SANE device under
// $XDG_CONFIG_HOME/quirelle/scanners/ (default ~/.config/quirelle/scanners/), written whenever a
// scan starts from the source's dialog and replayed when the dialog opens next.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quirelle::twaindsm {

class Options;

// The folder and the file of a device.
std::filesystem::path SettingsFolder();
std::filesystem::path SettingsFile(const std::string& device);

// The options kept, in the order they are replayed: the paper source first (it changes the scan
// area's extent), then the mode (it changes the depths), then the rest, the resolution last.
const std::vector<const char*>& KeptOptions();

// name=value lines of a settings file; false (with the reason) for a file that is damaged or not
// ours: it is then ignored as a whole.
bool ParseSettings(const std::string& text, const std::string& device,
                   std::vector<std::pair<std::string, std::string>>& values, std::string& reason);
std::string FormatSettings(const std::string& device, const std::vector<std::pair<std::string, std::string>>& values);

// The device's current values of the kept options, and those values set again (in the replay
// order, skipping options it lacks or refuses; false when none was set).
std::vector<std::pair<std::string, std::string>> CaptureSettings(Options& options);
bool ApplySettings(Options& options, const std::vector<std::pair<std::string, std::string>>& values);

// Saves the device's current values of the kept options (atomically: a whole file or none).
void SaveDeviceSettings(const std::string& device, Options& options);
// Replays the saved values onto the device, skipping options it lacks or refuses; a damaged or
// foreign file is ignored with a note on standard error. False when nothing was replayed.
bool RestoreDeviceSettings(const std::string& device, Options& options);

}  // namespace quirelle::twaindsm
