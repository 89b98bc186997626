// Our TWAIN source manager: a shared library with the one entry point DSM_Entry, whose data sources
// are the SANE devices. It answers the TWAIN 1.9 triplets an application sends: the source list
// (identities from SANE's device list), opening and closing sources, capabilities mapped to SANE
// options, enabling with or without the source's own dialog, and native (DIB), buffered-memory
// (strips) and file (BMP) transfers, one sheet after another from a document feeder. SANE status
// codes become TWAIN condition codes, so the application can say what went wrong.
//
// SANE runs in a helper process (saneclient.h), so a backend can never leave the program waiting,
// and each source reads its device on a scanner thread of its own (scanner.h): a scan runs while
// the application's thread goes on. Where the application waits for a sheet, the dialog plug-in
// keeps its window alive (and, with CAP_INDICATORS, shows the scan's progress with a Cancel button).
#include <dlfcn.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acquire/twain.h"
#include "acquire/twaincontainer.h"
#include "platform/ieglobalmem.h"
#include "twaindsm/capabilities.h"
#include "twaindsm/options.h"
#include "twaindsm/saneclient.h"
#include "twaindsm/settings.h"
#include "twaindsm/source.h"
#include "twaindsm/sourcedialog.h"

namespace quirelle::twaindsm {
namespace {

using namespace twain;

// Copies at most 33 characters and zero-fills all 34 bytes first, so the field always ends in at
// least one zero byte even when the text is cut.
void CopyStr32(char (&out)[34], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), std::min<size_t>(text.size(), 33));
}

// A product name of at most 33 characters that stands for the device: its SANE name when that fits,
// otherwise its start and a hash of the whole name.
std::string ProductNameFor(const std::string& device) {
    // A 40-character name becomes its first 24 characters, a '~' and 8 hex digits: 24 + 9 = 33
    // characters, the most CopyStr32 keeps.
    if (device.size() <= 33) return device;
    // A 32-bit hash over every byte of the whole name (xor the byte, then multiply, wrapping), so
    // two long names that share their first 24 characters still get different tails.
    uint32_t hash = 2166136261u;
    for (unsigned char c : device) hash = (hash ^ c) * 16777619u;
    char tail[10];
    std::snprintf(tail, sizeof tail, "~%08x", hash);
    return device.substr(0, 24) + tail;
}

// Statuses not listed here, such as SANE_STATUS_EOF or SANE_STATUS_CANCELLED, become the generic
// TWCC_BUMMER; callers treat cancellation separately before reaching this.
TW_UINT16 ConditionFor(SANE_Status status) {
    switch (status) {
        case SANE_STATUS_GOOD: return TWCC_SUCCESS;
        case SANE_STATUS_DEVICE_BUSY: return TWCC_MAXCONNECTIONS;
        case SANE_STATUS_INVAL: return TWCC_BADVALUE;
        case SANE_STATUS_JAMMED: return TWCC_PAPERJAM;
        case SANE_STATUS_NO_DOCS: return TWCC_NOMEDIA;
        case SANE_STATUS_COVER_OPEN: return TWCC_INTERLOCK;
        case SANE_STATUS_IO_ERROR: return TWCC_CHECKDEVICEONLINE;
        case SANE_STATUS_NO_MEM: return TWCC_LOWMEMORY;
        default: return TWCC_BUMMER;
    }
}

// ---------------------------------------------------------------------------------------------
// The dialog plug-in

struct DialogPlugin {
    // Set once a load has been attempted, so a missing library is not searched for again on every
    // call.
    bool tried = false;
    void* library = nullptr;
    // Each entry point is looked up on its own and stays null when the library lacks it, so every
    // caller checks the pointer it needs.
    QuirelleSourceDialogOpenFn open = nullptr;
    QuirelleSourceDialogCloseFn close = nullptr;
    QuirelleSourceSelectFn select = nullptr;
    QuirelleSourceWaitFn wait = nullptr;
};

// The plug-in, loaded on first use. Where it is only wanted to keep the application's window alive
// (onlyIfQt), it is loaded only into a program that already runs Qt: the command line never loads it.
DialogPlugin* Plugin(bool onlyIfQt = false) {
    static DialogPlugin plugin;
    if (!plugin.tried) {
        if (onlyIfQt) {
            // RTLD_NOLOAD only finds a library already in the process and loads nothing; the extra
            // reference it takes is dropped at once.
            void* qt = dlopen("libQt6Widgets.so.6", RTLD_NOW | RTLD_NOLOAD);
            // Returns without setting tried, so a later call that wants the dialog regardless can
            // still load the plug-in.
            if (!qt) return nullptr;
            dlclose(qt);
        }
        // Once an attempt has been made, onlyIfQt no longer matters: every later call returns the
        // same record.
        plugin.tried = true;
        // Beside this library.
        Dl_info info{};
        std::string path = QUIRELLE_SOURCE_DIALOG_LIBRARY;
        // dladdr on this function gives the path of the library that contains it; without a usable
        // path the bare name is left to dlopen's own search.
        if (dladdr(reinterpret_cast<void*>(&Plugin), &info) && info.dli_fname) {
            std::string self = info.dli_fname;
            const size_t slash = self.rfind('/');
            if (slash != std::string::npos) path = self.substr(0, slash + 1) + QUIRELLE_SOURCE_DIALOG_LIBRARY;
        }
        // On failure library stays null and all four entry points stay null, so callers fall back
        // to working without a dialog.
        plugin.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (plugin.library) {
            plugin.open =
                reinterpret_cast<QuirelleSourceDialogOpenFn>(dlsym(plugin.library, "QuirelleSourceDialogOpen"));
            plugin.close =
                reinterpret_cast<QuirelleSourceDialogCloseFn>(dlsym(plugin.library, "QuirelleSourceDialogClose"));
            plugin.select = reinterpret_cast<QuirelleSourceSelectFn>(dlsym(plugin.library, "QuirelleSourceSelect"));
            plugin.wait = reinterpret_cast<QuirelleSourceWaitFn>(dlsym(plugin.library, "QuirelleSourceWait"));
        }
    }
    return &plugin;
}

