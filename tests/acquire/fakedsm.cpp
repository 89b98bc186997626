// The fake source manager (see fakedsm.h). Its images are a fixed pattern: colour pixel (x, y) is
// red 10x, green 20y, blue 100; gray is 10x + y; one bit per pixel is black where x + y is odd.
#include "tests/acquire/fakedsm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acquire/twain.h"
#include "acquire/twaincontainer.h"
#include "platform/ieglobalmem.h"

namespace {

using namespace quirelle;
using namespace quirelle::twain;

// A copy of the configuration passed to FakeDsmSetup; every reply reads it.
FakeDsmConfig g_config;
// Each call gets one line. FakeDsmLog returns a pointer into this string.
std::string g_log;
bool g_open = false;
// Cursor for MSG_GETFIRST and MSG_GETNEXT; it holds the index of the next source to report.
size_t g_next = 0;
// Only one condition is held: Fail sets it and the next DAT_STATUS, at manager or source level,
// returns it and resets it to success.
TW_UINT16 g_condition = TWCC_SUCCESS;
// The open source.
bool g_sourceOpen = false;
int g_state = 0;
// The message the next DAT_EVENT hands out, exactly once; ENABLEDS sets it.
TW_UINT16 g_pending = MSG_NULL;
// Set from the configured page count at ENABLEDS and lowered on each ENDXFER.
int g_pagesLeft = 0;
// The next row to send; ENDXFER and FakeDsmSetup set it back to 0.
int g_row = 0;
// Strips sent since FakeDsmSetup; ENDXFER does not reset it. It drives memFailsAfter and the log
// limit for endless sources.
int g_strips = 0;
// Polarity of one-bit data: true means a 1 bit is black.
bool g_vanilla = true;
// Both values are reported back by capability gets and replaced by capability sets.
int g_pixelType = 2;
int g_units = 0;
// Taken from SETUPFILEXFER MSG_SET and written by FILEXFER.
std::string g_fileName;

void Log(const std::string& line) {
    // Endless sources would fill the log.
    if (line == "MEMXFER" && g_config.endless && g_strips > 3) return;
    g_log += line + "\n";
}

TW_IDENTITY Identity(int i) {
    TW_IDENTITY id{};
    // Ids start at 1, so none is 0, which DSM_Entry rejects as a destination.
    id.Id = static_cast<TW_UINT32>(i + 1);
    id.ProtocolMajor = 1;
    id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL_AND_IMAGE;
    std::snprintf(id.Manufacturer, sizeof id.Manufacturer, "Fake");
    // For example, index 1 gives "Fake Camera 1" and index 0 gives "Fake Scanner 0".
    std::snprintf(id.ProductName, sizeof id.ProductName, i % 2 == 0 ? "Fake Scanner %d" : "Fake Camera %d", i);
    return id;
}

// Every failure path goes through here, so DAT_STATUS can later report why.
TW_UINT16 Fail(TW_UINT16 condition) {
    g_condition = condition;
    return TWRC_FAILURE;
}

bool Black(int x, int y) {
    return (x + y) % 2 == 1;
}

// One row of the image as the source sends it in memory.
std::vector<uint8_t> Row(int y, int bytesPerRow) {
    // The row is zero-filled, and values are truncated to 8 bits.
    std::vector<uint8_t> row(static_cast<size_t>(bytesPerRow), 0);
    for (int x = 0; x < g_config.width; ++x) {
        switch (g_config.bitsPerPixel) {
            case 1: {
                const bool one = g_vanilla ? Black(x, y) : !Black(x, y);
                // Bits are packed from the most significant bit. For x = 9 that is byte 1, mask
                // 0x80 >> 1 = 0x40.
                if (one) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
                break;
            }
            // Every nibble is set, so 4-bit rows carry no pattern; they only exercise the
            // rejection of that depth.
            case 4: row[static_cast<size_t>(x / 2)] |= static_cast<uint8_t>((x % 2 ? 0x0f : 0xf0)); break;
            case 8: row[static_cast<size_t>(x)] = static_cast<uint8_t>(10 * x + y); break;
            default:
                // Any other depth is sent as three bytes per pixel in red, green, blue order.
                row[static_cast<size_t>(x) * 3] = static_cast<uint8_t>(10 * x);
                row[static_cast<size_t>(x) * 3 + 1] = static_cast<uint8_t>(20 * y);
                row[static_cast<size_t>(x) * 3 + 2] = 100;
        }
    }
    return row;
}

int BytesPerRow() {
    // Rows in memory are not padded. Width 19 at 1 bit gives (19 + 7) / 8 = 3 bytes; width 16 at
    // 24 bits gives 48.
    return (g_config.width * g_config.bitsPerPixel + 7) / 8;
}

// Builds a DIB in a global block: a 40-byte header, a two-entry colour table only for one bit per
// pixel, then rows padded to 4 bytes. Any depth other than 1 is written as 24 bits.
HGLOBAL Dib() {
    const int bits = g_config.bitsPerPixel == 1 ? 1 : 24;
    const int w = g_config.width, h = g_config.height;
    // Width 19 at 1 bit gives (19 + 31) / 32 * 4 = 4 bytes; width 16 at 24 bits gives 48.
    const size_t stride = static_cast<size_t>((w * bits + 31) / 32 * 4);
    const size_t table = bits == 1 ? 8 : 0;
    HGLOBAL block = GlobalAlloc(GHND, 40 + table + stride * static_cast<size_t>(h));
    auto* p = static_cast<uint8_t*>(GlobalLock(block));
    // These are the ten 32-bit words of a BITMAPINFOHEADER. The positive height makes the rows
    // bottom-up. Planes and bit count share the fourth word, which relies on little-endian layout.
    // For one bit, two colours are used.
    const uint32_t header[10] = {40,
                                 static_cast<uint32_t>(w),
                                 static_cast<uint32_t>(h),
                                 1u | (static_cast<uint32_t>(bits) << 16),
                                 0,
                                 0,
                                 0,
                                 0,
                                 bits == 1 ? 2u : 0u,
                                 0};
    std::memcpy(p, header, 40);
    if (bits == 1) {
        // A vanilla source's table says index 1 is black.
        const uint8_t black[4] = {0, 0, 0, 0}, white[4] = {255, 255, 255, 0};
        // Chocolate data flips the bits in Row and also swaps the table, so every pixel shows the
        // same colour either way. Only the reading of the bits changes.
        std::memcpy(p + 40, g_vanilla ? white : black, 4);
        std::memcpy(p + 44, g_vanilla ? black : white, 4);
    }
    for (int y = 0; y < h; ++y) {
        // Bottom-up order: image row y is stored at position h - 1 - y.
        uint8_t* out = p + 40 + table + stride * static_cast<size_t>(h - 1 - y);
        const std::vector<uint8_t> row = Row(y, BytesPerRow());
        if (bits == 1) {
            std::memcpy(out, row.data(), row.size());
        } else {
            for (int x = 0; x < w; ++x) {
                // DIB pixels are stored blue first, so each RGB triple is reversed.
                out[x * 3] = row[static_cast<size_t>(x) * 3 + 2];
                out[x * 3 + 1] = row[static_cast<size_t>(x) * 3 + 1];
                out[x * 3 + 2] = row[static_cast<size_t>(x) * 3];
            }
        }
    }
    GlobalUnlock(block);
    return block;
}

TW_UINT16 Capability(TW_CAPABILITY& cap, TW_UINT16 msg) {
    // Refuses both gets and sets, and logs each refusal.
    if (g_config.refuseCaps) {
        Log("CAP REFUSED");
        return Fail(TWCC_CAPUNSUPPORTED);
    }
    if (msg == MSG_SET) {
        CapValues v;
        // A container that cannot be read fails before anything is logged.
        if (!ReadContainer(cap.ConType, cap.hContainer, v)) return Fail(TWCC_BADVALUE);
        char line[64];
        // The value is printed with %g. This gives the "CAP SET 0x0101 2" lines that the
        // negotiation test expects.
        std::snprintf(line, sizeof line, "CAP SET 0x%04X %g", cap.Cap, v.Current);
        Log(line);
        switch (cap.Cap) {
            case ICAP_PIXELFLAVOR:
                if (g_config.vanillaOnly) return Fail(TWCC_BADVALUE);
                g_vanilla = v.Current == TWPF_VANILLA;
                return TWRC_SUCCESS;
            case ICAP_PIXELTYPE: g_pixelType = static_cast<int>(v.Current); return TWRC_SUCCESS;
            case ICAP_UNITS: g_units = static_cast<int>(v.Current); return TWRC_SUCCESS;
            case ICAP_XFERMECH:
                // Asking for the memory transfer fails unless the configuration offers it; asking
                // for native always succeeds.
                if (v.Current == TWSX_MEMORY && !g_config.offerMemory) return Fail(TWCC_BADVALUE);
                return TWRC_SUCCESS;
            default: return TWRC_SUCCESS;
        }
    }
    switch (cap.Cap) {
        case ICAP_PIXELTYPE:
            cap.ConType = TWON_ENUMERATION;
            // The current index follows the last pixel type set, so a source already at 2 is not
            // told again.
            cap.hContainer = MakeEnumeration(TWTY_UINT16, {0, 1, 2, 3}, static_cast<size_t>(g_pixelType), 2);
            return TWRC_SUCCESS;
        case ICAP_UNITS:
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(TWTY_UINT16, g_units);
            return TWRC_SUCCESS;
        case ICAP_PIXELFLAVOR:
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(TWTY_UINT16, g_vanilla ? TWPF_VANILLA : TWPF_CHOCOLATE);
            return TWRC_SUCCESS;
        case ICAP_XFERMECH:
            cap.ConType = TWON_ENUMERATION;
            if (g_config.offerMemory)
                cap.hContainer =
                    MakeEnumeration(TWTY_UINT16, {TWSX_NATIVE, TWSX_MEMORY}, msg == MSG_GETCURRENT ? 1 : 0, 0);
            else
                cap.hContainer = MakeEnumeration(TWTY_UINT16, {TWSX_NATIVE}, 0, 0);
            return TWRC_SUCCESS;
        case ICAP_XRESOLUTION:
        case ICAP_YRESOLUTION:
            cap.ConType = TWON_RANGE;
            cap.hContainer = MakeRange(TWTY_FIX32, 50, 600, 1, 150, 150);
            return TWRC_SUCCESS;
        case ICAP_COMPRESSION:
        case ICAP_PLANARCHUNKY:
        case CAP_FEEDERENABLED:
        case CAP_AUTOSCAN:
        case CAP_INDICATORS:
        case CAP_DUPLEXENABLED:
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = MakeOneValue(cap.Cap == CAP_INDICATORS || cap.Cap == CAP_AUTOSCAN ||
                                                  cap.Cap == CAP_FEEDERENABLED || cap.Cap == CAP_DUPLEXENABLED
                                              ? TWTY_BOOL
                                              : TWTY_UINT16,
                                          cap.Cap == CAP_INDICATORS ? 1 : 0);
            return TWRC_SUCCESS;
        // Capabilities not listed fail as unsupported.
        default: return Fail(TWCC_CAPUNSUPPORTED);
    }
}

TW_UINT16 ImageInfo(TW_IMAGEINFO& info) {
    Log("IMAGEINFO");
    // The configured value is used directly as the condition code.
    if (g_config.imageInfoFails) return Fail(static_cast<TW_UINT16>(g_config.imageInfoFails));
    std::memset(&info, 0, sizeof info);
    info.XResolution = DoubleToFix32(150);
    info.YResolution = DoubleToFix32(g_config.yResolution);
    info.ImageWidth = g_config.zeroWidth ? 0 : g_config.width;
    // Length stays -1 only while rows remain. An IMAGEINFO request after the last strip sees the
    // real height.
    info.ImageLength = g_config.unknownLength && g_row < g_config.height ? -1 : g_config.height;
    info.BitsPerPixel = static_cast<TW_INT16>(g_config.bitsPerPixel);
    info.SamplesPerPixel = static_cast<TW_INT16>(g_config.bitsPerPixel == 24 ? 3 : 1);
    info.PixelType = static_cast<TW_INT16>(g_config.bitsPerPixel == 24  ? TWPT_RGB
                                           : g_config.bitsPerPixel == 1 ? TWPT_BW
                                                                        : TWPT_GRAY);
    info.Planar = static_cast<TW_BOOL>(g_config.planar);
    return TWRC_SUCCESS;
}

TW_UINT16 MemXfer(TW_IMAGEMEMXFER& xfer) {
    Log("MEMXFER");
    // A negative value never fails. Otherwise the call after that many strips fails: with 2, the
    // third request reports a paper jam.
    if (g_config.memFailsAfter >= 0 && g_strips >= g_config.memFailsAfter) {
        g_state = 6;
        return Fail(TWCC_PAPERJAM);
    }
    g_state = 7;
    const int bpr = BytesPerRow();
    // An endless source sends strips of 0 rows and never reports XFERDONE. For a normal source, a
    // rowsPerStrip of 3 and a height of 10 would give strips of 3, 3, 3 and 1 rows, and the last
    // returns XFERDONE.
    const int rows = g_config.endless ? 0 : std::min(g_config.rowsPerStrip, g_config.height - g_row);
    // A buffer too small for the whole strip fails instead of being overrun.
    if (static_cast<uint32_t>(rows * bpr) > xfer.Memory.Length) return Fail(TWCC_BADVALUE);
    auto* out = static_cast<uint8_t*>(
        (xfer.Memory.Flags & TWMF_HANDLE) ? GlobalLock(static_cast<HGLOBAL>(xfer.Memory.TheMem)) : xfer.Memory.TheMem);
    for (int i = 0; i < rows; ++i) {
        const std::vector<uint8_t> row = Row(g_row + i, bpr);
        std::memcpy(out + i * bpr, row.data(), row.size());
    }
    if (xfer.Memory.Flags & TWMF_HANDLE) GlobalUnlock(static_cast<HGLOBAL>(xfer.Memory.TheMem));
    xfer.Compression = TWCP_NONE;
    xfer.BytesPerRow = static_cast<TW_UINT32>(bpr);
    // badStrip claims 1000 columns more than the image has.
    xfer.Columns = static_cast<TW_UINT32>(g_config.width + (g_config.badStrip ? 1000 : 0));
    xfer.Rows = static_cast<TW_UINT32>(rows);
    xfer.XOffset = 0;
    // The offset is taken before g_row advances, so it names the strip's first row.
    xfer.YOffset = static_cast<TW_UINT32>(g_row);
    xfer.BytesWritten = static_cast<TW_UINT32>(rows * bpr);
    g_row += rows;
    ++g_strips;
    return g_row >= g_config.height && !g_config.endless ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// Handles calls addressed to the open source. DAT_STATUS is answered before the group is checked.
TW_UINT16 SourceEntry(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    if (dat == DAT_STATUS) {
        static_cast<TW_STATUS*>(data)->ConditionCode = g_condition;
        g_condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_CAPABILITY) return Capability(*static_cast<TW_CAPABILITY*>(data), msg);
    if (dg == DG_CONTROL && dat == DAT_USERINTERFACE) {
        if (msg == MSG_DISABLEDS) {
            Log("DISABLEDS");
            g_state = 4;
            return TWRC_SUCCESS;
        }
        const auto& ui = *static_cast<TW_USERINTERFACE*>(data);
        Log(std::string("ENABLEDS ShowUI=") + (ui.ShowUI ? "1" : "0"));
        if (g_config.refuseEnable) return Fail(static_cast<TW_UINT16>(g_config.refuseEnable));
        g_state = 5;
        g_pagesLeft = g_config.pages;
        // A close request is queued only when the dialog is shown and the configuration cancels;
        // otherwise a transfer-ready message is queued.
        g_pending = ui.ShowUI && g_config.dialogCancels ? MSG_CLOSEDSREQ : MSG_XFERREADY;
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_EVENT) {
        auto& event = *static_cast<TW_EVENT*>(data);
        event.TWMessage = g_pending;
        g_pending = MSG_NULL;
        if (event.TWMessage == MSG_XFERREADY) g_state = 6;
        // Once the queued message has been taken, later polls return TWRC_NOTDSEVENT.
        return event.TWMessage == MSG_NULL ? TWRC_NOTDSEVENT : TWRC_DSEVENT;
    }
    if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS) {
        auto& pending = *static_cast<TW_PENDINGXFERS*>(data);
        // ENDXFER lowers the page count, rewinds to row 0 and reports the pages left, never below
        // 0. Any other message is treated as a reset that drops every pending page.
        if (msg == MSG_ENDXFER) {
            Log("ENDXFER");
            --g_pagesLeft;
            g_row = 0;
            pending.Count = static_cast<TW_UINT16>(g_pagesLeft > 0 ? g_pagesLeft : 0);
            g_state = g_pagesLeft > 0 ? 6 : 5;
        } else {
            Log("RESET");
            pending.Count = 0;
            g_pagesLeft = 0;
            g_state = 5;
        }
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_SETUPMEMXFER) {
        Log("SETUPMEMXFER");
        auto& setup = *static_cast<TW_SETUPMEMXFER*>(data);
        // The smallest buffer is one row; the largest and the preferred one is one strip.
        setup.MinBufSize = static_cast<TW_UINT32>(BytesPerRow());
        setup.MaxBufSize = setup.Preferred = static_cast<TW_UINT32>(BytesPerRow() * g_config.rowsPerStrip);
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_SETUPFILEXFER) {
        auto& setup = *static_cast<TW_SETUPFILEXFER*>(data);
        if (msg == MSG_SET) {
            g_fileName = setup.FileName;
            Log("SETUPFILEXFER SET " + std::to_string(setup.Format));
        } else {
            std::memset(&setup, 0, sizeof setup);
            std::strcpy(setup.FileName, "TWAIN.TMP");
            setup.Format = 99;  // a format the application does not take
        }
        return TWRC_SUCCESS;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGEINFO) return ImageInfo(*static_cast<TW_IMAGEINFO*>(data));
    if (dg == DG_IMAGE && dat == DAT_IMAGEMEMXFER) return MemXfer(*static_cast<TW_IMAGEMEMXFER*>(data));
    if (dg == DG_IMAGE && dat == DAT_IMAGENATIVEXFER) {
        Log("NATIVEXFER");
        *static_cast<TW_HANDLE*>(data) = Dib();
        g_state = 7;
        return TWRC_XFERDONE;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGEFILEXFER) {
        Log("FILEXFER");
        HGLOBAL dib = Dib();
        const size_t size = GlobalSize(dib);
        FILE* f = std::fopen(g_fileName.c_str(), "wb");
        if (!f) return Fail(TWCC_FILEWRITEERROR);
        // The file header is 14 bytes in front of the DIB. Pixels start at 14 + 40 = 54, or at 62
        // when the 8-byte colour table is present. The header's reserved bytes stay zero from the
        // brace initialisation.
        const uint32_t total = static_cast<uint32_t>(14 + size), offset = g_config.bitsPerPixel == 1 ? 62 : 54;
        uint8_t head[14] = {'B', 'M'};
        std::memcpy(head + 2, &total, 4);
        std::memcpy(head + 10, &offset, 4);
        std::fwrite(head, 1, 14, f);
        std::fwrite(GlobalLock(dib), 1, size, f);
        GlobalUnlock(dib);
        std::fclose(f);
        // The block is freed here because only the file carries the image.
        GlobalFree(dib);
        g_state = 7;
        return TWRC_XFERDONE;
    }
    // These requests fail without a log line, so they never show up in an expected log; any other
    // unknown call is logged.
    if (dat == DAT_IMAGELAYOUT || dat == DAT_CUSTOMDSDATA) return Fail(TWCC_BADPROTOCOL);
    Log("UNKNOWN " + std::to_string(dat) + " " + std::to_string(msg));
    return Fail(TWCC_BADPROTOCOL);
}

}  // namespace

