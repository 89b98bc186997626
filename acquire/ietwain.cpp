/*
 * Drives a TWAIN source manager loaded at run time with dlopen. A Session walks the manager and
 * the source through the TWAIN states 1 to 7 by sending triplets to the manager's entry point. It
 * negotiates capabilities from a TIETwainParams record, polls the source for events until a
 * transfer is ready, and moves the image into a TIEBitmap by native, memory-strip or file
 * transfer. The public functions at the end open short sessions to list sources, find the default
 * or a user-chosen source, and read capabilities. TwainAcquire climbs the full ladder and then
 * unwinds it in reverse. Shared state lives in the params record: the loaded library, the source
 * list with its selected index, the capability lists with their changed flags, and the last error.
 */
#include "acquire/ietwain.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acquire/twaincontainer.h"
#include "image/iedib.h"
#include "io/ieengine.h"
#include "io/ieformats.h"
#include "io/imageio.h"
#include "platform/ieglobalmem.h"
#include "platform/ieexception.h"
#include "platform/iesystem.h"
#include "platform/ietext.h"

#ifndef QUIRELLE_TWAIN_LIBDIR
// An empty default means no build-time directory is added to the library search.
#define QUIRELLE_TWAIN_LIBDIR ""
#endif

namespace quirelle {

using namespace twain;

// The library file and the exported entry-point name that LoadManager looks for. Both can be
// changed before the first load.
std::string TwainLibraryName = "libquirelle-twaindsm.so";
std::string TwainEntryName = "DSM_Entry";
// When this is set, Log appends to that file; otherwise logging does nothing.
std::string TwainLogFileName;

namespace {

// Opens the file for every message and flushes it, so each line is written even if the process
// ends soon after.
void Log(const std::string& message) {
    if (TwainLogFileName.empty()) return;
    std::ofstream out(TwainLogFileName, std::ios::app);
    if (!out) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    out << stamp << " : " << message << "\n";
    out.flush();
}

// Writes at most 33 characters and zero-fills the rest, so the 34-byte field always ends in a
// zero.
void CopyStr32(char (&out)[34], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), std::min<size_t>(text.size(), 33));
}

// Reads up to the first zero, or all 34 bytes when none is present.
std::string Str32(const char (&text)[34]) {
    return std::string(text, strnlen(text, sizeof text));
}

// A name containing a slash is used as the only candidate. Otherwise the candidates are, in order,
// ../lib, ../lib/quirelle and the directory of the running executable, then the build-time
// directory when that is set. Without a readable /proc/self/exe, only the build-time directory can
// be tried.
std::vector<std::filesystem::path> LibraryCandidates(const std::string& name) {
    namespace fs = std::filesystem;
    if (name.find('/') != std::string::npos) return {fs::path(name)};
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path dir = exe.parent_path();
        out.push_back(dir / "../lib" / name);
        out.push_back(dir / "../lib/quirelle" / name);
        out.push_back(dir / name);
    }
    if (*QUIRELLE_TWAIN_LIBDIR) out.push_back(fs::path(QUIRELLE_TWAIN_LIBDIR) / name);
    return out;
}

// Loads the source manager into the shared record (once); false when it is missing.
bool LoadManager(TwainShared& shared) {
    // The entry point stays in the shared record after the first success, so later sessions skip
    // the search.
    if (shared.Entry) {
        Log("IETW_LoadSourceManager : already loaded");
        return true;
    }
    for (const auto& candidate : LibraryCandidates(TwainLibraryName)) {
        std::error_code ec;
        // Paths that are not regular files are skipped without trying dlopen, so they leave no
        // error in the log.
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            Log(std::string("IETW_LoadSourceManager : ") + dlerror());
            continue;
        }
        // A library without the entry symbol is closed again and the search goes on to the next
        // candidate.
        auto entry = reinterpret_cast<DSMENTRYPROC>(dlsym(library, TwainEntryName.c_str()));
        if (!entry) {
            dlclose(library);
            continue;
        }
        // The handle and the entry point are stored together. The library is never closed
        // afterwards; see the destructor.
        shared.Library = library;
        shared.Entry = entry;
        Log("IETW_LoadSourceManager : Ok (" + candidate.string() + ")");
        return true;
    }
    Log("IETW_LoadSourceManager : FAILED!");
    return false;
}

// Identifies the application to the manager with protocol 1.9 and the control and image groups.
// The text fields are cut to 33 characters by CopyStr32.
TW_IDENTITY AppIdentityFrom(const TIETwainParams& p) {
    TW_IDENTITY id{};
    id.Id = 0;
    id.Version.MajorNum = 1;
    id.Version.MinorNum = 0;
    id.Version.Language = static_cast<TW_UINT16>(p.Language);
    id.Version.Country = static_cast<TW_UINT16>(p.Country);
    CopyStr32(id.Version.Info, p.VersionInfo);
    id.ProtocolMajor = 1;
    id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL_AND_IMAGE;
    CopyStr32(id.Manufacturer, p.Manufacturer);
    CopyStr32(id.ProductFamily, p.ProductFamily);
    CopyStr32(id.ProductName, p.ProductName);
    return id;
}

// Frees a capability container and clears the handle, so a second call does nothing.
void FreeContainer(TW_CAPABILITY& cap) {
    if (cap.hContainer) GlobalFree(static_cast<HGLOBAL>(cap.hContainer));
    cap.hContainer = nullptr;
}

// ---------------------------------------------------------------------------------------------
// One acquisition (and the shorter sessions of listing and capability reading)

enum class XferResult { Done, Failed, Cancelled };

// Holds one conversation with the manager and a source. Its triplets are sent only through Call,
// which refuses to run until LoadManager has stored an entry point.
class Session {
public:
    Session(TIETwainParams& p, const TwainHost* host) : p_(p), host_(host) { AppIdentity = AppIdentityFrom(p); }

    // Follows the TWAIN state numbers: 1 nothing loaded, 2 manager loaded, 3 manager open, 4
    // source open, 5 source enabled, 6 transfer ready, 7 transferring. Every open and close method
    // checks it, so calling them out of order does nothing.
    int TwainState = 1;
    TW_IDENTITY AppIdentity{}, SourceIdentity{};
    TW_UINT16 LastReturnCode = TWRC_SUCCESS;
    TW_USERINTERFACE UserInterface{};
    TW_PENDINGXFERS PendingXfers{};
    // 0 is native transfer, 1 memory strips and 2 file, as TransferOne dispatches them.
    // SetCapabilities can lower 1 to 0 for the whole session.
    uint8_t TransferMode = 1;
    bool ShowUI = false, UIOnly = false, ModalUI = true, MultiPage = false;
    // Acquired and Closing end the event loop. InTransfer stops a second transfer from starting
    // inside the first. DisableAfterTransfer makes MessageHook disable the source once a transfer
    // returns.
    bool Acquired = false, Closing = false, DisableAfterTransfer = false, InTransfer = false;
    bool InvertBilevel = false, NativePixelFormat = false;
    // These point to the caller's objects and are valid only for the duration of TwainAcquire.
    TIEBitmap* Bitmap = nullptr;
    TIOParamsVals* Params = nullptr;
    ProgressRecord* Progress = nullptr;
    const TwainPageCallback* OnPage = nullptr;
    // Why the acquisition ended without its image (empty: the user cancelled, or none failed).
    std::string Failure;

    // --- triplets
    TW_UINT16 Mgr(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        // A null destination sends the triplet to the manager itself.
        return Call(nullptr, dg, dat, msg, data);
    }
    TW_UINT16 DS(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        // Sends to the source whose identity OpenSource filled in.
        return Call(&SourceIdentity, dg, dat, msg, data);
    }

    // The condition behind the last failure of a source (or manager) triplet.
    TW_UINT16 Condition(bool source) {
        TW_STATUS status{};
        // Sent with note false, so that a failed status query does not overwrite the error record
        // it is meant to explain. When the query fails, the general failure condition is returned.
        const TW_UINT16 rc = Call(source ? &SourceIdentity : nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status, false);
        return rc == TWRC_SUCCESS ? status.ConditionCode : TWCC_BUMMER;
    }

    // Notes a failure that ends the acquisition: the text of the source's condition.
    void NoteFailure(bool source) {
        // Keeps the condition code and its text in the params record and as this session's
        // Failure, which TwainAcquire reports.
        const TW_UINT16 condition = Condition(source);
        p_.LastCondition = condition;
        p_.LastErrorText = TwainConditionText(condition);
        Failure = p_.LastErrorText;
        Log(std::string(source ? "IETW_DS : " : "IETW_Mgr : ") + Failure);
    }

