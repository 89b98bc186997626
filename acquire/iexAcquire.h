// The acquisition front end: the sources of the back ends (TWAIN scanners, WIA devices, camera
// folders), the choice of one by the user, and acquiring into an I/O object's buffer. Each back
// end is an AcquireBackEnd registered for its API; TWAIN is built in, the others register beside
// it. The user interface (message boxes, the source list form, the event loop that sources' own
// dialogs run on) is reached through AcquireUserInterface, which the application fills in; a
// program without one reports on standard error, chooses nothing and shows no source dialogs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquire/ietwain.h"
#include "io/imageio.h"

namespace quirelle {

// Device kinds (the source API codes, AcquireApi, are io/imageio.h's).
enum SourceKind : uint8_t { KindUnknown = 0, KindScanner = 1, KindCamera = 2, KindDrive = 3 };

struct TIEAcquireSource {
    AcquireApi Api = ApiNone;
    std::string Id = "-1";  // the index in the back end's list, or the drive path
    std::string Name;
    SourceKind Kind = KindUnknown;
    // The name people know the device by ("Epson Perfection V39": its maker and model), where the
    // back end knows one; Name is the device's own name ("epson2:libusb:001:005") and its key.
    std::string Title;
    const std::string& Shown() const { return Title.empty() ? Name : Title; }
};

// "Name||Id||API||KIND" with the API text TWN, WIA, DCM or --- and the kind text SCN, CAM, DRV
// or ---.
std::string AcquireSourceToRaw(const TIEAcquireSource& source);
// True for a string at least 12 characters long with "||" at the fixed places from its end.
bool IsRawAcquireSource(const std::string& raw);
// The source a raw string describes; the empty source when it is malformed.
TIEAcquireSource AcquireSourceFromRaw(const std::string& raw);
// The three-letter texts of the raw strings (and of the command line's source list).
const char* AcquireApiText(AcquireApi api);
const char* AcquireKindText(SourceKind kind);
// The kind a source's name suggests: "SCAN" in it gives scanner, else "CAM" camera.
SourceKind KindFromName(const std::string& name);

inline constexpr const char* kNoAcquireDevicesText = "No acquisition devices could be located on your computer.";

// The sources a source list shows, and the one selected in it (-1: none).
struct AcquireSourceList {
    std::vector<TIEAcquireSource> Sources;
    int Preselected = -1;
};

// What the acquisition front end and its back ends ask of the user interface.
struct AcquireUserInterface {
    // Shows an error message box.
    std::function<void(const std::string& text)> ShowError;
    // Shows the source list (raw source strings) with one pre-selected (-1: none); returns the
    // chosen index, or -1 when the user cancelled.
    std::function<int(const std::vector<std::string>& rawSources, int preselected)> ChooseSource;
    // Preferred over ChooseSource where set: shows the source list while it is made. list() runs
    // on a thread of its own (looking for devices can take seconds: network scanners, cameras),
    // the window stays alive meanwhile. Returns the index of the chosen source in what list() gave,
    // or -1 when the user cancelled; an empty list is said by ShowError and gives -1.
    std::function<int(const std::function<AcquireSourceList()>& list)> ChooseWhileListing;
    // Handles the user interface's events for up to this many milliseconds (sources' dialogs run
    // on them while an acquisition waits for the user).
    std::function<void(int milliseconds)> ProcessEvents;
    // Lets the user interface repaint and run its timers, without user input, during long work
    // (a large scan arriving in strips).
    std::function<void()> KeepAlive;
    // Disables (false) and re-enables (true) the application's windows around a source's dialog.
    std::function<void(bool enabled)> EnableWindows;
    // The window sources' dialogs belong to (a QWidget in the wizard), or null.
    std::function<void*()> ParentWindow;
};
AcquireUserInterface& AcquireUi();

// Scan settings from outside the back ends' own dialogs (the command line's): applied where the
// device has them.
enum class ScanMode { Color, Gray, BlackWhite };
enum class PaperSource { Flatbed, Feeder, Duplex };  // Duplex: both sides of each sheet from the feeder
struct AcquireSettings {
    std::optional<int> Resolution;
    std::optional<ScanMode> Mode;
    std::optional<PaperSource> Source;
};

// One acquisition as the front end hands it to a back end.
struct AcquireJob {
    TIEBitmap& Bitmap;
    TIOParamsVals& Params;
    bool NativePixelFormat = false;
    ProgressRecord& Progress;
    const bool* Aborting = nullptr;
    // Empty: one image into Bitmap. Otherwise every image the source delivers is handed here in
    // turn (in Bitmap); returning false stops.
    std::function<bool(TIEBitmap&, TIOParamsVals&)> OnPage;
};

class TIEAcquireParams;

// One acquisition back end.
class AcquireBackEnd {
public:
    virtual ~AcquireBackEnd() = default;
    virtual AcquireApi Api() const = 0;
    // The sources in the back end's order (Id: the index, or a path).
    virtual std::vector<TIEAcquireSource> Sources() = 0;
    // The stable name of a listed source for the command line ("twain:test:0").
    virtual std::string CommandLineId(const TIEAcquireSource& source) = 0;
    // Selects by Id (an index, -1 for the default source) or by name.
    virtual bool Select(const std::string& id) = 0;
    // Selects by the command-line id's part after its prefix, exactly.
    virtual bool SelectByCommandLineId(const std::string& id) = 0;
    virtual TIEAcquireSource Current() = 0;
    // The back end's own selection dialog; false when it has none or the user cancelled.
    virtual bool UserSelect() { return false; }
    virtual void ApplySettings(const AcquireSettings& settings, std::vector<std::string>& notes) = 0;
    virtual bool Acquire(AcquireJob& job) = 0;
    // Why the last acquisition failed; empty when it succeeded or the user cancelled.
    virtual std::string LastFailure() const = 0;
};

using AcquireBackEndFactory = std::function<std::unique_ptr<AcquireBackEnd>(TIEAcquireParams& owner)>;
// Registers the back end of an API (replacing an earlier one); TWAIN is registered from the start.
void RegisterAcquireBackEnd(AcquireApi api, AcquireBackEndFactory factory);

class TIEAcquireParams : public AcquireSide {
public:
    explicit TIEAcquireParams(TImageIO& owner);
    ~TIEAcquireParams() override;

