// TWAIN acquisition: the source manager is loaded by name, its DSM_Entry drives a data source
// through the TWAIN states 1 to 7 (load, open manager, open source, negotiate capabilities,
// enable, transfer, and back), and the image arrives by native, buffered-memory or file transfer
// into the caller's TIEBitmap, with its resolution and size in the parameter set. The source's
// own dialog runs on the application's event loop, reached through the acquisition user
// interface (acquire/iexAcquire.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acquire/twain.h"
#include "image/iebitmap.h"
#include "params/ioparams.h"
#include "params/ioprogress.h"

namespace quirelle {

// The source manager library and its entry point. A name without "/" is looked for in the
// program's library folders (../lib and ../lib/quirelle beside the program, the program's own
// folder and the installed library folder); a path is taken as it is. Only a file that exists is
// loaded.
extern std::string TwainLibraryName;
extern std::string TwainEntryName;
// When not empty, every TWAIN step appends a line to this file.
extern std::string TwainLogFileName;

// The text for a TWAIN condition (the failure table); unknown codes give "Unknown Condition N".
std::string TwainConditionText(int code);

// A setting the source reports and the application may change: its values (items of a list,
// or min, max and step of a range), the current value, and which parts the application changed.
struct TwainValueList {
    std::vector<double> Items;
    bool IsRange = false;
    double Current = 0;
    bool ItemsChanged = false;
    bool CurrentChanged = false;
    bool Known = false;  // the source reported it

    void SetCurrent(double value) {
        Current = value;
        CurrentChanged = true;
    }
    void MarkUnchanged() { ItemsChanged = CurrentChanged = false; }
};

// The library and entry point, kept loaded between acquisitions.
struct TwainShared {
    void* Library = nullptr;
    twain::DSMENTRYPROC Entry = nullptr;
    bool ProxyCreated = false;
};

class TIETwainParams {
public:
    TIETwainParams();
    ~TIETwainParams();
    TIETwainParams(const TIETwainParams&) = delete;
    TIETwainParams& operator=(const TIETwainParams&) = delete;

    // Back to the defaults; the source list and the shared library stay.
    void Reset();

    bool ShowDialog = true;
    bool DialogOnly = false;

    std::vector<twain::TW_IDENTITY> SourceList;
    bool SourceListFilled = false;
    int32_t SelectedSourceIndex = 0;
    bool CapabilitiesRead = false;

    TwainValueList XResolution, YResolution, XScaling, YScaling;
    TwainValueList PixelTypes, BitDepths;
    TwainValueList Brightness, Contrast, Threshold, Rotation, Orientation, SupportedSizes;
    double Gamma = 2.2;
    double PhysicalWidth = 0, PhysicalHeight = 0;
    double AcquireFrame[4] = {0, 0, 0, 0};  // left, top, right, bottom in inches
    bool UseAcquireFrame = false;

    bool FeederEnabled = false, AutoFeed = false, DuplexEnabled = false;
    bool AutoDeskew = false, AutoBorderDetection = false, AutoBright = false, AutoRotate = false;
    bool AutoScan = false, ShowIndicators = true, UndefinedImageSize = false;
    bool FeederAvailable = false, DeviceOnline = true, FeederLoaded = false, PaperDetectable = false, Duplex = false;
    int32_t AutoDiscardBlankPages = -2;
    int32_t TransferCount = -2;
    double Highlight = -1.0, Shadow = -1.0;
    int32_t ColorFilter = 0;

    bool BufferedTransfer = true;
    bool UseMemoryHandle = true;
    bool FileTransfer = false;
    bool ForceFileTransfer = false;

    std::string VersionInfo, Manufacturer, ProductFamily, ProductName;
    int32_t Language = -1;
    int32_t Country = 1;

    std::vector<uint8_t> CustomData;

    int32_t LastError = 0;
    std::string LastErrorText;
    // The source's condition code behind LastError (0 when the source did not say).
    int32_t LastCondition = 0;
    // Why the last acquisition ended without (all of) its images; empty when it succeeded or the
    // user cancelled.
    std::string FailureText;

    // Per-acquisition state the front end resets: pages delivered so far.
    int32_t PageCount = 0;

    TwainShared Shared;
};

// Fills the source list once (a later call after a failed fill tries again).
int32_t TwainSourceCount(TIETwainParams& params);
std::string TwainSourceName(TIETwainParams& params, int32_t index);
// The source's identity fields, for listing: manufacturer, family (the device type) and model.
twain::TW_IDENTITY TwainSourceIdentity(TIETwainParams& params, int32_t index);
// Selects the first source whose name starts with name (upper-cased on both sides); an empty
// name matches the first source. Reads the capabilities of a newly selected source.
bool TwainSelectByName(TIETwainParams& params, const std::string& name);
void TwainSelectByIndex(TIETwainParams& params, int32_t index);
// The list index of the manager's default source; 0 when not found, -1 with no sources.
int32_t TwainDefaultSourceIndex(TIETwainParams& params);
// The source manager's own selection; true with the chosen name.
bool TwainSelectSourceDialog(TIETwainParams& params, std::string& chosen);
// Reads the selected source's capabilities into params (done on first use after a selection).
bool TwainReadCapabilities(TIETwainParams& params);

// Called for each image of a multi-page acquisition; false stops after this image.
using TwainPageCallback = std::function<bool(TIEBitmap& bitmap, TIOParamsVals& params)>;

// What the acquisition needs of the application's user interface: a parent for the source's
// dialog, the event loop the dialog runs on, and the application's windows disabled meanwhile.
struct TwainHost {
    void* ParentWindow = nullptr;
    std::function<void(int milliseconds)> ProcessEvents;
    // Lets the application repaint and run its timers (no user input) during a long transfer.
    std::function<void()> KeepAlive;
    std::function<void(bool enabled)> EnableWindows;
    const bool* Aborting = nullptr;
};

// One acquisition from the selected source. With multiPage, every pending image is handed to
// onPage (bitmap is then a scratch image per page) and the result says whether at least one
// arrived.
bool TwainAcquire(TIEBitmap& bitmap, bool multiPage, TIETwainParams& params, bool nativePixelFormat,
                  const TwainHost& host, ProgressRecord& progress, TIOParamsVals& ioParams,
                  const TwainPageCallback& onPage);

}  // namespace quirelle