    // --- states
    bool LoadManager() {
        // The manager is loaded once per params record. A second session finds the entry point
        // through the shared record and only moves its own state to 2.
        if (TwainState >= 2) {
            Log("IETW_LoadSourceManager : already loaded");
            return true;
        }
        if (!quirelle::LoadManager(p_.Shared)) return false;
        TwainState = 2;
        return true;
    }
    bool OpenManager() {
        Log("IETW_OpenSourceManager");
        // Returns true without another triplet when the manager is already open, and false when it
        // was never loaded.
        if (TwainState != 2) return TwainState > 2;
        if (Mgr(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &proxy_) != TWRC_SUCCESS) {
            Log("  IETW_OpenSourceManager : FAILED!");
            return false;
        }
        TwainState = 3;
        Log("  IETW_OpenSourceManager : Ok");
        return true;
    }
    void CloseManager() {
        // Each close step acts only in its own state, so the unwinding in TwainAcquire can call
        // all of them whatever point was reached.
        if (TwainState != 3) return;
        Log("IETW_CloseSourceManager");
        Mgr(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &proxy_);
        TwainState = 2;
    }
    void UnloadManager() {
        // Only the state goes back to 1; the library stays loaded.
        if (TwainState != 2) return;
        Log("IETW_UnloadSourceManager : not Unloaded, for future uses");
        TwainState = 1;
    }
    bool OpenSource() {
        Log("IETW_OpenSource");
        if (TwainState != 3) return false;
        // A zeroed identity is what the manager receives when no valid source is selected.
        std::memset(&SourceIdentity, 0, sizeof SourceIdentity);
        // The selected source's identity as the manager listed it (listing again would make the
        // manager search for devices, which can take seconds); none opens the default source.
        if (!SelectedName().empty()) SourceIdentity = p_.SourceList[static_cast<size_t>(p_.SelectedSourceIndex)];
        if (Mgr(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &SourceIdentity) != TWRC_SUCCESS) {
            NoteFailure(false);
            Log("  IETW_OpenSource : FAILED!");
            return false;
        }
        TwainState = 4;
        Log("  IETW_OpenSource : Ok");
        // Hands the source the custom settings saved from an earlier session, in a movable block
        // filled from CustomData.
        if (!p_.CustomData.empty()) {
            HGLOBAL block = GlobalAlloc(GHND, p_.CustomData.size());
            if (auto* bytes = static_cast<uint8_t*>(GlobalLock(block))) {
                std::memcpy(bytes, p_.CustomData.data(), p_.CustomData.size());
                GlobalUnlock(block);
                TW_CUSTOMDSDATA data{static_cast<TW_UINT32>(p_.CustomData.size()), block};
                DS(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &data);
            }
            // The block is freed right after the call, whether or not the source accepted it.
            GlobalFree(block);
        }
        return true;
    }
    void CloseSource() {
        if (TwainState != 4) return;
        Log("IETW_CloseSource");
        Mgr(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &SourceIdentity);
        TwainState = 3;
    }
    bool EnableSource() {
        // From state 5 or later this counts as already enabled and succeeds; below 4 it fails.
        if (TwainState != 4) {
            Log("IETW_EnableSource : already enabled");
            return TwainState > 4;
        }
        // TW_BOOL true is sent as -1. The source's window is always requested as modal.
        UserInterface.ShowUI = ShowUI ? static_cast<TW_BOOL>(-1) : 0;
        UserInterface.ModalUI = static_cast<TW_BOOL>(-1);
        UserInterface.hParent = host_ ? host_->ParentWindow : nullptr;
        // The application's windows are disabled before the source is enabled. ReenableWindows
        // undoes this after the event loop, on every path through TwainAcquire.
        if (host_ && host_->EnableWindows) host_->EnableWindows(false);
        windowsDisabled_ = true;
        Log(FormatText("IETW_EnableSource : ShowUI=%d ModalUI=%d hParent=%p", UserInterface.ShowUI != 0,
                       UserInterface.ModalUI != 0, UserInterface.hParent));
        // UIOnly asks the source only for its settings window, without acquiring.
        const TW_UINT16 rc =
            DS(DG_CONTROL, DAT_USERINTERFACE, UIOnly ? MSG_ENABLEDSUIONLY : MSG_ENABLEDS, &UserInterface);
        // A failure records the source's condition. A cancel returns false without a failure text,
        // so it is not reported as an error.
        if (rc == TWRC_FAILURE) {
            NoteFailure(true);
            return false;
        }
        if (rc == TWRC_CANCEL) return false;
        TwainState = 5;
        return true;
    }
    void DisableSource() {
        // Only from state 5; a source still inside a transfer stays enabled.
        if (TwainState != 5) return;
        Log("IETW_DisableSource");
        DS(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &UserInterface);
        TwainState = 4;
    }
    void ReenableWindows() {
        if (windowsDisabled_ && host_ && host_->EnableWindows) host_->EnableWindows(true);
        windowsDisabled_ = false;
    }

    // --- capabilities
    bool GetCap(TW_UINT16 id, CapValues& values, TW_UINT16 msg = MSG_GET) {
        // Asks for any container type. The values are read only on success, and the container is
        // freed in every case.
        TW_CAPABILITY cap{id, TWON_DONTCARE16, nullptr};
        const TW_UINT16 rc = DS(DG_CONTROL, DAT_CAPABILITY, msg, &cap);
        const bool ok = rc == TWRC_SUCCESS && ReadContainer(cap.ConType, cap.hContainer, values);
        FreeContainer(cap);
        return ok;
    }
    bool SetOne(TW_UINT16 id, TW_UINT16 type, double value) {
        // The one-value container built here is freed after the set, whatever the source answered.
        TW_CAPABILITY cap{id, TWON_ONEVALUE, MakeOneValue(type, value)};
        const bool ok = DS(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap) == TWRC_SUCCESS;
        FreeContainer(cap);
        Log(FormatText("IETW_SetCapability $%04X = %g : %s", id, value, ok ? "Ok" : "FAILED!"));
        return ok;
    }
    // Sends a setting only when the source reports the capability.
    bool SetIfReported(TW_UINT16 id, TW_UINT16 type, double value) {
        // Reading first means a capability the source does not report gets no set and no failure
        // log line.
        CapValues v;
        if (!GetCap(id, v)) return false;
        return SetOne(id, type, value);
    }
    bool SetList(TW_UINT16 id, TW_UINT16 type, const TwainValueList& list) {
        // A list the application never changed sends nothing and counts as success. This keeps the
        // values read earlier by TwainReadCapabilities from being sent back.
        if (!list.ItemsChanged && !list.CurrentChanged) return true;
        CapValues v;
        if (!GetCap(id, v)) return false;
        // Changed items that are not a range go as an enumeration whose index points at Current,
        // or at 0 when Current is not among them. For example, items {75, 150, 300} with Current
        // 150 give index 1 for both index arguments.
        if (list.ItemsChanged && !list.IsRange && !list.Items.empty()) {
            const auto at = std::find(list.Items.begin(), list.Items.end(), list.Current);
            const size_t index = at == list.Items.end() ? 0 : static_cast<size_t>(at - list.Items.begin());
            TW_CAPABILITY cap{id, TWON_ENUMERATION, MakeEnumeration(type, list.Items, index, index)};
            const bool ok = DS(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap) == TWRC_SUCCESS;
            FreeContainer(cap);
            return ok;
        }
        // A range, or a change to Current alone, sends just the current value.
        return SetOne(id, type, list.Current);
    }
    void SetCapabilities();

    // --- events and transfers
    void EventLoop();
    bool MessageHook();
    void XferReady();
    bool ImageInfo(TIEBitmap& target, TW_IMAGEINFO& info, bool& deferred, uint8_t& mode);
    XferResult TransferOne(TIEBitmap& target);
    XferResult NativeTransfer(TIEBitmap& target);
    XferResult MemoryTransfer(TIEBitmap& target, TW_IMAGEINFO& info, bool deferred);
    XferResult FileTransfer(TIEBitmap& target);
    XferResult TransferNotDone(TW_UINT16 rc);
    bool PlaceStrip(TIEBitmap& target, const TW_IMAGEINFO& info, const TW_IMAGEMEMXFER& strip, const uint8_t* data,
                    size_t size);
    void EndTransfer() {
        if (TwainState == 7) {
            DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &PendingXfers);
            // After the end of a transfer, the source stays ready (state 6) while its pending
            // count is non-zero; otherwise it returns to enabled (state 5).
            TwainState = PendingXfers.Count != 0 ? 6 : 5;
        }
    }
    // Ends any running transfer, then drops whatever the source still has pending, leaving state
    // 5.
    void AbortPending() {
        EndTransfer();
        if (TwainState == 6) {
            DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &PendingXfers);
            TwainState = 5;
        }
    }

    // An index outside the list gives an empty name, which OpenSource and FillSourceList take as
    // "no selection".
    std::string SelectedName() const {
        if (p_.SelectedSourceIndex < 0 || p_.SelectedSourceIndex >= static_cast<int32_t>(p_.SourceList.size()))
            return {};
        return Str32(p_.SourceList[static_cast<size_t>(p_.SelectedSourceIndex)].ProductName);
    }