// ---------------------------------------------------------------------------------------------
// Sources

SANE_Status Preview(void* source, void (*image)(void*, const unsigned char*, int, int, double, double), void* context);

// A source over an open device; the dialog plug-in reaches the device's options through it.
std::unique_ptr<Source> NewSource(const TW_IDENTITY& identity, const std::string& device,
                                  std::shared_ptr<SaneHelper> helper, uint32_t handle) {
    // The device must be created before the scanner, which is handed a reference to it.
    auto source = std::make_unique<Source>();
    source->identity = identity;
    source->device = device;
    source->sane = std::make_unique<SaneDevice>(std::move(helper), handle);
    source->scanner = std::make_unique<Scanner>(*source->sane);
    // The options table hands out raw pointers to the device and the source, which stay where they
    // are because both live on the heap behind unique_ptr.
    source->options.device = source->sane.get();
    source->options.descriptor = [](void* d, SANE_Int option) {
        return static_cast<SaneDevice*>(d)->Descriptor(option);
    };
    source->options.control = [](void* d, SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
        return static_cast<SaneDevice*>(d)->Control(option, action, value, info);
    };
    source->options.source = source.get();
    source->options.preview = &Preview;
    return source;
}

// The manager's one session: identities and devices are parallel lists with the same index, next
// is the cursor for MSG_GETNEXT, and sources holds the open sources by their identity's Id.
struct Manager {
    bool open = false;
    bool listed = false;  // SANE's device list was read in this session
    TW_UINT16 condition = TWCC_SUCCESS;
    std::vector<TW_IDENTITY> identities;
    std::vector<std::string> devices;
    size_t next = 0;
    std::shared_ptr<SaneHelper> helper;
    std::map<TW_UINT32, std::unique_ptr<Source>> sources;
};

// A single process-wide instance, created on first use.
Manager& Dsm() {
    static Manager manager;
    return manager;
}

// ---------------------------------------------------------------------------------------------
// Scanning

// Starts the scanner thread on the sheets the application asked for: one from the flatbed, or up
// to the transfer count from a feeder (every sheet there is for -1). Settings are read now: devices
// refuse option access while they scan.
void BeginScan(Source& s) {
    Options o(*s.sane);
    Scanner::Plan plan;
    // A transfer count of -1 is passed through unchanged and means every sheet the feeder has.
    plan.sheets = s.xferCount;
    plan.feeder = FeederSelected(o);
    plan.xResolution = Resolution(o, false);
    plan.yResolution = Resolution(o, true);
    plan.clean = s.clean;
    // Clears what a previous scan left, so the first sheet is fetched fresh and its rows start at
    // zero.
    s.haveSheet = false;
    s.rowsSent = 0;
    s.sheetsDone = 0;
    s.scanning = true;
    s.scanner->Begin(plan);
}

void EndScan(Source& s) {
    // Only a running scan is reset; afterwards the source holds no sheet and no frame data.
    if (s.scanning) s.scanner->Reset();
    s.scanning = false;
    s.haveSheet = false;
    s.sheet = Frame{};
}

// Until the scanner thread has a result, keeps the application alive through the dialog plug-in
// (a program that runs Qt), or simply waits (the command line has no window to keep alive).
void WaitForScanner(Source& s) {
    // A result already waiting needs no plug-in and no window.
    if (s.scanner->Ready()) return;
    DialogPlugin* plugin = Plugin(true);
    if (plugin && plugin->wait) {
        auto status = [](void* context, char* text, int size, int* percent) -> int {
            Source& src = *static_cast<Source*>(context);
            const Scanner::Progress p = src.scanner->Now();
            // Before the first sheet has started p.sheet may be below 1; the label still reads
            // sheet 1.
            std::snprintf(text, static_cast<size_t>(size), "Scanning sheet %d", std::max(p.sheet, 1));
            *percent = p.expected ? static_cast<int>(std::min<size_t>(100, p.received * 100 / p.expected)) : -1;
            // Returning 1 tells the plug-in the result is there and its wait can end.
            return src.scanner->Ready() ? 1 : 0;
        };
        auto cancel = [](void* context) { static_cast<Source*>(context)->scanner->Cancel(); };
        // A return of 0 ends the wait; any other return, a missing plug-in or one without a wait
        // entry falls through to PeekKind, whose result is dropped here and read again by the
        // caller.
        if (plugin->wait(s.parent, s.identity.ProductName, s.indicators ? 1 : 0, status, cancel, &s) == 0) return;
    }
    s.scanner->PeekKind();
}

// A failed or cancelled transfer leaves the source ready to be told to end it (state 6).
TW_UINT16 FailScan(Source& s, SANE_Status status) {
    // Leaves state 7 because the application must still end the transfer; state 6 stays as it is.
    if (s.state == 7) s.state = 6;
    // Cancellation sets no condition code: TWRC_CANCEL alone tells the application.
    if (status == SANE_STATUS_CANCELLED) return TWRC_CANCEL;
    return Fail(s, ConditionFor(status));
}