extern "C" {

// Resets the configuration, log, polarity, capability values and the strip and row counters.
// Pending pages, the queued event, the open flag and the held condition are kept.
__attribute__((visibility("default"))) void FakeDsmSetup(const FakeDsmConfig* config) {
    g_config = *config;
    g_log.clear();
    g_vanilla = true;  // a source starts vanilla until told otherwise
    g_pixelType = config->pixelType;
    g_units = config->units;
    g_strips = 0;
    g_row = 0;
}

// The pointer stays valid only until the next log line or setup, so callers copy it at once.
__attribute__((visibility("default"))) const char* FakeDsmLog() {
    return g_log.c_str();
}

__attribute__((visibility("default"))) TW_UINT16 DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 dg,
                                                           TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // A null origin fails without setting a condition.
    if (!origin) return TWRC_FAILURE;
    if (destination) {
        // Calls to a source go through only while one is open and never to Id 0.
        if (!g_sourceOpen || destination->Id == 0) return Fail(TWCC_BADDEST);
        return SourceEntry(dg, dat, msg, data);
    }
    if (dat == DAT_STATUS) {
        static_cast<TW_STATUS*>(data)->ConditionCode = g_condition;
        g_condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    if (dat == DAT_PARENT) {
        Log(msg == MSG_OPENDSM ? "OPENDSM" : "CLOSEDSM");
        g_open = msg == MSG_OPENDSM;
        return TWRC_SUCCESS;
    }
    auto& id = *static_cast<TW_IDENTITY*>(data);
    switch (msg) {
        // GETFIRST rewinds the cursor and then answers like GETNEXT. Once the cursor reaches the
        // source count, TWRC_ENDOFLIST is returned.
        case MSG_GETFIRST: g_next = 0; [[fallthrough]];
        case MSG_GETNEXT:
            if (g_next >= static_cast<size_t>(g_config.sources)) return TWRC_ENDOFLIST;
            id = Identity(static_cast<int>(g_next++));
            return TWRC_SUCCESS;
        case MSG_GETDEFAULT:
            // With no sources, the default request fails with TWCC_NODS.
            if (g_config.sources == 0) return Fail(TWCC_NODS);
            id = Identity(g_config.sources - 1);
            return TWRC_SUCCESS;
        case MSG_OPENDS:
            Log(std::string("OPENDS ") + id.ProductName);
            if (g_config.refuseOpen) return Fail(static_cast<TW_UINT16>(g_config.refuseOpen));
            // An identity with an empty product name is replaced by the first source, and that
            // identity is written back to the caller.
            if (id.ProductName[0] == 0) id = Identity(0);
            g_sourceOpen = true;
            g_state = 4;
            return TWRC_SUCCESS;
        case MSG_CLOSEDS:
            Log("CLOSEDS");
            g_sourceOpen = false;
            return TWRC_SUCCESS;
        case MSG_USERSELECT:
            if (g_config.sources == 0) return Fail(TWCC_NODS);
            id = Identity(g_config.sources - 1);
            return TWRC_SUCCESS;
        default: return Fail(TWCC_BADPROTOCOL);
    }
}
}