private:
    TW_UINT16 Call(TW_IDENTITY* destination, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data,
                   bool note = true) {
        // Without a loaded entry point every triplet fails, with no error recorded.
        if (!p_.Shared.Entry) return TWRC_FAILURE;
        TW_UINT16 rc = TWRC_FAILURE;
        // An exception thrown through the entry point is logged and counted as a failure rather
        // than passed on.
        try {
            rc = p_.Shared.Entry(&AppIdentity, destination, dg, dat, msg, data);
        } catch (const std::exception& e) {
            Log(std::string("IETW_DS : Exception -> ") + e.what());
        } catch (...) {
            Log("IETW_DS : Exception -> unknown");
        }
        // Every call records its return code; only noted failures also change the error fields of
        // the params record.
        LastReturnCode = rc;
        if (rc == TWRC_FAILURE && note) {
            p_.LastError = rc;
            p_.LastErrorText = TwainConditionText(rc);
            Log(std::string(destination ? "IETW_DS : " : "IETW_Mgr : ") + p_.LastErrorText);
        }
        return rc;
    }

    // proxy_ stays null; its address is what the manager receives when it is opened and closed.
    TIETwainParams& p_;
    const TwainHost* host_;
    void* proxy_ = nullptr;
    bool windowsDisabled_ = false;
};

// Negotiates the source's settings from the params record, in a fixed order: pixel type, bit
// depth, units, picture settings, pixel flavor, compression, resolution and scaling, planar
// layout, transfer mechanism, then feeder and the rest.
void Session::SetCapabilities() {
    Log("IETW_SetCapabilities");
    // A forced file transfer skips every negotiation and goes straight to file mode.
    if (p_.ForceFileTransfer) {
        TransferMode = 2;
        return;
    }
    // 1. pixel type, at most RGB unless the application chose another.
    CapValues v;
    // remembered tracks whether the pixel type could be read and set. The planar setting and the
    // memory mechanism below depend on it, so a source whose pixel type cannot be handled falls
    // back to native transfer.
    bool remembered = GetCap(ICAP_PIXELTYPE, v);
    double pixelType = v.Current;
    if (remembered) {
        if (p_.PixelTypes.CurrentChanged || p_.PixelTypes.ItemsChanged) {
            remembered = SetList(ICAP_PIXELTYPE, TWTY_UINT16, p_.PixelTypes);
            if (remembered) pixelType = p_.PixelTypes.Current;
        } else if (pixelType > TWPT_RGB) {
            remembered = SetOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
            if (remembered) pixelType = TWPT_RGB;
        }
    }
    // 2. bit depth, 3. units.
    SetList(ICAP_BITDEPTH, TWTY_UINT16, p_.BitDepths);
    // Units are switched to inches, so resolutions and the acquire frame are in inches.
    if (GetCap(ICAP_UNITS, v) && v.Current != TWUN_INCHES) SetOne(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES);
    // 4. picture settings.
    if (p_.AutoBright) SetIfReported(ICAP_AUTOBRIGHT, TWTY_BOOL, 1);
    SetList(ICAP_BRIGHTNESS, TWTY_FIX32, p_.Brightness);
    if (p_.UndefinedImageSize) SetIfReported(ICAP_UNDEFINEDIMAGESIZE, TWTY_BOOL, 1);
    SetList(ICAP_CONTRAST, TWTY_FIX32, p_.Contrast);
    // ColorFilter is stored one higher than the source's value, so 0 means no filter was chosen.
    // For example, 2 sends filter value 1.
    if (p_.ColorFilter != 0) SetIfReported(ICAP_FILTER, TWTY_UINT16, p_.ColorFilter - 1);
    SetList(ICAP_THRESHOLD, TWTY_FIX32, p_.Threshold);
    SetList(ICAP_ROTATION, TWTY_FIX32, p_.Rotation);
    // 5. chocolate (0 = black), and whether the source kept vanilla.
    SetIfReported(ICAP_PIXELFLAVOR, TWTY_UINT16, TWPF_CHOCOLATE);
    // Asks for chocolate (0 is black) and then checks what the source kept. InvertBilevel is set
    // only when it stayed vanilla, and it is later used to flip memory-transferred bilevel images.
    InvertBilevel = GetCap(ICAP_PIXELFLAVOR, v) && v.Current == TWPF_VANILLA;
    // 6. no compression, 7. resolution and scaling.
    SetIfReported(ICAP_COMPRESSION, TWTY_UINT16, TWCP_NONE);
    SetList(ICAP_XRESOLUTION, TWTY_FIX32, p_.XResolution);
    SetList(ICAP_YRESOLUTION, TWTY_FIX32, p_.YResolution);
    SetList(ICAP_XSCALING, TWTY_FIX32, p_.XScaling);
    SetList(ICAP_YSCALING, TWTY_FIX32, p_.YScaling);
    // 8. chunky RGB.
    if (remembered && pixelType == TWPT_RGB && GetCap(ICAP_PLANARCHUNKY, v))
        remembered = SetOne(ICAP_PLANARCHUNKY, TWTY_UINT16, TWPC_CHUNKY);
    // 9. the transfer mechanism: memory when offered; file when asked for (sources that insist
    // on the mechanism being set then take the file triplets too).
    if (TransferMode == 1) {
        // Memory mode survives only when the pixel type was handled, the source lists the memory
        // mechanism and the set actually takes; each failure drops to native (mode 0).
        if (!remembered || !GetCap(ICAP_XFERMECH, v) ||
            std::find(v.Items.begin(), v.Items.end(), static_cast<double>(TWSX_MEMORY)) == v.Items.end()) {
            TransferMode = 0;
        } else {
            SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY);
            // The current value is read back, because a source may answer success and keep another
            // mechanism.
            if (!GetCap(ICAP_XFERMECH, v, MSG_GETCURRENT) || v.Current != TWSX_MEMORY) TransferMode = 0;
        }
    } else if (TransferMode == 2) {
        // Sources that report the mechanism are asked for file transfer; those that do not are
        // still asked for a file transfer later.
        SetIfReported(ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE);
    }
    // 10. feeder and the rest.
    SetIfReported(CAP_FEEDERENABLED, TWTY_BOOL, p_.FeederEnabled ? 1 : 0);
    if (p_.AutoFeed) SetIfReported(CAP_AUTOFEED, TWTY_BOOL, 1);
    if (p_.AutoDeskew) SetIfReported(ICAP_AUTOMATICDESKEW, TWTY_BOOL, 1);
    if (p_.AutoBorderDetection) SetIfReported(ICAP_AUTOMATICBORDERDETECTION, TWTY_BOOL, 1);
    if (p_.AutoRotate) SetIfReported(ICAP_AUTOMATICROTATE, TWTY_BOOL, 1);
    // -2 for blank-page discarding, and -1.0 for highlight or shadow, mean the application has no
    // value, so nothing is sent.
    if (p_.AutoDiscardBlankPages != -2) SetIfReported(ICAP_AUTODISCARDBLANKPAGES, TWTY_INT32, p_.AutoDiscardBlankPages);
    if (p_.Highlight != -1.0) SetIfReported(ICAP_HIGHLIGHT, TWTY_FIX32, p_.Highlight);
    if (p_.Shadow != -1.0) SetIfReported(ICAP_SHADOW, TWTY_FIX32, p_.Shadow);
    SetIfReported(CAP_AUTOSCAN, TWTY_BOOL, p_.AutoScan ? 1 : 0);
    // One image is asked for as one: a feeder then takes in no sheet beyond it.
    const int32_t count = MultiPage ? p_.TransferCount : 1;
    // A count of -2 leaves the source's own transfer count unchanged; for a single image, 1 is
    // always sent.
    if (count != -2) SetIfReported(CAP_XFERCOUNT, TWTY_INT16, count);
    SetList(ICAP_SUPPORTEDSIZES, TWTY_UINT16, p_.SupportedSizes);
    SetList(ICAP_ORIENTATION, TWTY_UINT16, p_.Orientation);
    SetIfReported(CAP_INDICATORS, TWTY_BOOL, p_.ShowIndicators ? 1 : 0);
    SetIfReported(CAP_DUPLEXENABLED, TWTY_BOOL, p_.DuplexEnabled ? 1 : 0);
    // The frame is sent as left, top, right and bottom, in inches after the unit change above.
    if (p_.UseAcquireFrame) {
        TW_IMAGELAYOUT layout{};
        layout.Frame = {DoubleToFix32(p_.AcquireFrame[0]), DoubleToFix32(p_.AcquireFrame[1]),
                        DoubleToFix32(p_.AcquireFrame[2]), DoubleToFix32(p_.AcquireFrame[3])};
        DS(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
    }
}

