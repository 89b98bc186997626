// The camera (WIA over libgphoto2) and camera-folder sides of the acquisition front end: each
// lists its sources, names them for the command line ("camera:MODEL@PORT", "folder:MOUNT-POINT"),
// selects one, and acquires from it, either the one picture the user picks (or the first) or
// every picture in the device's order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquire/iewia.h"
#include "acquire/iexAcquire.h"
#include "acquire/iexDCIM.h"

namespace quirelle {

// Called with each picture of an every-picture acquisition; false stops.
using AcquiredPage = std::function<bool(TIEBitmap&, TIOParamsVals&)>;

class WiaSourceSide {
public:
    explicit WiaSourceSide(TImageIO* owner) : owner_(owner) {}
    // The devices (Id: the index), kind camera, scanner or unknown as the device says.
    std::vector<TIEAcquireSource> Sources();
    std::string CommandLineId(const TIEAcquireSource& source);
    // By index, or by name ignoring case.
    bool Select(const std::string& id);
    // By the part of the command-line id after "camera:".
    bool SelectByCommandLineId(const std::string& id);
    TIEAcquireSource Current();
    // onPage empty: one picture into bitmap, chosen in the item dialog when askItem is set, else
    // the first. Otherwise every picture in turn.
    bool Acquire(TIEBitmap& bitmap, TIOParamsVals& params, const ProgressEvent& progress, bool askItem,
                 const AcquiredPage& onPage);
    std::string LastFailure() const { return failure_; }
    // Why cameras cannot be used here (libgphoto2 is missing); empty when they can.
    std::string Unavailable();
    TIEWia& Wia();

private:
    TImageIO* owner_;
    std::unique_ptr<TIEWia> wia_;
    std::string failure_;
};

class CameraFolderSourceSide {
public:
    explicit CameraFolderSourceSide(TImageIO* owner) : dcim_(owner), owner_(owner) {}
    std::vector<TIEAcquireSource> Sources();
    std::string CommandLineId(const TIEAcquireSource& source) { return "folder:" + source.Id; }
    // By mount point or folder path (empty: the first camera folder).
    bool Select(const std::string& id);
    bool SelectByCommandLineId(const std::string& id) { return Select(id); }
    TIEAcquireSource Current();
    // onPage empty: the first picture into bitmap; otherwise every picture in turn. A failure
    // says what the user is told ("No images were found on the specified device.").
    bool Acquire(TIEBitmap& bitmap, TIOParamsVals& params, const ProgressEvent& progress, const AcquiredPage& onPage);
    std::string LastFailure() const { return failure_; }
    TIEDcimAcquire& Dcim() { return dcim_; }

private:
    TIEDcimAcquire dcim_;
    TImageIO* owner_;
    std::string selectedId_;
    std::string failure_;
};

}  // namespace quirelle