// Takes the next sheet from the scanner thread (waiting for it) unless one is being transferred.
SANE_Status TakeSheet(Source& s) {
    // Repeated image info, memory setup and strip calls for one sheet all work on the same frame
    // until EndXfer clears haveSheet.
    if (s.haveSheet) return SANE_STATUS_GOOD;
    // A scan that ended, such as after a failure, is started again here.
    if (!s.scanning) BeginScan(s);
    WaitForScanner(s);
    Scanner::Result r = s.scanner->Next();
    switch (r.kind) {
        case Scanner::Result::Kind::Sheet:
            s.sheet = std::move(r.frame);
            s.haveSheet = true;
            s.rowsSent = 0;
            return SANE_STATUS_GOOD;
        // Failure and the end of the sheets both stop the scan without resetting the scanner;
        // EndScan still resets nothing then because scanning is already false.
        case Scanner::Result::Kind::Failed: s.scanning = false; return r.status;
        default: s.scanning = false; return SANE_STATUS_NO_DOCS;
    }
}

TW_UINT16 ImageInfo(Source& s, TW_IMAGEINFO& info) {
    // Reading the info may fetch the sheet, so it is also the call that reports a scan failure to
    // the application.
    if (s.state < 6) return Fail(s, TWCC_SEQERROR);
    const SANE_Status st = TakeSheet(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    const Frame& f = s.sheet;
    // The zero fill leaves unused BitsPerSample entries and every other unset field at zero.
    std::memset(&info, 0, sizeof info);
    info.XResolution = DoubleToFix32(f.xResolution);
    info.YResolution = DoubleToFix32(f.yResolution);
    info.ImageWidth = f.width;
    info.ImageLength = f.rows;
    info.SamplesPerPixel = f.Rgb() ? 3 : 1;
    for (int i = 0; i < info.SamplesPerPixel; ++i) info.BitsPerSample[i] = static_cast<TW_INT16>(f.depth);
    // For example 8-bit RGB gives 3 samples of 8 bits and 24 bits per pixel; 1-bit grey gives
    // TWPT_BW below.
    info.BitsPerPixel = static_cast<TW_INT16>(f.depth * info.SamplesPerPixel);
    info.Planar = 0;
    info.PixelType = static_cast<TW_INT16>(f.Rgb() ? TWPT_RGB : f.depth == 1 ? TWPT_BW : TWPT_GRAY);
    info.Compression = TWCP_NONE;
    return TWRC_SUCCESS;
}

// Rows that fit in 256 KiB, at least one: 7500 bytes per row gives 262144 / 7500 = 34 rows; a zero
// row width is treated as 1 byte.
int RowsPerStrip(const Frame& f) { return std::max(1, (256 * 1024) / std::max(1, f.bytesPerRow)); }

TW_UINT16 SetupMem(Source& s, TW_SETUPMEMXFER& setup) {
    if (s.state < 6) return Fail(s, TWCC_SEQERROR);
    const SANE_Status st = TakeSheet(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    // The application's buffer must hold at least one row, or MemXfer fails.
    setup.MinBufSize = static_cast<TW_UINT32>(s.sheet.bytesPerRow);
    setup.MaxBufSize = 64u << 20;
    // For 7500 bytes per row this is 7500 * 34 = 255000 bytes, one strip of RowsPerStrip rows.
    setup.Preferred = static_cast<TW_UINT32>(s.sheet.bytesPerRow) * static_cast<TW_UINT32>(RowsPerStrip(s.sheet));
    return TWRC_SUCCESS;
}

TW_UINT16 MemXfer(Source& s, TW_IMAGEMEMXFER& xfer) {
    if (s.state < 6) return Fail(s, TWCC_SEQERROR);
    const SANE_Status st = TakeSheet(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    // State 7 is entered before the buffer checks, so a failure below goes through FailScan back
    // to 6 and the application must still end the transfer.
    s.state = 7;
    const Frame& f = s.sheet;
    // With TWMF_HANDLE the application passed a global handle that must be locked and unlocked;
    // otherwise TheMem is the buffer itself.
    const bool handle = (xfer.Memory.Flags & TWMF_HANDLE) != 0;
    auto* buffer =
        static_cast<uint8_t*>(handle ? GlobalLock(static_cast<HGLOBAL>(xfer.Memory.TheMem)) : xfer.Memory.TheMem);
    if (!buffer) return Fail(s, TWCC_BADVALUE);
    // The buffer's length decides how many whole rows go in this strip: 255000 bytes at 7500 per
    // row gives 34.
    const int capacity = static_cast<int>(xfer.Memory.Length / static_cast<TW_UINT32>(f.bytesPerRow));
    if (capacity < 1) {
        if (handle) GlobalUnlock(static_cast<HGLOBAL>(xfer.Memory.TheMem));
        return FailScan(s, SANE_STATUS_INVAL);
    }
    const int y = s.rowsSent;
    // The last strip gets only what remains: 1000 rows in strips of 34 are 29 full strips (986
    // rows) and a final one of 14.
    const int rows = std::min(capacity, f.rows - y);
    // TWPF_VANILLA is passed on so the rows are written in the pixel flavour the application
    // chose.
    TwainRows(f, y, rows, s.pixelFlavor == TWPF_VANILLA, buffer);
    if (handle) GlobalUnlock(static_cast<HGLOBAL>(xfer.Memory.TheMem));
    s.rowsSent += rows;
    xfer.Compression = TWCP_NONE;
    xfer.BytesPerRow = static_cast<TW_UINT32>(f.bytesPerRow);
    xfer.Columns = static_cast<TW_UINT32>(f.width);
    xfer.Rows = static_cast<TW_UINT32>(rows);
    xfer.XOffset = 0;
    // Each strip spans the full width, so only its starting row moves.
    xfer.YOffset = static_cast<TW_UINT32>(y);
    xfer.BytesWritten = static_cast<TW_UINT32>(rows * f.bytesPerRow);
    // Success asks for another strip; TWRC_XFERDONE comes with the strip that carries the last
    // row.
    return s.rowsSent >= f.rows ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// The whole sheet as a packed DIB in global memory, built in place.
HGLOBAL SheetDib(const Source& s) {
    // The DIB is written straight into the global block instead of being built elsewhere and
    // copied.
    HGLOBAL out = GlobalAlloc(GMEM_MOVEABLE, PackedDibSize(s.sheet));
    auto* bytes = static_cast<uint8_t*>(GlobalLock(out));
    if (!bytes) {
        // A block that cannot be locked is freed here, so a failure leaves nothing allocated.
        GlobalFree(out);
        return nullptr;
    }
    PackedDibInto(s.sheet, s.pixelFlavor == TWPF_VANILLA, bytes);
    GlobalUnlock(out);
    // The unlocked handle goes to the application, which then owns it.
    return out;
}

TW_UINT16 NativeXfer(Source& s, TW_HANDLE* result) {
    // Unlike strip transfers, which may continue in state 7, a native transfer starts only from
    // state 6 and hands over the whole sheet at once.
    if (s.state != 6) return Fail(s, TWCC_SEQERROR);
    const SANE_Status st = TakeSheet(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    HGLOBAL dib = SheetDib(s);
    if (!dib) return FailScan(s, SANE_STATUS_NO_MEM);
    *result = dib;
    s.state = 7;
    return TWRC_XFERDONE;
}

TW_UINT16 FileXfer(Source& s) {
    // A null data pointer is accepted for this triplet in SourceEntry; the file name comes from
    // DAT_SETUPFILEXFER.
    if (s.state != 6) return Fail(s, TWCC_SEQERROR);
    const SANE_Status st = TakeSheet(s);
    if (st != SANE_STATUS_GOOD) return FailScan(s, st);
    const std::vector<uint8_t> dib = PackedDib(s.sheet, s.pixelFlavor == TWPF_VANILLA);
    uint32_t colours = 0;
    // Bytes 32 to 35 of the DIB are the colour-table count in its 40-byte info header.
    std::memcpy(&colours, dib.data() + 32, 4);
    // A 14-byte BMP file header; bytes 6 to 9 stay zero from this initialiser.
    uint8_t head[14] = {'B', 'M'};
    // The file size counts the header too; pixel data starts after both headers and the table:
    // 8-bit grey with 256 colours gives 14 + 40 + 1024 = 1078.
    const uint32_t total = static_cast<uint32_t>(dib.size() + 14), offset = 14 + 40 + colours * 4;
    std::memcpy(head + 2, &total, 4);
    std::memcpy(head + 10, &offset, 4);
    bool ok = false;
    if (FILE* f = std::fopen(s.fileName.c_str(), "wb")) {
        ok = std::fwrite(head, 1, sizeof head, f) == sizeof head &&
             std::fwrite(dib.data(), 1, dib.size(), f) == dib.size();
        // The file is closed even when a write failed, and a failed close also counts as a
        // failure.
        ok = std::fclose(f) == 0 && ok;
    }
    if (!ok) {
        // A partly written file is deleted so the application does not find an incomplete image.
        std::remove(s.fileName.c_str());
        return Fail(s, TWCC_FILEWRITEERROR);
    }
    // On failure the state stays 6; on success the application ends the transfer from 7.
    s.state = 7;
    return TWRC_XFERDONE;
}

// The end of one sheet. More are pending while the application's count is not reached and the
// scanner thread has another sheet, or a failure to report at that sheet's image info.
TW_UINT16 EndXfer(Source& s, TW_PENDINGXFERS& pending) {
    if (s.state != 6 && s.state != 7) return Fail(s, TWCC_SEQERROR);
    // The finished sheet's memory is released before waiting for the next one.
    s.haveSheet = false;
    s.sheet = Frame{};
    ++s.sheetsDone;
    pending.EOJ = 0;
    bool more = false;
    // Nothing more is looked for once the scan has stopped or the application's count is reached:
    // a count of 3 stops after the third sheet even if the feeder holds more.
    if (s.scanning && (s.xferCount < 0 || s.sheetsDone < s.xferCount)) {
        WaitForScanner(s);
        // A Failed result also counts as more, so the next image info call reports it through
        // TakeSheet.
        more = s.scanner->PeekKind() != Scanner::Result::Kind::End;
    }
    if (more) {
        // A count of -1 tells the application that more images follow without saying how many.
        pending.Count = static_cast<TW_UINT16>(-1);
        s.state = 6;
    } else {
        // With no more sheets the scan is ended and the source returns to state 5, still enabled.
        EndScan(s);
        pending.Count = 0;
        s.state = 5;
    }
    return TWRC_SUCCESS;
}

// The largest extent an area option allows (a range's maximum, a list's largest item).
double Extent(Options& o, const char* name) {
    bool range = false;
    const std::vector<double> allowed = o.NumberList(name, range);
    if (allowed.empty()) return 0;
    // For a range the list holds minimum, maximum and step, so index 1 is the maximum; no allowed
    // values gives 0, which Preview then leaves unset.
    return range ? allowed[1] : *std::max_element(allowed.begin(), allowed.end());
}

// The resolution nearest to 50 dpi that the device allows, for a quick look.
void SetPreviewResolution(Options& o) {
    // Devices without a common resolution option get the X one here and the Y one below, both set
    // to the same value.
    const char* name = o.Has(SANE_NAME_SCAN_RESOLUTION) ? SANE_NAME_SCAN_RESOLUTION : SANE_NAME_SCAN_X_RESOLUTION;
    bool range = false;
    const std::vector<double> allowed = o.NumberList(name, range);
    double wanted = 50;
    if (range) {
        // The step is taken as the third range value: a range of 75 to 1200 lifts 50 to 75; a
        // range of 0 to 600 with step 75 rounds 50 up to 75.
        wanted = std::clamp(wanted, allowed[0], allowed[1]);
        if (allowed[2] > 0) wanted = allowed[0] + std::ceil((wanted - allowed[0]) / allowed[2]) * allowed[2];
    } else if (!allowed.empty()) {
        // From a list, the item closest to 50 wins: from 75, 150 and 300 this picks 75.
        wanted = *std::min_element(allowed.begin(), allowed.end(),
                                   [](double a, double b) { return std::abs(a - 50) < std::abs(b - 50); });
    }
    o.SetNumber(name, wanted);
    if (std::strcmp(name, SANE_NAME_SCAN_X_RESOLUTION) == 0) o.SetNumber(SANE_NAME_SCAN_Y_RESOLUTION, wanted);
}

// Called by the dialog plug-in through the options table; it makes one low-resolution colour scan
// of the full flatbed area and hands it back as top-down RGB with its size in millimetres.
SANE_Status Preview(void* source, void (*image)(void*, const unsigned char*, int, int, double, double), void* context) {
    Source& s = *static_cast<Source*>(source);
    // A preview needs the device idle with the source enabled, as it is while its dialog is open.
    if (s.scanning || s.state != 5) return SANE_STATUS_DEVICE_BUSY;
    Options o(*s.sane);
    // Everything the preview changes is restored from this capture before returning, whether the
    // scan succeeded or not.
    const auto saved = CaptureSettings(o);
    const std::string flatbed = FlatbedSource(o);
    if (!flatbed.empty()) o.SetString(SANE_NAME_SCAN_SOURCE, flatbed);
    SetKind(o, PixelKind::Rgb);
    const double width = Extent(o, SANE_NAME_SCAN_BR_X), height = Extent(o, SANE_NAME_SCAN_BR_Y);
    o.SetNumber(SANE_NAME_SCAN_TL_X, 0);
    o.SetNumber(SANE_NAME_SCAN_TL_Y, 0);
    if (width > 0) o.SetNumber(SANE_NAME_SCAN_BR_X, width);
    if (height > 0) o.SetNumber(SANE_NAME_SCAN_BR_Y, height);
    SetPreviewResolution(o);
    const int count = s.xferCount;
    // One sheet only, so a feeder scan cannot run on; the application's count is put back
    // afterwards.
    s.xferCount = 1;
    BeginScan(s);
    WaitForScanner(s);
    const Scanner::Result r = s.scanner->Next();
    // The scanner is reset before the settings are restored, since devices refuse option access
    // while they scan.
    EndScan(s);
    s.xferCount = count;
    ApplySettings(o, saved);
    if (r.kind != Scanner::Result::Kind::Sheet)
        return r.kind == Scanner::Result::Kind::Failed ? r.status : SANE_STATUS_NO_DOCS;
    // Top-down RGB from the sheet's DIB (which has settled depth and pixel layout).
    const Frame& f = r.frame;
    const std::vector<uint8_t> dib = PackedDib(f, false);
    uint16_t bits = 0;
    // Bytes 14 and 15 of the DIB's info header hold its bits per pixel.
    std::memcpy(&bits, dib.data() + 14, 2);
    // 1-bit and 8-bit DIBs carry a colour table of 2 or 256 four-byte entries before the pixels;
    // 24-bit DIBs carry none.
    const size_t table = bits == 1 ? 2 : bits == 8 ? 256 : 0;
    // DIB rows are padded to 4 bytes: 101 pixels at 24 bits is 303 bytes, stored as (2424 + 31) /
    // 32 * 4 = 304.
    const size_t stride = ((static_cast<size_t>(f.width) * bits + 31) / 32) * 4;
    std::vector<unsigned char> rgb(static_cast<size_t>(f.width) * static_cast<size_t>(f.rows) * 3);
    for (int y = 0; y < f.rows; ++y) {
        // DIB rows are stored bottom-up, so output row y is read from stored row rows - 1 - y.
        const uint8_t* row = dib.data() + 40 + table * 4 + static_cast<size_t>(f.rows - 1 - y) * stride;
        unsigned char* out = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(f.width) * 3;
        for (int x = 0; x < f.width; ++x) {
            uint8_t r8, g8, b8;
            if (bits == 24) {
                // 24-bit DIB pixels are stored blue, green, red and are turned into red, green,
                // blue below.
                b8 = row[x * 3];
                g8 = row[x * 3 + 1];
                r8 = row[x * 3 + 2];
            } else {
                // 1-bit rows hold 8 pixels per byte with the leftmost in the top bit; the pixel
                // value indexes the colour table after the 40-byte header.
                const size_t index = bits == 1 ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x];
                b8 = dib[40 + index * 4];
                g8 = dib[41 + index * 4];
                r8 = dib[42 + index * 4];
            }
            out[x * 3] = r8;
            out[x * 3 + 1] = g8;
            out[x * 3 + 2] = b8;
        }
    }
    // Pixels at the scan's resolution give the size: 500 pixels at 50 dpi is 500 * 25.4 / 50 = 254
    // mm; without a resolution the area extent is used.
    const double widthMm = f.xResolution > 0 ? f.width * 25.4 / f.xResolution : width;
    const double heightMm = f.yResolution > 0 ? f.rows * 25.4 / f.yResolution : height;
    image(context, rgb.data(), f.width, f.rows, widthMm, heightMm);
    return SANE_STATUS_GOOD;
}

// ---------------------------------------------------------------------------------------------
// The user interface

void DialogDone(void* context, int scan) {
    auto* s = static_cast<Source*>(context);
    s->dialog = nullptr;  // the plug-in frees the dialog itself once it has ended
    if (scan && !s->settingsOnly) {
        // The settings of a scan started from the dialog are the ones it shows next time.
        Options o(*s->sane);
        SaveDeviceSettings(s->device, o);
    }
    // The message waits for ProcessEvent: cancelling asks the application to close the source, a
    // settings-only dialog reports its settings accepted, and a scan announces a transfer.
    s->pendingMessage = !scan ? MSG_CLOSEDSREQ : s->settingsOnly ? MSG_CLOSEDSOK : MSG_XFERREADY;
    // The scan starts now, so the first sheet may already be on its way when the application asks
    // for it.
    if (s->pendingMessage == MSG_XFERREADY) BeginScan(*s);
}

TW_UINT16 Enable(Source& s, const TW_USERINTERFACE& ui, bool settingsOnly) {
    // Enabling is accepted only from state 4, the open but idle source; it moves to 5 before the
    // dialog opens.
    if (s.state != 4) return Fail(s, TWCC_SEQERROR);
    s.state = 5;
    // A settings-only request always needs the dialog, whatever ShowUI says.
    s.showUI = ui.ShowUI != 0 || settingsOnly;
    s.settingsOnly = settingsOnly;
    s.parent = ui.hParent;
    // The sheet count starts again for every enable.
    s.sheetsDone = 0;
    s.pendingMessage = MSG_NULL;
    if (s.showUI) {
        DialogPlugin* plugin = Plugin();
        if (plugin->open) {
            // The dialog opens with the settings the user chose last time for this device.
            Options o(*s.sane);
            RestoreDeviceSettings(s.device, o);
            s.dialog =
                plugin->open(ui.hParent, &s.options, s.identity.ProductName, settingsOnly ? 1 : 0, &DialogDone, &s);
        }
        // A settings-only request has nothing to do without its dialog, so it fails and the source
        // goes back to state 4.
        if (!s.dialog && settingsOnly) {
            s.state = 4;
            return Fail(s, TWCC_OPERATIONERROR);
        }
        // Without a dialog the source scans as if none had been asked for.
        if (!s.dialog) s.showUI = false;
    }
    if (!s.showUI) {
        // Without a dialog the transfer is announced at the next event and the scan starts at
        // once.
        s.pendingMessage = MSG_XFERREADY;
        BeginScan(s);
    }
    return TWRC_SUCCESS;
}

void CloseDialog(Source& s) {
    // A dialog exists only if the plug-in opened it, so Plugin() here returns the already loaded
    // library.
    if (s.dialog && Plugin()->close) Plugin()->close(s.dialog);
    s.dialog = nullptr;
}

TW_UINT16 Disable(Source& s) {
    // Disabling works only in state 5; a source with a transfer under way must first end or reset
    // its transfers.
    if (s.state != 5) return Fail(s, TWCC_SEQERROR);
    CloseDialog(s);
    EndScan(s);
    s.pendingMessage = MSG_NULL;
    s.state = 4;
    return TWRC_SUCCESS;
}

// Hands the application at most one pending message per event; its own events are all returned as
// not belonging to the source.
TW_UINT16 ProcessEvent(Source& s, TW_EVENT& event) {
    event.TWMessage = MSG_NULL;
    if (s.state < 5 || s.pendingMessage == MSG_NULL) return TWRC_NOTDSEVENT;
    event.TWMessage = s.pendingMessage;
    s.pendingMessage = MSG_NULL;
    // Announcing a transfer moves the source to state 6, where image info and transfers are
    // allowed.
    if (event.TWMessage == MSG_XFERREADY) s.state = 6;
    return TWRC_DSEVENT;
}

// ---------------------------------------------------------------------------------------------
// Triplets

TW_UINT16 SourceEntry(Source& s, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // Reading the status also clears it, so each condition is reported once.
    if (dat == DAT_STATUS && msg == MSG_GET) {
        if (!data) return TWRC_FAILURE;
        auto* status = static_cast<TW_STATUS*>(data);
        status->ConditionCode = s.condition;
        status->Reserved = 0;
        s.condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    // Every other triplet clears the condition first, so the status always describes the latest
    // call.
    s.condition = TWCC_SUCCESS;
    // Only the file transfer takes no data; any other triplet without it fails.
    if (!data && !(dg == DG_IMAGE && dat == DAT_IMAGEFILEXFER)) return Fail(s, TWCC_BADVALUE);
    if (dg == DG_CONTROL) {
        switch (dat) {
            case DAT_CAPABILITY: return Capability(s, *static_cast<TW_CAPABILITY*>(data), msg);
            case DAT_USERINTERFACE:
                if (msg == MSG_ENABLEDS || msg == MSG_ENABLEDSUIONLY)
                    return Enable(s, *static_cast<TW_USERINTERFACE*>(data), msg == MSG_ENABLEDSUIONLY);
                if (msg == MSG_DISABLEDS) return Disable(s);
                break;
            case DAT_EVENT:
                if (msg == MSG_PROCESSEVENT) return ProcessEvent(s, *static_cast<TW_EVENT*>(data));
                break;
            case DAT_PENDINGXFERS: {
                auto& pending = *static_cast<TW_PENDINGXFERS*>(data);
                if (msg == MSG_ENDXFER) return EndXfer(s, pending);
                if (msg == MSG_RESET) {
                    // A reset is accepted only from state 6: it drops the rest of the scan and
                    // returns the source to 5.
                    if (s.state != 6) return Fail(s, TWCC_SEQERROR);
                    EndScan(s);
                    pending.Count = 0;
                    s.state = 5;
                    return TWRC_SUCCESS;
                }
                if (msg == MSG_GET) {
                    // While a transfer is under way the count is reported as -1, more images of
                    // unknown number; otherwise 0.
                    pending.Count = s.state >= 6 ? static_cast<TW_UINT16>(-1) : 0;
                    return TWRC_SUCCESS;
                }
                break;
            }
            case DAT_SETUPMEMXFER:
                if (msg == MSG_GET) return SetupMem(s, *static_cast<TW_SETUPMEMXFER*>(data));
                break;
            case DAT_SETUPFILEXFER: {
                auto& setup = *static_cast<TW_SETUPFILEXFER*>(data);
                if (msg == MSG_GET || msg == MSG_GETDEFAULT) {
                    std::memset(setup.FileName, 0, sizeof setup.FileName);
                    // At most 255 characters are copied into a zero-filled field.
                    std::memcpy(setup.FileName, s.fileName.data(), std::min<size_t>(s.fileName.size(), 255));
                    setup.Format = s.fileFormat;
                    setup.VRefNum = 0;
                    return TWRC_SUCCESS;
                }
                if (msg == MSG_SET) {
                    // BMP is the only file format accepted, matching what FileXfer writes.
                    if (setup.Format != TWFF_BMP) return Fail(s, TWCC_BADVALUE);
                    // strnlen bounded by the field's size keeps an unterminated name from being
                    // read past its end.
                    s.fileName.assign(setup.FileName, strnlen(setup.FileName, sizeof setup.FileName));
                    return TWRC_SUCCESS;
                }
                break;
            }
            default: break;
        }
        return Fail(s, TWCC_BADPROTOCOL);
    }
    if (dg == DG_IMAGE) {
        switch (dat) {
            case DAT_IMAGEINFO:
                if (msg == MSG_GET) return ImageInfo(s, *static_cast<TW_IMAGEINFO*>(data));
                break;
            case DAT_IMAGEMEMXFER:
                if (msg == MSG_GET) return MemXfer(s, *static_cast<TW_IMAGEMEMXFER*>(data));
                break;
            case DAT_IMAGENATIVEXFER:
                if (msg == MSG_GET) return NativeXfer(s, static_cast<TW_HANDLE*>(data));
                break;
            case DAT_IMAGEFILEXFER:
                if (msg == MSG_GET) return FileXfer(s);
                break;
            default: break;
        }
    }
    return Fail(s, TWCC_BADPROTOCOL);
}

// Failures of the manager's own triplets set the manager's condition, which the manager's status
// triplet reports.
TW_UINT16 ManagerFail(TW_UINT16 condition) {
    Dsm().condition = condition;
    return TWRC_FAILURE;
}

// Reads SANE's device list once per session (finding devices can take seconds: network scanners).
void LoadDevices(Manager& m) {
    if (m.listed) return;
    // Marked as read before asking SANE, so a failed search leaves empty lists and is not repeated
    // in this session.
    m.listed = true;
    m.identities.clear();
    m.devices.clear();
    std::vector<SaneDeviceRecord> list;
    if (m.helper->GetDevices(false, list) != SANE_STATUS_GOOD) return;
    for (size_t i = 0; i < list.size(); ++i) {
        const SaneDeviceRecord& d = list[i];
        TW_IDENTITY id{};
        // Ids start at 1 and follow SANE's order; the open sources map uses them as keys.
        id.Id = static_cast<TW_UINT32>(i + 1);
        id.Version.MajorNum = 1;
        id.Version.MinorNum = 0;
        id.Version.Language = 13;  // English
        id.Version.Country = 1;
        CopyStr32(id.Version.Info, d.model);
        id.ProtocolMajor = 1;
        id.ProtocolMinor = 9;
        id.SupportedGroups = DG_CONTROL_AND_IMAGE;
        CopyStr32(id.Manufacturer, d.vendor);
        CopyStr32(id.ProductFamily, d.type);
        // The product name is the one the application later passes back to open this device, so it
        // is derived from the SANE name in a fixed way.
        CopyStr32(id.ProductName, ProductNameFor(d.name));
        m.identities.push_back(id);
        m.devices.push_back(d.name);
    }
}

TW_UINT16 OpenSource(Manager& m, TW_IDENTITY& wanted) {
    // A source named by its SANE device name opens without searching for devices first.
    if (!m.listed && wanted.ProductName[0] != 0 && strnlen(wanted.ProductName, 34) < 33) {
        const std::string device(wanted.ProductName, strnlen(wanted.ProductName, 34));
        uint32_t handle = 0;
        if (m.helper->Open(device, handle) == SANE_STATUS_GOOD) {
            TW_IDENTITY id = wanted;
            id.Id = 1000;  // beyond the list's ids
            id.ProtocolMajor = 1;
            id.ProtocolMinor = 9;
            id.SupportedGroups = DG_CONTROL_AND_IMAGE;
            auto source = NewSource(id, device, m.helper, handle);
            // Every source opened this way has Id 1000, so only one can be open at a time; the
            // source just built is dropped on returning.
            if (m.sources.count(id.Id)) return ManagerFail(TWCC_MAXCONNECTIONS);
            m.sources[id.Id] = std::move(source);
            wanted = id;
            return TWRC_SUCCESS;
        }
    }
    LoadDevices(m);
    size_t index = m.identities.size();
    // An empty product name asks for the first device found.
    if (wanted.ProductName[0] == 0) {
        if (m.identities.empty()) return ManagerFail(TWCC_NODS);
        index = 0;
    } else {
        for (size_t i = 0; i < m.identities.size(); ++i)
            if (std::strncmp(m.identities[i].ProductName, wanted.ProductName, 34) == 0) index = i;
        if (index == m.identities.size()) return ManagerFail(TWCC_NODS);
    }
    const TW_IDENTITY& id = m.identities[index];
    // A device already open is refused before SANE is asked to open it a second time.
    if (m.sources.count(id.Id)) return ManagerFail(TWCC_MAXCONNECTIONS);
    uint32_t handle = 0;
    const SANE_Status st = m.helper->Open(m.devices[index], handle);
    if (st != SANE_STATUS_GOOD) return ManagerFail(ConditionFor(st));
    auto source = NewSource(id, m.devices[index], m.helper, handle);
    m.sources[id.Id] = std::move(source);
    wanted = id;
    return TWRC_SUCCESS;
}

void CloseSource(Manager& m, TW_UINT32 id) {
    auto it = m.sources.find(id);
    if (it == m.sources.end()) return;
    Source& s = *it->second;
    // The dialog goes first because it holds the source's options table, which points into the
    // source.
    CloseDialog(s);
    EndScan(s);
    m.sources.erase(it);  // ends its scanner thread and closes the device
}

TW_UINT16 ManagerEntry(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    Manager& m = Dsm();
    if (dat == DAT_STATUS && msg == MSG_GET) {
        if (!data) return TWRC_FAILURE;
        static_cast<TW_STATUS*>(data)->ConditionCode = m.condition;
        static_cast<TW_STATUS*>(data)->Reserved = 0;
        m.condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    m.condition = TWCC_SUCCESS;
    if (dat == DAT_PARENT) {
        if (msg == MSG_OPENDSM) {
            // Opening twice in one session is a sequence error; the helper already running is
            // kept.
            if (m.open) return ManagerFail(TWCC_SEQERROR);
            // SANE starts in a helper of this session; it ends with the session.
            std::string error;
            m.helper = SaneHelper::Start(error);
            if (!m.helper) return ManagerFail(TWCC_BUMMER);
            m.open = true;
            // Each session reads the device list again, so devices added between sessions are
            // found.
            m.listed = false;
            return TWRC_SUCCESS;
        }
        if (msg == MSG_CLOSEDSM) {
            if (!m.open) return ManagerFail(TWCC_SEQERROR);
            // Sources the application left open are closed with the manager.
            while (!m.sources.empty()) CloseSource(m, m.sources.begin()->first);
            m.identities.clear();
            m.devices.clear();
            m.helper.reset();
            m.open = false;
            return TWRC_SUCCESS;
        }
        return ManagerFail(TWCC_BADPROTOCOL);
    }
    // Apart from DAT_PARENT, the manager answers only identity triplets, and all of them need the
    // identity structure.
    if (dat != DAT_IDENTITY || !data) return ManagerFail(TWCC_BADPROTOCOL);
    if (!m.open) return ManagerFail(TWCC_SEQERROR);
    auto& identity = *static_cast<TW_IDENTITY*>(data);
    switch (msg) {
        case MSG_GETFIRST:
            LoadDevices(m);
            // MSG_GETFIRST restarts the cursor and then continues as MSG_GETNEXT to return the
            // first identity.
            m.next = 0;
            [[fallthrough]];
        case MSG_GETNEXT:
            // GETNEXT without an earlier GETFIRST finds an empty list until the devices have been
            // read, and ends at once.
            if (m.next >= m.identities.size()) return TWRC_ENDOFLIST;
            identity = m.identities[m.next++];
            return TWRC_SUCCESS;
        case MSG_GETDEFAULT:
            LoadDevices(m);
            if (m.identities.empty()) return ManagerFail(TWCC_NODS);
            identity = m.identities.front();
            return TWRC_SUCCESS;
        case MSG_USERSELECT: {
            LoadDevices(m);
            if (m.identities.empty()) return ManagerFail(TWCC_NODS);
            DialogPlugin& plugin = *Plugin();
            if (!plugin.select) {
                // Without the plug-in's selector the first device is chosen without asking.
                identity = m.identities.front();
                return TWRC_SUCCESS;
            }
            std::vector<const char*> names, titles;
            std::vector<std::string> texts;
            // All texts are built before any c_str is taken, so growth of the vector cannot leave
            // earlier pointers invalid.
            for (const TW_IDENTITY& id : m.identities)
                texts.push_back(std::string(id.Manufacturer) + " " + id.Version.Info);
            for (size_t i = 0; i < m.identities.size(); ++i) {
                names.push_back(m.identities[i].ProductName);
                titles.push_back(texts[i].c_str());
            }
            const int chosen = plugin.select(nullptr, names.data(), titles.data(), static_cast<int>(names.size()), 0);
            // Any answer outside the list, such as -1, counts as the user cancelling.
            if (chosen < 0 || chosen >= static_cast<int>(names.size())) return TWRC_CANCEL;
            identity = m.identities[static_cast<size_t>(chosen)];
            return TWRC_SUCCESS;
        }
        case MSG_OPENDS: return OpenSource(m, identity);
        case MSG_CLOSEDS:
            // An Id that is not open fails with TWCC_NODS and closes nothing.
            if (!m.sources.count(identity.Id)) return ManagerFail(TWCC_NODS);
            CloseSource(m, identity.Id);
            return TWRC_SUCCESS;
        default: return ManagerFail(TWCC_BADPROTOCOL);
    }
}

}  // namespace
}  // namespace quirelle::twaindsm

extern "C" __attribute__((visibility("default"))) quirelle::twain::TW_UINT16 DSM_Entry(
    quirelle::twain::TW_IDENTITY* origin, quirelle::twain::TW_IDENTITY* destination, quirelle::twain::TW_UINT32 dg,
    quirelle::twain::TW_UINT16 dat, quirelle::twain::TW_UINT16 msg, quirelle::twain::TW_MEMREF data) {
    using namespace quirelle::twaindsm;
    using namespace quirelle::twain;
    // A call without an origin fails without setting any condition.
    if (!origin) return TWRC_FAILURE;
    try {
        // No destination addresses the manager; anything else goes to the open source with the
        // destination's Id.
        if (!destination) return ManagerEntry(dat, msg, data);
        Manager& m = Dsm();
        auto it = m.sources.find(destination->Id);
        if (it == m.sources.end()) {
            // An unknown destination sets the manager's condition, since there is no source to
            // hold one.
            m.condition = TWCC_BADDEST;
            return TWRC_FAILURE;
        }
        return SourceEntry(*it->second, dg, dat, msg, data);
    } catch (...) {
        Dsm().condition = TWCC_LOWMEMORY;
        return TWRC_FAILURE;
    }
}