// Polls the source with an event-processing triplet that carries no system event. It returns
// whether the source claimed the event, and acts on any message the source put in it.
bool Session::MessageHook() {
    // The source takes events only from state 5 onwards.
    if (TwainState < 5) return false;
    TW_EVENT event{nullptr, MSG_NULL};
    const TW_UINT16 rc = DS(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    const bool consumed = rc == TWRC_DSEVENT;
    if (event.TWMessage != MSG_NULL) Log(FormatText("IETW_MessageHook : event.msg=$%04X", event.TWMessage));
    switch (event.TWMessage) {
        case MSG_XFERREADY:
            // A second transfer-ready message while one is running is ignored.
            if (!InTransfer) {
                InTransfer = true;
                TwainState = 6;
                XferReady();
                InTransfer = false;
                // Sources run without their own window are disabled once the transfer returns;
                // TransferNotDone also sets this flag for them.
                if (DisableAfterTransfer) DisableSource();
            }
            break;
        // The source asked to close: after it is disabled, the event loop exits because the state
        // is now 4.
        case MSG_CLOSEDSREQ: DisableSource(); break;
        // After the settings-only window closes with OK, the source's custom data is fetched back
        // into CustomData for the next OpenSource.
        case MSG_CLOSEDSOK: {
            DisableSource();
            TW_CUSTOMDSDATA data{0, nullptr};
            if (DS(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data) == TWRC_SUCCESS && data.hData) {
                auto* block = static_cast<HGLOBAL>(data.hData);
                const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
                // Bytes are copied only when the block is at least as long as the length the
                // source claims.
                if (bytes && GlobalSize(block) >= data.InfoLength) p_.CustomData.assign(bytes, bytes + data.InfoLength);
                GlobalUnlock(block);
                GlobalFree(block);
            }
            break;
        }
        default: break;
    }
    return consumed;
}

// Runs until the source leaves the enabled states, an image is acquired, something asks to close,
// or the host raises its abort flag. Closing is cleared on entry and on exit, so it never carries
// over into a later loop.
void Session::EventLoop() {
    Closing = false;
    while (TwainState > 4 && !Acquired && !Closing) {
        if (host_ && host_->Aborting && *host_->Aborting) {
            Closing = true;
            break;
        }
        // When the source claimed the event it is polled again at once, without waiting.
        if (MessageHook()) continue;
        // A transfer that ran inside MessageHook can end the loop without another wait.
        if (TwainState <= 4 || Acquired || Closing) break;
        // Waits for the user (or the source) on the application's event loop.
        if (host_ && host_->ProcessEvents)
            host_->ProcessEvents(20);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Closing = false;
}

// Reads the image description into the I/O params and, for memory transfers, sizes the target.
// mode is in and out: it can be lowered from memory to native for this one image.
bool Session::ImageInfo(TIEBitmap& target, TW_IMAGEINFO& info, bool& deferred, uint8_t& mode) {
    std::memset(&info, 0, sizeof info);
    const TW_UINT16 rc = DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    if (rc != TWRC_SUCCESS) {
        // A scan the user cancelled in the source's own window is not a failure to report.
        if (rc == TWRC_CANCEL)
            Closing = true;
        else
            NoteFailure(true);
        Log("  IETW_XferReady.ImageInfo : no image info");
        AbortPending();
        return false;
    }
    // Pixel types above RGB, planar data and compressed data cannot be placed strip by strip, so
    // such an image goes by native transfer instead.
    if (mode != 2 && (info.PixelType > TWPT_RGB || info.Planar || info.Compression != TWCP_NONE)) mode = 0;
    TIOParamsVals& io = *Params;
    const int bpp = info.BitsPerPixel;
    // Depths other than 1 to 8, 16, 24 and 48 leave the channel fields as they were.
    if (bpp >= 1 && bpp <= 8) {
        io.ChannelBits = bpp;
        io.ChannelCount = 1;
    } else if (bpp == 24) {
        io.ChannelBits = 8;
        io.ChannelCount = 3;
    } else if (bpp == 48) {
        io.ChannelBits = 16;
        io.ChannelCount = 3;
    } else if (bpp == 16) {
        io.ChannelBits = 16;
        io.ChannelCount = 1;
    }
    io.ResolutionX = static_cast<int32_t>(std::lround(Fix32ToDouble(info.XResolution)));
    io.ResolutionY = static_cast<int32_t>(std::lround(Fix32ToDouble(info.YResolution)));
    io.PixelWidth = io.StoredWidth = info.ImageWidth;
    io.PixelHeight = io.StoredHeight = info.ImageLength;
    io.ClearColorMap();
    // A negative width or length means the source does not know the size yet; strips are then kept
    // until the last one arrives.
    deferred = info.ImageWidth < 0 || info.ImageLength < 0;
    // A zero side cannot be allocated, so the pending transfers are dropped and the session fails.
    if (info.ImageWidth == 0 || info.ImageLength == 0) {
        Failure = "The source reported an image without pixels.";
        AbortPending();
        return false;
    }
    if (deferred) return true;
    // Without NativePixelFormat, everything except 1-bit gray is placed as 24-bit RGB, with gray
    // levels repeated in each channel.
    PixelFormatCode format = ie24RGB;
    if (NativePixelFormat) {
        format = bpp == 1 ? ie1g : bpp == 8 ? ie8g : bpp == 16 ? ie16gray : bpp == 48 ? ieRGB48 : ie24RGB;
    } else if (io.ChannelBits == 1 && io.ChannelCount == 1) {
        format = ie1g;
    }
    // Only memory mode allocates here, and only when the size or format differs from what the
    // target already has.
    if (mode == 1 &&
        (target.Width() != info.ImageWidth || target.Height() != info.ImageLength || target.Format() != format)) {
        if (!target.Allocate(info.ImageWidth, info.ImageLength, format)) {
            Failure = TwainConditionText(TWCC_LOWMEMORY);
            AbortPending();
            return false;
        }
    }
    return true;
}

// Runs one transfer in the mode this image allows. The mode is a local copy, so a downgrade for
// one image does not change TransferMode.
XferResult Session::TransferOne(TIEBitmap& target) {
    TW_IMAGEINFO info;
    bool deferred = false;
    uint8_t mode = TransferMode;
    if (!ImageInfo(target, info, deferred, mode)) return XferResult::Failed;
    if (mode == 0) return NativeTransfer(target);
    if (mode == 2) return FileTransfer(target);
    return MemoryTransfer(target, info, deferred);
}

// A transfer that ended without an image: cancelled by the user (the source closes) or failed
// (the source stays ready for another transfer).
XferResult Session::TransferNotDone(TW_UINT16 rc) {
    // Sources run without their own window are disabled after a transfer that did not finish.
    if (!ShowUI) DisableAfterTransfer = true;
    if (rc == TWRC_CANCEL) {
        Closing = true;
        // State 7 makes the following AbortPending send the end-transfer triplet before any reset.
        TwainState = 7;
        return XferResult::Cancelled;
    }
    NoteFailure(true);
    TwainState = 6;
    return XferResult::Failed;
}

XferResult Session::NativeTransfer(TIEBitmap& target) {
    TW_HANDLE handle = nullptr;
    const TW_UINT16 rc = DS(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
    if (rc == TWRC_XFERDONE) {
        // The DIB handle is imported and then freed here, because the application owns it once the
        // transfer is done.
        const int32_t bits = ImportDib(static_cast<HGLOBAL>(handle), target);
        GlobalFree(static_cast<HGLOBAL>(handle));
        TwainState = 7;
        // A DIB that imports no bits or leaves an empty bitmap is a failure, even though the
        // source finished.
        if (bits == 0 || target.IsEmpty()) {
            Failure = "The scanner's image could not be read.";
            return XferResult::Failed;
        }
        return XferResult::Done;
    }
    return TransferNotDone(rc);
}

XferResult Session::MemoryTransfer(TIEBitmap& target, TW_IMAGEINFO& info, bool deferred) {
    TW_SETUPMEMXFER setup{};
    // A preferred buffer size of zero is treated like a failed setup query.
    if (DS(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) != TWRC_SUCCESS || setup.Preferred == 0) {
        NoteFailure(true);
        AbortPending();
        return XferResult::Failed;
    }
    // One block of the preferred size is reused for every strip and freed once the loop ends.
    HGLOBAL block = GlobalAlloc(GHND, setup.Preferred);
    if (!block) {
        Failure = TwainConditionText(TWCC_LOWMEMORY);
        AbortPending();
        return XferResult::Failed;
    }
    struct Stored {
        TW_IMAGEMEMXFER strip;
        std::vector<uint8_t> data;
    };
    std::vector<Stored> stored;
    XferResult result = XferResult::Failed;
    // BytesWritten is trusted only up to the block's size, so a strip never reads past the buffer.
    const auto bytesOf = [&](const TW_IMAGEMEMXFER& x) { return std::min<size_t>(x.BytesWritten, setup.Preferred); };
    // A source that keeps sending strips that bring no new rows (or more than any image could
    // hold while its length is unknown) is stopped rather than followed for ever.
    constexpr int kMaxIdleStrips = 1000;
    // kMaxKeptBytes is 4 GiB of strips kept while the length is unknown.
    constexpr uint64_t kMaxKeptBytes = uint64_t{4} << 30;
    int idleStrips = 0;
    uint64_t rowsReached = 0, keptBytes = 0;
    auto lastKeepAlive = std::chrono::steady_clock::now();
    for (;;) {
        TW_IMAGEMEMXFER xfer;
        xfer.Compression = TWON_DONTCARE16;
        // Every field starts at 0xFFFFFFFF before the call, so a field the source leaves unset
        // shows as that value in the log line below.
        xfer.BytesPerRow = xfer.Columns = xfer.Rows = xfer.XOffset = xfer.YOffset = xfer.BytesWritten = 0xffffffffu;
        void* locked = nullptr;
        // In handle mode the source fills the block through its handle; in pointer mode it is
        // locked first and the source writes through the pointer.
        if (p_.UseMemoryHandle) {
            xfer.Memory = {TWMF_APPOWNS | TWMF_HANDLE, setup.Preferred, block};
        } else {
            locked = GlobalLock(block);
            xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, setup.Preferred, locked};
        }
        const TW_UINT16 rc = DS(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
        // In handle mode the block is locked only after the call, to read what the source wrote.
        const auto* data = static_cast<const uint8_t*>(locked ? locked : GlobalLock(block));
        if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
            TwainState = 7;
            Log(FormatText(
                "CopyBuffer compression=%u BytesPerRow=%u Columns=%u Rows=%u XOffset=%u YOffset=%u BytesWritten=%u",
                xfer.Compression, xfer.BytesPerRow, xfer.Columns, xfer.Rows, xfer.XOffset, xfer.YOffset,
                xfer.BytesWritten));
            bool placed = true;
            const uint64_t reached = static_cast<uint64_t>(xfer.YOffset) + xfer.Rows;
            // A strip counts as idle unless it has rows and reaches further down than any earlier
            // strip. For example, offset 0 with 64 rows reaches 64 and resets the count; the same
            // strip sent again reaches 64 again and adds 1.
            idleStrips = xfer.Rows != 0 && reached > rowsReached ? 0 : idleStrips + 1;
            rowsReached = std::max(rowsReached, reached);
            // Bytes are counted only while strips are being kept, because placed strips hold no
            // memory of their own.
            keptBytes += deferred ? bytesOf(xfer) : 0;
            if (idleStrips > kMaxIdleStrips || keptBytes > kMaxKeptBytes) {
                Failure = "The source keeps sending image strips without end.";
                placed = false;
            } else if (deferred) {
                // With the size unknown, each strip is copied out of the shared block before the
                // next call overwrites it.
                stored.push_back({xfer, std::vector<uint8_t>(data, data + bytesOf(xfer))});
            } else {
                placed = PlaceStrip(target, info, xfer, data, bytesOf(xfer));
            }
            GlobalUnlock(block);
            if (!placed) {
                result = XferResult::Failed;
                break;
            }
            if (rc == TWRC_SUCCESS) {
                // A large image comes in many strips: the application's window stays alive.
                if (host_ && host_->KeepAlive && std::chrono::steady_clock::now() - lastKeepAlive > std::chrono::milliseconds(15)) {
                    host_->KeepAlive();
                    lastKeepAlive = std::chrono::steady_clock::now();
                }
                // Progress is the fraction of rows reached. For example, offset 900 with 100 rows
                // of a 2000-row image gives 50. It is only sent when the length is known.
                if (info.ImageLength > 0 && Progress && Progress->ProgressNotify)
                    Progress->ProgressNotify(Progress->ProgressSender,
                                             static_cast<int32_t>((static_cast<int64_t>(xfer.YOffset) + xfer.Rows) *
                                                                  100 / info.ImageLength));
                // The cancel flag is checked only between strips, after progress is reported.
                if (Progress && Progress->CancelFlag && *Progress->CancelFlag) {
                    result = XferResult::Cancelled;
                    break;
                }
                continue;
            }
            // The last strip.
            if (deferred) {
                // Now the source knows the size: allocate and place what was kept.
                TW_IMAGEINFO full;
                bool stillDeferred = false;
                // Mode 1 makes ImageInfo allocate the target now that the size is known.
                uint8_t mode = 1;
                // A length that is still unknown after the last strip fails, keeping any more
                // specific failure ImageInfo already set.
                if (!ImageInfo(target, full, stillDeferred, mode) || stillDeferred) {
                    if (Failure.empty()) Failure = "The source did not say how long its image was.";
                    result = XferResult::Failed;
                    break;
                }
                // The full description replaces the provisional one, so PlaceStrip checks the kept
                // strips against the real size.
                info = full;
                bool ok = true;
                for (const Stored& kept : stored)
                    ok = ok && PlaceStrip(target, info, kept.strip, kept.data.data(), kept.data.size());
                if (!ok) {
                    result = XferResult::Failed;
                    break;
                }
            }
            // A memory transfer has no file behind it, so any earlier source path is cleared.
            Params->SourcePath.clear();
            result = XferResult::Done;
            break;
        }
        // Any other return code means the transfer ended without an image.
        GlobalUnlock(block);
        result = TransferNotDone(rc);
        break;
    }
    GlobalFree(block);
    return result;
}

// Copies one strip into the target's rows at its offsets, converting by the target's format. A
// strip is rejected unless its rows fit the data and its columns fit the width.
bool Session::PlaceStrip(TIEBitmap& target, const TW_IMAGEINFO& info, const TW_IMAGEMEMXFER& strip, const uint8_t* data,
                         size_t size) {
    const int bpp = info.BitsPerPixel;
    // Only 1, 8, 16, 24 and 48 bits per pixel can be placed.
    if (bpp != 1 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 48) {
        Failure = FormatText("The source sent an image of %d bits per pixel, which cannot be taken.", bpp);
        return false;
    }
    // A strip without rows changes nothing and is accepted.
    if (strip.Rows == 0) return true;
    const uint64_t bytesPerPixelBits = static_cast<uint64_t>(bpp);
    // Bytes one row of the strip needs. For example, 10 columns at 1 bit give (10 + 7) / 8 = 2
    // bytes, and 10 columns at 24 bits give 30 bytes.
    const uint64_t needed = (static_cast<uint64_t>(strip.Columns) * bytesPerPixelBits + 7) / 8;
    const int32_t width = target.Width(), height = target.Height();
    // The data must hold every full row stride except the last, plus the last row's needed bytes.
    // Rows below the image are cut off one by one further down rather than rejected here.
    if (strip.BytesPerRow < needed || static_cast<uint64_t>(strip.BytesPerRow) * (strip.Rows - 1) + needed > size ||
        static_cast<uint64_t>(strip.XOffset) + strip.Columns > static_cast<uint64_t>(width)) {
        Failure = "The source sent an image strip that does not fit its image.";
        return false;
    }
    const PixelFormatCode format = target.Format();
    for (uint32_t i = 0; i < strip.Rows; ++i) {
        const uint64_t y = static_cast<uint64_t>(strip.YOffset) + i;
        // Rows beyond the target's height are dropped, so a source that overshoots its stated
        // length loses only those rows.
        if (y >= static_cast<uint64_t>(height)) break;
        const uint8_t* src = data + static_cast<size_t>(i) * strip.BytesPerRow;
        uint8_t* row = target.RowAddress(static_cast<int32_t>(y));
        const uint32_t x0 = strip.XOffset, n = strip.Columns;
        switch (bpp) {
            case 1:
                if (format != ie1g) {
                    Failure = "The source sent an image strip that does not fit its image.";
                    return false;
                }
                // On a byte boundary, whole bytes are copied and only the leftover bits go one by
                // one. For example, offset 16 with 21 columns copies 2 bytes into bytes 2 and 3,
                // then places bits 16 to 20 of the strip.
                if (x0 % 8 == 0) {
                    std::memcpy(row + x0 / 8, src, n / 8);
                    for (uint32_t x = n / 8 * 8; x < n; ++x) {
                        const bool bit = (src[x / 8] >> (7 - x % 8)) & 1;
                        const uint32_t at = x0 + x;
                        row[at / 8] = static_cast<uint8_t>(bit ? row[at / 8] | (0x80 >> (at % 8))
                                                               : row[at / 8] & ~(0x80 >> (at % 8)));
                    }
                } else {
                    // An offset that is not a multiple of 8 moves each bit singly, most
                    // significant bit first in each byte.
                    for (uint32_t x = 0; x < n; ++x) {
                        const bool bit = (src[x / 8] >> (7 - x % 8)) & 1;
                        const uint32_t at = x0 + x;
                        row[at / 8] = static_cast<uint8_t>(bit ? row[at / 8] | (0x80 >> (at % 8))
                                                               : row[at / 8] & ~(0x80 >> (at % 8)));
                    }
                }
                break;
            case 8:
                // 8-bit gray is copied as is into an 8-bit target; otherwise each level fills all
                // three bytes of an RGB pixel.
                if (format == ie8g) {
                    std::memcpy(row + x0, src, n);
                } else {
                    uint8_t* out = row + static_cast<size_t>(x0) * 3;
                    for (uint32_t x = 0; x < n; ++x, out += 3) out[0] = out[1] = out[2] = src[x];
                }
                break;
            case 16:
                // 16-bit gray goes whole into a 16-bit target; otherwise only each sample's high
                // byte is kept, repeated over three bytes.
                if (format == ie16gray) {
                    std::memcpy(row + static_cast<size_t>(x0) * 2, src, static_cast<size_t>(n) * 2);
                } else {
                    uint8_t* out = row + static_cast<size_t>(x0) * 3;
                    for (uint32_t x = 0; x < n; ++x, out += 3) {
                        uint16_t w;
                        std::memcpy(&w, src + x * 2, 2);
                        out[0] = out[1] = out[2] = static_cast<uint8_t>(w >> 8);
                    }
                }
                break;
            case 24: {
                // Each 24-bit pixel is copied with its first and third bytes swapped.
                uint8_t* out = row + static_cast<size_t>(x0) * 3;
                for (uint32_t x = 0; x < n; ++x, out += 3, src += 3) {
                    out[0] = src[2];
                    out[1] = src[1];
                    out[2] = src[0];
                }
                break;
            }
            case 48:
                // A 48-bit target takes the samples as they are. Otherwise each channel keeps its
                // high byte, and the channels are written in reverse order, as for 24 bits.
                if (format == ieRGB48) {
                    std::memcpy(row + static_cast<size_t>(x0) * 6, src, static_cast<size_t>(n) * 6);
                } else {
                    uint8_t* out = row + static_cast<size_t>(x0) * 3;
                    for (uint32_t x = 0; x < n; ++x, out += 3) {
                        uint16_t w[3];
                        std::memcpy(w, src + x * 6, 6);
                        out[0] = static_cast<uint8_t>(w[2] >> 8);
                        out[1] = static_cast<uint8_t>(w[1] >> 8);
                        out[2] = static_cast<uint8_t>(w[0] >> 8);
                    }
                }
                break;
        }
    }
    return true;
}

// Loads a transferred file: through the loader when its format has a reader, else (a BMP file) as
// the packed DIB behind its 14-byte file header.
bool LoadTransferredFile(const std::filesystem::path& file, TIEBitmap& target, TIOParamsVals& params) {
    // The loader is used when the file's detected format can be read. If that load is cancelled or
    // gives an empty bitmap, the BMP path below is tried instead.
    const int32_t id = DetectFileFormat(file, false);
    if (id != 0 && CanReadFormat(id)) {
        TImageIO io(&target);
        io.LoadFileOfFormat(file, id);
        if (!io.CancelRequested && !target.IsEmpty()) {
            params.ResolutionX = io.Params().ResolutionX;
            params.ResolutionY = io.Params().ResolutionY;
            return true;
        }
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fewer than 14 + 40 bytes cannot hold a BMP file header and a 40-byte info header, so such a
    // file and any non-BMP file fail.
    if (bytes.size() < 14 + 40 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    // The 14-byte file header is skipped, and the rest is imported as a packed DIB.
    return ImportDib(std::span<const uint8_t>(bytes).subspan(14), target) != 0 && !target.IsEmpty();
}

// Has the source write the image to a temporary file and loads it into the target. The file is
// removed on every return after the transfer is set up.
XferResult Session::FileTransfer(TIEBitmap& target) {
    TW_SETUPFILEXFER setup{};
    if (DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup) != TWRC_SUCCESS) {
        NoteFailure(true);
        AbortPending();
        return XferResult::Failed;
    }
    // A new file of our own in the temporary folder, created here so that the name is ours.
    namespace fs = std::filesystem;
    const fs::path dir = TempDirectory();
    fs::path name;
    // Up to 100 random names are tried. Creating the file with O_EXCL means an existing file is
    // never reused.
    for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
        const fs::path candidate = dir / FormatText("ietemp-%08X.tmp.bmp", RandomNameNumber());
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            name = candidate;
        }
    }
    // A path longer than 254 characters would not fit the source's file-name field with its
    // terminating zero, so the new file is removed again and the transfer fails.
    if (name.empty() || name.string().size() > 254) {
        if (!name.empty()) fs::remove(name);
        Failure = "No temporary file could be created for the scanned image.";
        AbortPending();
        return XferResult::Failed;
    }
    std::memset(setup.FileName, 0, sizeof setup.FileName);
    std::memcpy(setup.FileName, name.c_str(), name.string().size());
    // A format other than TIFF, BMP, JFIF or PNG is replaced by BMP, so LoadTransferredFile can
    // always fall back to a DIB.
    if (setup.Format != TWFF_TIFF && setup.Format != TWFF_BMP && setup.Format != TWFF_JFIF && setup.Format != TWFF_PNG)
        setup.Format = TWFF_BMP;
    setup.VRefNum = 0;
    // Declared after the name check, so a file removed there is not removed twice; from here on
    // every return deletes it.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remover{name};
    if (DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup) != TWRC_SUCCESS) {
        NoteFailure(true);
        AbortPending();
        return XferResult::Failed;
    }
    // The file transfer carries no data pointer; the file's name was given by the setup above.
    const TW_UINT16 rc = DS(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
    if (rc == TWRC_XFERDONE) {
        TwainState = 7;
        // A file that reaches the image's loader may also update the resolution fields of the I/O
        // params.
        if (!LoadTransferredFile(name, target, *Params)) {
            Failure = "The scanner's image file could not be read.";
            return XferResult::Failed;
        }
        return XferResult::Done;
    }
    return TransferNotDone(rc);
}

// Flips every bit of (width + 7) / 8 bytes per row. For example, width 10 gives 2 bytes, including
// the 6 padding bits of the second byte.
void InvertBits(TIEBitmap& bitmap) {
    const int32_t bytes = (bitmap.Width() + 7) / 8;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.RowAddress(y);
        for (int32_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    }
}

// Runs when the source announces a transfer. A single image goes by one transfer; a multi-page run
// repeats while the source still has transfers pending.
void Session::XferReady() {
    if (!MultiPage) {
        const uint8_t mode = TransferMode;
        const XferResult result = TransferOne(*Bitmap);
        if (result == XferResult::Done) {
            Acquired = true;
            // Memory strips of a vanilla source arrive with 1 = black; a DIB's colour table already
            // said which value is black.
            if (InvertBilevel && mode == 1 && Bitmap->Format() == ie1g) InvertBits(*Bitmap);
        }
        // A single-image session always closes after its transfer, and any further pending images
        // are dropped.
        Closing = true;
        AbortPending();
        return;
    }
    // Each page starts from a freed bitmap, so ImageInfo allocates it afresh at the page's size.
    do {
        if (host_ && host_->Aborting && *host_->Aborting) {
            Log("IETW_XferReadyMulti, ending : Aborting = true!");
            break;
        }
        // The previous page's storage is released before the next transfer.
        Bitmap->FreeStorage();
        const uint8_t mode = TransferMode;
        const XferResult result = TransferOne(*Bitmap);
        if (result != XferResult::Done) break;
        if (InvertBilevel && mode == 1 && Bitmap->Format() == ie1g) InvertBits(*Bitmap);
        Acquired = true;
        ++p_.PageCount;
        // Without a callback, pages continue until the source has no more; a false from the
        // callback stops the run.
        const bool more = !OnPage || !*OnPage || (*OnPage)(*Bitmap, *Params);
        // Ending the transfer sets state 6 when more images are pending, which keeps the loop
        // going.
        EndTransfer();
        if (!more) break;
    } while (TwainState == 6);
    // Closing ends the event loop, and AbortPending drops anything still pending, whichever way
    // the loop stopped.
    Closing = true;
    AbortPending();
}

}  // namespace

