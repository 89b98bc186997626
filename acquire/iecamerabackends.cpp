// The camera and camera-folder back ends of the acquisition front end.
#include "acquire/iecamerabackends.h"

#include "acquire/iecamerasources.h"

namespace quirelle {

namespace {

// Notes for scan settings a camera or a card cannot take.
void NoScanSettings(const AcquireSettings& settings, const char* what, std::vector<std::string>& notes) {
    if (settings.Resolution || settings.Mode || settings.Source)
        notes.push_back(std::string(what) + " take no scan settings: --resolution, --mode and --source are ignored");
}

// Forwards each front-end call to a WiaSourceSide. The owner reference is kept only to read
// AskWiaItem when an acquisition starts.
class WiaBackEnd : public AcquireBackEnd {
public:
    explicit WiaBackEnd(TIEAcquireParams& owner) : owner_(owner), side_(&owner.Owner()) {}
    AcquireApi Api() const override { return ApiWia; }
    std::vector<TIEAcquireSource> Sources() override { return side_.Sources(); }
    std::string CommandLineId(const TIEAcquireSource& source) override { return side_.CommandLineId(source); }
    bool Select(const std::string& id) override { return side_.Select(id); }
    bool SelectByCommandLineId(const std::string& id) override { return side_.SelectByCommandLineId(id); }
    TIEAcquireSource Current() override { return side_.Current(); }
    // Opens the device dialog of the side's TIEWia directly, creating that object on first use; it
    // does not go through Select.
    bool UserSelect() override { return side_.Wia().WiaSelectDialog(); }
    void ApplySettings(const AcquireSettings& settings, std::vector<std::string>& notes) override {
        NoScanSettings(settings, "cameras", notes);
    }
    bool Acquire(AcquireJob& job) override {
        // AskWiaItem is read from the owner on every call, so a change takes effect on the next
        // acquisition. When job.OnPage is set, the side ignores it.
        return side_.Acquire(job.Bitmap, job.Params, job.Progress.ProgressNotify, owner_.AskWiaItem, job.OnPage);
    }
    std::string LastFailure() const override { return side_.LastFailure(); }
    // Selection and acquisition share one failure text, so this reports whichever of them ran
    // last.
    std::string SelectFailure() const override { return side_.LastFailure(); }
    std::string Unavailable() override { return side_.Unavailable(); }

private:
    TIEAcquireParams& owner_;
    WiaSourceSide side_;
};

class CameraFolderBackEnd : public AcquireBackEnd {
public:
    // The DCIM importer's own messages are switched off here, before any call could show one.
    explicit CameraFolderBackEnd(TIEAcquireParams& owner) : side_(&owner.Owner()) {
        // The front end shows what went wrong; the import itself stays quiet.
        side_.Dcim().ShowMessages = false;
    }
    AcquireApi Api() const override { return ApiCameraFolder; }
    std::vector<TIEAcquireSource> Sources() override { return side_.Sources(); }
    std::string CommandLineId(const TIEAcquireSource& source) override { return side_.CommandLineId(source); }
    bool Select(const std::string& id) override { return side_.Select(id); }
    bool SelectByCommandLineId(const std::string& id) override { return side_.SelectByCommandLineId(id); }
    TIEAcquireSource Current() override { return side_.Current(); }
    void ApplySettings(const AcquireSettings& settings, std::vector<std::string>& notes) override {
        NoScanSettings(settings, "camera folders", notes);
    }
    bool Acquire(AcquireJob& job) override {
        // There is no item dialog here: the folder import takes the first picture or, with OnPage
        // set, every picture.
        return side_.Acquire(job.Bitmap, job.Params, job.Progress.ProgressNotify, job.OnPage);
    }
    std::string LastFailure() const override { return side_.LastFailure(); }

private:
    CameraFolderSourceSide side_;
};

}  // namespace

// Each factory builds a new back end bound to the given owner. The owner must outlive it, because
// the back end keeps a reference or a pointer to it.
std::unique_ptr<AcquireBackEnd> MakeWiaBackEnd(TIEAcquireParams& owner) { return std::make_unique<WiaBackEnd>(owner); }

std::unique_ptr<AcquireBackEnd> MakeCameraFolderBackEnd(TIEAcquireParams& owner) {
    return std::make_unique<CameraFolderBackEnd>(owner);
}

}  // namespace quirelle
