// The acquisition front end: the sources of the back ends (TWAIN scanners, WIA devices, camera
// folders), the choice of one by the user, and acquiring into an I/O object's buffer. The user
// interface (the error message and the source list form) is reached through AcquireUserInterface, which
// the application fills in; a program without one reports on standard error and chooses nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/imageio.h"

namespace quirelle {

// Source API codes and device kinds.
enum AcquireApi : uint8_t { ApiTwain = 0, ApiWia = 1, ApiCameraFolder = 2, ApiNone = 3 };
enum SourceKind : uint8_t { KindUnknown = 0, KindScanner = 1, KindCamera = 2, KindDrive = 3 };

struct TIEAcquireSource {
    AcquireApi Api = ApiNone;
    std::string Id = "-1";  // the index in the back end's list, or the drive path
    std::string Name;
    SourceKind Kind = KindUnknown;
};

// "Name||Id||API||KIND" with the API text TWN, WIA, DCM or --- and the kind text SCN, CAM, DRV
// or ---.
std::string AcquireSourceToRaw(const TIEAcquireSource& source);
// True for a string at least 12 characters long with "||" at the fixed places from its end.
bool IsRawAcquireSource(const std::string& raw);
// The source a raw string describes; the empty source when it is malformed.
TIEAcquireSource AcquireSourceFromRaw(const std::string& raw);

inline constexpr const char* kNoAcquireDevicesText = "No acquisition devices could be located on your computer.";

// What the acquisition front end asks of the user interface.
struct AcquireUserInterface {
    // Shows an error message box.
    std::function<void(const std::string& text)> ShowError;
    // Shows the source list (raw source strings) with one pre-selected (-1: none); returns the
    // chosen index, or -1 when the user cancelled.
    std::function<int(const std::vector<std::string>& rawSources, int preselected)> ChooseSource;
};
AcquireUserInterface& AcquireUi();

class WiaSourceSide;
class CameraFolderSourceSide;

class TIEAcquireParams : public AcquireSide {
public:
    explicit TIEAcquireParams(TImageIO& owner);
    ~TIEAcquireParams() override;

    bool SelectSource(uint8_t apis) override;
    bool AcquireInto(TIEBitmap& bitmap, TIOParamsVals& params, bool nativePixelFormat,
                     const ProgressEvent& progress) override;
    uint8_t SelectedApi() const override { return selected_.Api; }

    // Every source of the requested APIs (0 = all), TWAIN first, then WIA, then camera folders,
    // as raw strings or bare names.
    std::vector<std::string> ListSources(uint8_t apis, bool namesOnly);
    TIEAcquireSource CurrentSource() const { return selected_; }
    bool SetSourceFromRaw(const std::string& raw);
    bool SetSource(AcquireApi api, const std::string& id);

    // The sources of the requested APIs with their command-line ids ("camera:MODEL@PORT",
    // "folder:MOUNT-POINT"), in ListSources' order.
    std::vector<std::pair<std::string, TIEAcquireSource>> ListSourceIds(uint8_t apis = 0);
    // Selects the source of a command-line id; false when none has it (LastFailure says why).
    bool SetSourceFromId(const std::string& id);
    // Every picture the selected source holds, in the device's order, each handed to onPage in
    // bitmap (false stops). True when all arrived; LastFailure says why otherwise.
    bool AcquirePages(TIEBitmap& bitmap, TIOParamsVals& params, const ProgressEvent& progress,
                      const std::function<bool(TIEBitmap&, TIOParamsVals&)>& onPage);
    // Why the last selection or acquisition failed; empty when it succeeded or the user cancelled.
    std::string LastFailure() const { return failure_; }

    // The camera and camera-folder sides, made on first use (the camera side only when cameras
    // are involved).
    WiaSourceSide& WiaSide();
    CameraFolderSourceSide& CameraFolderSide();

    bool AskWiaItem = true;
    bool Aborting = false;

private:
    // The camera and camera-folder parts of listing, selecting and acquiring.
    void AddCameraSources(uint8_t apis, std::vector<std::pair<std::string, TIEAcquireSource>>& sources);
    bool SelectCameraSource(AcquireApi api, const std::string& id);
    bool AcquireFromCamera(TIEBitmap& bitmap, TIOParamsVals& params, const ProgressEvent& progress,
                           const std::function<bool(TIEBitmap&, TIOParamsVals&)>& onPage);

    TImageIO& owner_;
    TIEAcquireSource selected_;
    std::unique_ptr<WiaSourceSide> wia_;
    std::unique_ptr<CameraFolderSourceSide> folders_;
    std::string failure_;
};

// Installs the acquisition front end as the factory of every I/O object's acquisition side.
void InstallAcquisition();

}  // namespace quirelle