// =============================================================================================

std::string TwainConditionText(int code) {
    // Maps a TWAIN condition code to the text shown to the user. Codes without an entry give
    // "Unknown Condition" followed by the number.
    switch (code) {
        case 0: return "Operation worked.";
        case 1: return "General failure. Unload Source immediately.";
        case 2: return "Not enough memory to complete operation.";
        case 3: return "Source Manager unable to find the specified Source.";
        case 4: return "Source is connected to maximum supported number of applications.";
        case 5:
            return "Source or Source Manager reported an error to the user and handled the error; no application "
                   "action required.";
        case 6:
            return "Capability not supported by Source or operation (get,set) is not supported on capability, or "
                   "capability had "
                   "dependencies on other capabilities and cannot be operated upon at this time";
        case 9: return "Unrecognized operation triplet.";
        case 10: return "Data parameter out of supported range.";
        case 11: return "Illegal operation for current Source Manager Source state.";
        case 12: return "Unknown destination in DSM_Entry.";
        case 13: return "Capability not supported by Source.";
        case 14: return "Operation not supported on capability.";
        case 15: return "Capability has dependencies on other capabilities and cannot be operated upon at this time.";
        case 16: return "File System operation is denied (file is protected).";
        case 17: return "Operation failed because file already exists.";
        case 18: return "File not found.";
        case 19: return "Operation failed because directory is not empty.";
        case 20: return "Transfer failed because of a feeder error";
        case 21: return "Transfer failed because of a feeder error";
        // Conditions of later revisions of the standard, which our source manager reports.
        case 22: return "The scanned image could not be written to its file.";
        case 23: return "The scanner does not answer: check that it is switched on and connected.";
        case 24: return "Cover open";
        case 25: return "A damaged corner of the document was detected.";
        case 26: return "The scanner could not focus.";
        case 27: return "The document is too light.";
        case 28: return "The document is too dark.";
        case 29: return "No paper in the feeder";
        default: return "Unknown Condition " + std::to_string(code);
    }
}

