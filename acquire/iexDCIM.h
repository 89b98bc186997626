// Camera folders: a camera, phone or memory card mounted as a removable volume with a top-level
// "DCIM" folder is a source whose pictures are loaded like files. The volumes come from the
// mount table (/proc/self/mountinfo) and the block devices' removable flags (/sys/block);
// QUIRELLE_MOUNTINFO and QUIRELLE_SYSFS name a file and a folder that stand for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "io/imageio.h"

namespace quirelle {

inline constexpr const char* kNoImagesFoundText = "No images were found on the specified device.";
inline constexpr const char* kRetrieveErrorText = "Error encountered retrieving your images: ";
inline constexpr const char* kUnableToCopyText = "Unable to copy: ";

// A mounted removable volume with a DCIM folder at its top.
struct CameraVolume {
    std::string MountPoint;  // "/media/anna/EOS_DIGITAL"
    std::string Device;      // "/dev/sdb1"
};

// Copies a loaded picture's parameters into to, keeping to's document settings (the PostScript
// and PDF groups) and its loader options: acquiring a page does not change the document's paper,
// coding or Info.
void AssignPictureParams(TIOParamsVals& to, const TIOParamsVals& picture);

// The camera volumes of the mount table, in its order.
std::vector<CameraVolume> FindCameraVolumes();

struct DcimImportOptions {
    // Each loaded file is also copied here under its own name (an existing file is replaced);
    // empty: no copy.
    std::filesystem::path CopyTo;
    // After its copy was written and closed, the file is deleted from the camera folder.
    bool DeleteAfterCopy = false;
    // Called with each picture loaded; returning false stops the import after it.
    std::function<bool(TIEBitmap&, TIOParamsVals&, int32_t resolutionY, int32_t resolutionX)> PageCallback;
};

class TIEDcimAcquire {
public:
    explicit TIEDcimAcquire(TImageIO* owner = nullptr) : Owner(owner) {}

    // Adds one entry per camera folder: its path (namesOnly), or a raw source string named
    // "Device on <mount point>" with the mount point as Id. Returns the list's size afterwards.
    int32_t ListDrives(std::vector<std::string>& strings, bool namesOnly);
    // Empty text: the first camera folder; a raw source string: its Id; a volume's mount point:
    // its DCIM folder; any other folder: that folder. False when the folder does not exist.
    bool SelectFolder(const std::string& text);
    // Loads the first picture (or every picture) of SelectedFolder into bitmap; params receives
    // each picture's parameters. Importing every picture goes on past a picture that cannot be
    // read; those are named together at the end. False when nothing was loaded, a picture could
    // not be read, or an error ended the import.
    bool ImportImages(bool allImages, TIEBitmap& bitmap, const ProgressEvent& progress,
                      const DcimImportOptions& options, TIOParamsVals& params);
    // The files an import would load, in its order.
    std::vector<std::filesystem::path> CollectFiles() const;
    // The mask in use: FileMask, or the patterns of every readable format.
    std::string EffectiveMask() const;

    // Why the last call failed, in a few words; empty after success.
    const std::string& LastError() const { return lastError_; }
    // What the user is told of the last failure ("No images were found on the specified
    // device.", "Error encountered retrieving your images: ..."); empty after success.
    const std::string& LastMessage() const { return lastMessage_; }

    TImageIO* Owner = nullptr;
    std::string FileMask;
    bool AbortRequested = false;
    std::string SelectedFolder;
    // Photos are turned upright as their Exif orientation says.
    bool TurnPhotosUpright = true;
    // Failures are shown in a message box (AcquireUi().ShowError) as well as kept in LastError.
    bool ShowMessages = true;

private:
    bool Fail(const std::string& message, const std::string& reason);
    std::string lastError_;
    std::string lastMessage_;
};

}  // namespace quirelle