    bool SelectSource(uint8_t apis) override;
    bool AcquireInto(TIEBitmap& bitmap, TIOParamsVals& params, bool nativePixelFormat,
                     const ProgressEvent& progress) override;
    AcquireApi SelectedApi() const override { return selectedApi_; }

    // Every source of an API set (AcquireApiSet; 0 = all), TWAIN first, then WIA, then camera
    // folders, as raw strings or bare names.
    std::vector<std::string> ListSources(uint8_t apis, bool namesOnly);
    // The same sources with their command-line ids.
    std::vector<std::pair<std::string, TIEAcquireSource>> ListSourceIds(uint8_t apis = 0);
    TIEAcquireSource CurrentSource();
    bool SetSourceFromRaw(const std::string& raw);
    bool SetSource(AcquireApi api, const std::string& id);
    // Selects the source of a command-line id ("twain:test:0"); false when none has it.
    bool SetSourceFromId(const std::string& id);
    // Scan settings for the selected source; notes receives what the device could not take.
    void ApplySettings(const AcquireSettings& settings, std::vector<std::string>& notes);
    // Every image the selected source delivers, each handed to onPage in bitmap. True when at
    // least one arrived and nothing failed; LastFailure says why otherwise.
    bool AcquirePages(TIEBitmap& bitmap, TIOParamsVals& params, bool nativePixelFormat, const ProgressEvent& progress,
                      const std::function<bool(TIEBitmap&, TIOParamsVals&)>& onPage);
    std::string LastFailure();

    // The TWAIN settings of this I/O object.
    TIETwainParams& TwainSide() { return twain_; }
    // The back end of an API, created on first use; null when none is registered.
    AcquireBackEnd* BackEnd(AcquireApi api);
    TImageIO& Owner() { return owner_; }

    bool AskWiaItem = true;
    bool Aborting = false;

private:
    bool Run(AcquireJob& job);

    TImageIO& owner_;
    TIETwainParams twain_;
    AcquireApi selectedApi_ = ApiTwain;
    std::unique_ptr<AcquireBackEnd> backEnds_[3];
};

// Makes the acquisition front end of an I/O object and attaches it as the object's acquisition
// side (TImageIO::SelectAcquireSource and Acquire go through it); the object owns it.
TIEAcquireParams& AttachAcquisition(TImageIO& io);

}  // namespace quirelle