// Starts every field at the defaults Reset gives.
TIETwainParams::TIETwainParams() {
    Reset();
}

// Clearing the entry point makes every later triplet through this record fail at once instead of
// calling into the library.
TIETwainParams::~TIETwainParams() {
    // The library stays loaded for the process: a source may still hold threads or handlers.
    Shared.Entry = nullptr;
}

// Restores the defaults without touching the source list, its selection or the loaded library.
void TIETwainParams::Reset() {
    ShowDialog = true;
    DialogOnly = false;
    for (TwainValueList* list : {&XResolution, &YResolution, &XScaling, &YScaling, &PixelTypes, &BitDepths, &Brightness,
                                 &Contrast, &Threshold, &Rotation, &Orientation, &SupportedSizes})
        *list = TwainValueList{};
    Gamma = 2.2;
    UseAcquireFrame = false;
    FeederEnabled = AutoFeed = DuplexEnabled = false;
    AutoDeskew = AutoBorderDetection = AutoBright = AutoRotate = AutoScan = false;
    ShowIndicators = true;
    UndefinedImageSize = false;
    // -2 for blank-page discarding and transfer count, and -1.0 for highlight and shadow, mean
    // "not set": SetCapabilities then sends nothing for them.
    AutoDiscardBlankPages = -2;
    TransferCount = -2;
    Highlight = Shadow = -1.0;
    // 0 means no colour filter; a chosen filter is stored one above the source's value.
    ColorFilter = 0;
    BufferedTransfer = true;
    UseMemoryHandle = true;
    FileTransfer = ForceFileTransfer = false;
    VersionInfo.clear();
    Manufacturer.clear();
    ProductFamily.clear();
    ProductName.clear();
    Language = -1;
    Country = 1;
    CustomData.clear();
    LastError = 0;
    LastErrorText.clear();
    LastCondition = 0;
    CapabilitiesRead = false;
}

namespace {

// Lists the sources through the manager (state 1 to 3 and back).
bool FillSourceList(TIETwainParams& p) {
    // Uses a session without a host, which opens only the manager.
    Session s(p, nullptr);
    if (!s.LoadManager() || !s.OpenManager()) return false;
    // The selected name is taken before the list is cleared, so the selection can be found again
    // afterwards.
    const std::string selected = s.SelectedName();
    p.SourceList.clear();
    TW_IDENTITY id{};
    // Walks the manager's list with GETFIRST and then GETNEXT until a call does not succeed.
    for (TW_UINT16 rc = s.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
         rc = s.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id))
        p.SourceList.push_back(id);
    // The selection follows its source when the list changed.
    if (!selected.empty())
        for (size_t i = 0; i < p.SourceList.size(); ++i)
            if (Str32(p.SourceList[i].ProductName) == selected) p.SelectedSourceIndex = static_cast<int32_t>(i);
    // When several sources share the selected name, the last of them ends up selected. A name that
    // is no longer listed leaves the old index unchanged.
    s.CloseManager();
    s.UnloadManager();
    // Marks the list filled even when it is empty, so the lazy callers below do not list again.
    p.SourceListFilled = true;
    return true;
}

// A capability that cannot be read leaves the list as it was, with Known unchanged.
void ReadList(Session& s, TW_UINT16 cap, TwainValueList& list) {
    CapValues v;
    if (!s.GetCap(cap, v)) return;
    list.Known = true;
    // Only a range container marks the list as a range; SetList then sends just its current value.
    list.IsRange = v.ConType == TWON_RANGE;
    list.Items = v.Items;
    list.Current = v.Current;
}

bool ReadBool(Session& s, TW_UINT16 cap, bool& value) {
    CapValues v;
    // The current value is asked for first, and the plain get is the fallback.
    if (!s.GetCap(cap, v, MSG_GETCURRENT) && !s.GetCap(cap, v)) return false;
    value = v.Current != 0;
    return true;
}

}  // namespace

// Always lists the sources again, unlike the functions below, which list only when no list was
// filled yet.
int32_t TwainSourceCount(TIETwainParams& params) {
    FillSourceList(params);
    return static_cast<int32_t>(params.SourceList.size());
}

// An index outside the list gives an empty name.
std::string TwainSourceName(TIETwainParams& params, int32_t index) {
    if (!params.SourceListFilled) FillSourceList(params);
    if (index < 0 || index >= static_cast<int32_t>(params.SourceList.size())) return {};
    return Str32(params.SourceList[static_cast<size_t>(index)].ProductName);
}

// An index outside the list gives a zeroed identity.
TW_IDENTITY TwainSourceIdentity(TIETwainParams& params, int32_t index) {
    if (!params.SourceListFilled) FillSourceList(params);
    if (index < 0 || index >= static_cast<int32_t>(params.SourceList.size())) return TW_IDENTITY{};
    return params.SourceList[static_cast<size_t>(index)];
}

void TwainSelectByIndex(TIETwainParams& params, int32_t index) {
    if (!params.SourceListFilled) FillSourceList(params);
    // Choosing another source discards the capabilities read from the previous one and reads the
    // new one's at once.
    if (index != params.SelectedSourceIndex) params.CapabilitiesRead = false;
    params.SelectedSourceIndex = index;
    if (!params.CapabilitiesRead) TwainReadCapabilities(params);
}

// Names match ignoring ASCII case, and the given name need only be a prefix of the listed one. The
// first match in list order wins.
bool TwainSelectByName(TIETwainParams& params, const std::string& name) {
    if (!params.SourceListFilled) FillSourceList(params);
    const std::string wanted = AsciiUpper(name);
    for (size_t i = 0; i < params.SourceList.size(); ++i) {
        const std::string listed = AsciiUpper(Str32(params.SourceList[i].ProductName));
        // For example, "scan" matches a source listed as "SCANNER A".
        if (listed.compare(0, wanted.size(), wanted) == 0) {
            TwainSelectByIndex(params, static_cast<int32_t>(i));
            return true;
        }
    }
    return false;
}

// Returns -1 for an empty list. It returns 0 when the manager cannot be opened or its default
// source is not in the list.
int32_t TwainDefaultSourceIndex(TIETwainParams& params) {
    if (!params.SourceListFilled) FillSourceList(params);
    if (params.SourceList.empty()) return -1;
    Session s(params, nullptr);
    if (!s.LoadManager() || !s.OpenManager()) return 0;
    TW_IDENTITY id{};
    int32_t index = 0;
    // The default is matched by product name, and the last listed source with that name wins.
    if (s.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id) == TWRC_SUCCESS)
        for (size_t i = 0; i < params.SourceList.size(); ++i)
            if (Str32(params.SourceList[i].ProductName) == Str32(id.ProductName)) index = static_cast<int32_t>(i);
    s.CloseManager();
    s.UnloadManager();
    return index;
}

// The chosen name is empty unless the manager's selection dialog succeeds.
bool TwainSelectSourceDialog(TIETwainParams& params, std::string& chosen) {
    chosen.clear();
    Session s(params, nullptr);
    if (!s.LoadManager() || !s.OpenManager()) return false;
    TW_IDENTITY id{};
    // A cancelled dialog returns false just like a failure.
    const bool ok = s.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id) == TWRC_SUCCESS;
    if (ok) chosen = Str32(id.ProductName);
    s.CloseManager();
    s.UnloadManager();
    return ok;
}

// Opens the selected source, or the default one when none is selected, and copies its capabilities
// into the params record. Units are switched to inches first, so the values read are in inches.
bool TwainReadCapabilities(TIETwainParams& p) {
    Session s(p, nullptr);
    if (!s.LoadManager() || !s.OpenManager()) return false;
    if (!s.OpenSource()) {
        s.CloseManager();
        s.UnloadManager();
        return false;
    }
    CapValues v;
    if (s.GetCap(ICAP_UNITS, v) && v.Current != TWUN_INCHES) s.SetOne(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES);
    ReadList(s, ICAP_XRESOLUTION, p.XResolution);
    ReadList(s, ICAP_YRESOLUTION, p.YResolution);
    ReadList(s, ICAP_XSCALING, p.XScaling);
    ReadList(s, ICAP_YSCALING, p.YScaling);
    ReadList(s, ICAP_CONTRAST, p.Contrast);
    ReadList(s, ICAP_BRIGHTNESS, p.Brightness);
    ReadList(s, ICAP_THRESHOLD, p.Threshold);
    ReadList(s, ICAP_ROTATION, p.Rotation);
    ReadList(s, ICAP_PIXELTYPE, p.PixelTypes);
    ReadList(s, ICAP_BITDEPTH, p.BitDepths);
    if (s.GetCap(ICAP_GAMMA, v)) p.Gamma = v.Current;
    if (s.GetCap(ICAP_PHYSICALHEIGHT, v)) p.PhysicalHeight = v.Current;
    if (s.GetCap(ICAP_PHYSICALWIDTH, v)) p.PhysicalWidth = v.Current;
    // FeederAvailable is true exactly when the feeder setting could be read.
    p.FeederAvailable = ReadBool(s, CAP_FEEDERENABLED, p.FeederEnabled);
    ReadBool(s, CAP_AUTOFEED, p.AutoFeed);
    ReadBool(s, ICAP_AUTOMATICDESKEW, p.AutoDeskew);
    ReadBool(s, ICAP_AUTOMATICBORDERDETECTION, p.AutoBorderDetection);
    ReadBool(s, ICAP_AUTOBRIGHT, p.AutoBright);
    ReadBool(s, ICAP_AUTOMATICROTATE, p.AutoRotate);
    if (s.GetCap(ICAP_AUTODISCARDBLANKPAGES, v)) p.AutoDiscardBlankPages = static_cast<int32_t>(v.Current);
    // The filter is stored one above the source's value, so 0 can mean "none chosen".
    if (s.GetCap(ICAP_FILTER, v)) p.ColorFilter = static_cast<int32_t>(v.Current) + 1;
    if (s.GetCap(ICAP_HIGHLIGHT, v)) p.Highlight = v.Current;
    if (s.GetCap(ICAP_SHADOW, v)) p.Shadow = v.Current;
    ReadBool(s, CAP_AUTOSCAN, p.AutoScan);
    ReadBool(s, CAP_DEVICEONLINE, p.DeviceOnline);
    if (s.GetCap(CAP_XFERCOUNT, v)) p.TransferCount = static_cast<int32_t>(v.Current);
    ReadBool(s, CAP_FEEDERLOADED, p.FeederLoaded);
    ReadBool(s, CAP_PAPERDETECTABLE, p.PaperDetectable);
    ReadBool(s, CAP_DUPLEXENABLED, p.DuplexEnabled);
    ReadBool(s, CAP_DUPLEX, p.Duplex);
    ReadList(s, ICAP_ORIENTATION, p.Orientation);
    ReadList(s, ICAP_SUPPORTEDSIZES, p.SupportedSizes);
    // A source that does not report indicators is taken as showing them.
    if (!ReadBool(s, CAP_INDICATORS, p.ShowIndicators)) p.ShowIndicators = true;
    TW_IMAGELAYOUT layout{};
    if (s.DS(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout) == TWRC_SUCCESS) {
        p.AcquireFrame[0] = Fix32ToDouble(layout.Frame.Left);
        p.AcquireFrame[1] = Fix32ToDouble(layout.Frame.Top);
        p.AcquireFrame[2] = Fix32ToDouble(layout.Frame.Right);
        p.AcquireFrame[3] = Fix32ToDouble(layout.Frame.Bottom);
    }
    // Marking the lists unchanged means SetCapabilities sends only what the application alters
    // after this read.
    for (TwainValueList* list :
         {&p.XResolution, &p.YResolution, &p.XScaling, &p.YScaling, &p.PixelTypes, &p.BitDepths, &p.Brightness,
          &p.Contrast, &p.Threshold, &p.Rotation, &p.Orientation, &p.SupportedSizes})
        list->MarkUnchanged();
    s.CloseSource();
    s.CloseManager();
    s.UnloadManager();
    // What reading set aside is not a failure of anything the user asked for.
    p.LastError = 0;
    // Errors that came up while reading are cleared, so the record shows no failure of its own
    // making.
    p.LastErrorText.clear();
    p.CapabilitiesRead = true;
    return true;
}

// Acquires one image, or every page when multiPage is set, through a full session. It returns
// whether at least one image arrived.
bool TwainAcquire(TIEBitmap& bitmap, bool multiPage, TIETwainParams& params, bool nativePixelFormat,
                  const TwainHost& host, ProgressRecord& progress, TIOParamsVals& ioParams,
                  const TwainPageCallback& onPage) {
    params.FailureText.clear();
    // Capabilities are read first if no read has been done for this selection.
    if (!params.CapabilitiesRead) TwainReadCapabilities(params);
    Session s(params, &host);
    s.ShowUI = params.ShowDialog;
    s.UIOnly = params.DialogOnly;
    s.ModalUI = true;
    s.MultiPage = multiPage;
    // A forced file transfer also turns on the file-transfer flag, and that flag wins over the
    // buffered one.
    if (params.ForceFileTransfer) params.FileTransfer = true;
    // For example, FileTransfer false and BufferedTransfer true give mode 1, memory strips.
    s.TransferMode = params.FileTransfer ? 2 : params.BufferedTransfer ? 1 : 0;
    s.NativePixelFormat = nativePixelFormat;
    s.Bitmap = &bitmap;
    s.Params = &ioParams;
    s.Progress = &progress;
    s.OnPage = &onPage;
    Log("IETW_Acquire");
    // The flag is only recorded; no window is created.
    if (params.Shared.ProxyCreated)
        Log("IETW_CreateProxyWindow : already created");
    else
        params.Shared.ProxyCreated = true;

    // Each step runs only when the one before it succeeded, and its close step runs on the way
    // out. A failure therefore unwinds exactly as far as the session got.
    if (s.LoadManager()) {
        if (s.OpenManager()) {
            if (s.OpenSource()) {
                s.SetCapabilities();
                if (s.EnableSource()) {
                    s.EventLoop();
                    // The source is dropped back to enabled, then disabled, whatever state the
                    // event loop left it in.
                    s.AbortPending();
                    s.DisableSource();
                }
                // The application's windows are re-enabled even when enabling the source failed.
                s.ReenableWindows();
                s.CloseSource();
            }
            s.CloseManager();
        }
        s.UnloadManager();
        Log("IETW_DestroyProxyWindow : not destroyed, for future uses");
    }
    // A single image that arrived reports no failure. A multi-page run keeps the session's
    // failure, which can explain why the pages stopped.
    params.FailureText = s.Acquired && !multiPage ? std::string() : s.Failure;
    return s.Acquired;
}

}  // namespace quirelle
