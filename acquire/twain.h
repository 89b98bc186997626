// The TWAIN 1.9 types, constants and the source manager's entry point, written from the standard's
// documented layouts. Structures are packed to 2 bytes as the standard lays them out, so a
// TW_IDENTITY is 156 bytes with the product name at byte 122. Pointers and handles are the
// machine's own (8 bytes here); the application, our source manager and its sources are built
// from this one header.
#pragma once

#include <cstdint>

namespace quirelle::twain {

using TW_INT8 = int8_t;
using TW_INT16 = int16_t;
using TW_INT32 = int32_t;
using TW_UINT8 = uint8_t;
using TW_UINT16 = uint16_t;
using TW_UINT32 = uint32_t;
using TW_BOOL = uint16_t;
using TW_HANDLE = void*;
using TW_MEMREF = void*;
using TW_STR32 = char[34];
using TW_STR255 = char[256];

#pragma pack(push, 2)

// A fixed-point number whose value is Whole + Frac / 65536. For example 300.5 is Whole 300, Frac
// 32768.
struct TW_FIX32 {
    TW_INT16 Whole;
    TW_UINT16 Frac;
};

struct TW_VERSION {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    // 34 bytes: room for 32 characters and a terminating zero, made even in size.
    TW_STR32 Info;
};

// With 2-byte packing the layout is Id 4 bytes, Version 42 bytes (four 16-bit fields and a 34-byte
// Info), protocol 4 and groups 4, then three 34-byte strings. That gives 4 + 42 + 4 + 4 = 54 and
// 54 + 34 + 34 = 122 for ProductName, and 156 bytes in all.
struct TW_IDENTITY {
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
};

// Cap is the capability code and ConType one of the TWON_ container kinds. hContainer holds a
// container of that kind.
struct TW_CAPABILITY {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
};

// Item holds any value of up to 32 bits, whatever ItemType says. With 2-byte packing no padding
// follows ItemType, so the size is 6.
struct TW_ONEVALUE {
    TW_UINT16 ItemType;
    TW_UINT32 Item;
};

struct TW_ENUMERATION {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    // This marks the start of NumItems items of ItemType, stored past the struct's end.
    // CurrentIndex and DefaultIndex index into it.
    TW_UINT8 ItemList[1];
};

struct TW_ARRAY {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    // As with the enumeration, NumItems items of ItemType follow from here.
    TW_UINT8 ItemList[1];
};

struct TW_RANGE {
    // The values are 32-bit patterns of ItemType; for TWTY_FIX32 they are read with Fix32FromBits.
    TW_UINT16 ItemType;
    TW_UINT32 MinValue;
    TW_UINT32 MaxValue;
    TW_UINT32 StepSize;
    TW_UINT32 DefaultValue;
    TW_UINT32 CurrentValue;
};

struct TW_USERINTERFACE {
    // ShowUI chooses whether the source shows its own dialog. hParent is the window that dialog
    // belongs to.
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
};

struct TW_PENDINGXFERS {
    // Count gives the images still waiting after a transfer ends.
    TW_UINT16 Count;
    TW_UINT32 EOJ;
};

struct TW_EVENT {
    // pEvent points to the platform's event handed to the source. TWMessage comes back with what
    // the source wants, such as MSG_XFERREADY or MSG_CLOSEDSREQ.
    TW_MEMREF pEvent;
    TW_UINT16 TWMessage;
};

// The size is 4 + 4 + 4 + 4 + 2 + 16 + 2 + 2 + 2 + 2 = 42 bytes, checked below.
struct TW_IMAGEINFO {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
};

struct TW_FRAME {
    // The edges are given in the current units (ICAP_UNITS) as fixed-point values.
    TW_FIX32 Left;
    TW_FIX32 Top;
    TW_FIX32 Right;
    TW_FIX32 Bottom;
};

struct TW_IMAGELAYOUT {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber;
    TW_UINT32 PageNumber;
    TW_UINT32 FrameNumber;
};

struct TW_SETUPMEMXFER {
    // These are the buffer sizes in bytes the source accepts for memory transfers; Preferred is
    // the one to allocate.
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
};

struct TW_MEMORY {
    // Flags hold the TWMF_ bits that say who owns the memory and whether TheMem is a pointer or a
    // handle.
    TW_UINT32 Flags;
    TW_UINT32 Length;
    TW_MEMREF TheMem;
};

struct TW_IMAGEMEMXFER {
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    // Each memory transfer is one strip of Rows rows of Columns pixels, placed at XOffset and
    // YOffset. BytesWritten is how much of Memory was filled.
    TW_UINT32 BytesWritten;
    TW_MEMORY Memory;
};

struct TW_SETUPFILEXFER {
    TW_STR255 FileName;
    // Format is one of the TWFF_ file formats.
    TW_UINT16 Format;
    TW_INT16 VRefNum;
};

struct TW_STATUS {
    // ConditionCode is one of the TWCC_ codes, read after TWRC_FAILURE.
    TW_UINT16 ConditionCode;
    TW_UINT16 Reserved;
};

struct TW_CUSTOMDSDATA {
    TW_UINT32 InfoLength;
    TW_HANDLE hData;
};

#pragma pack(pop)

// These checks stop the build when the packing or a field's size differs from the layout described
// above.
static_assert(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY keeps the standard's layout");
static_assert(__builtin_offsetof(TW_IDENTITY, ProductName) == 122, "the product name sits at byte 122");
static_assert(sizeof(TW_ONEVALUE) == 6);
static_assert(sizeof(TW_IMAGEINFO) == 42);

// Data groups.
inline constexpr TW_UINT32 DG_CONTROL = 0x0001, DG_IMAGE = 0x0002;

// Data argument types.
inline constexpr TW_UINT16 DAT_NULL = 0x0000, DAT_CAPABILITY = 0x0001, DAT_EVENT = 0x0002, DAT_IDENTITY = 0x0003,
                           DAT_PARENT = 0x0004, DAT_PENDINGXFERS = 0x0005, DAT_SETUPMEMXFER = 0x0006,
                           DAT_SETUPFILEXFER = 0x0007, DAT_STATUS = 0x0008, DAT_USERINTERFACE = 0x0009,
                           DAT_XFERGROUP = 0x000a, DAT_CUSTOMDSDATA = 0x000c, DAT_IMAGEINFO = 0x0101,
                           DAT_IMAGELAYOUT = 0x0102, DAT_IMAGEMEMXFER = 0x0103, DAT_IMAGENATIVEXFER = 0x0104,
                           DAT_IMAGEFILEXFER = 0x0105;

// Messages.
inline constexpr TW_UINT16 MSG_NULL = 0x0000, MSG_GET = 0x0001, MSG_GETCURRENT = 0x0002, MSG_GETDEFAULT = 0x0003,
                           MSG_GETFIRST = 0x0004, MSG_GETNEXT = 0x0005, MSG_SET = 0x0006, MSG_RESET = 0x0007,
                           MSG_QUERYSUPPORT = 0x0008, MSG_XFERREADY = 0x0101, MSG_CLOSEDSREQ = 0x0102,
                           MSG_CLOSEDSOK = 0x0103, MSG_DEVICEEVENT = 0x0104, MSG_OPENDSM = 0x0301,
                           MSG_CLOSEDSM = 0x0302, MSG_OPENDS = 0x0401, MSG_CLOSEDS = 0x0402,
                           MSG_USERSELECT = 0x0403, MSG_DISABLEDS = 0x0501, MSG_ENABLEDS = 0x0502,
                           MSG_ENABLEDSUIONLY = 0x0503, MSG_PROCESSEVENT = 0x0601, MSG_ENDXFER = 0x0701,
                           MSG_STOPFEEDER = 0x0702;

// Return codes.
inline constexpr TW_UINT16 TWRC_SUCCESS = 0, TWRC_FAILURE = 1, TWRC_CHECKSTATUS = 2, TWRC_CANCEL = 3,
                           TWRC_DSEVENT = 4, TWRC_NOTDSEVENT = 5, TWRC_XFERDONE = 6, TWRC_ENDOFLIST = 7;

// Condition codes (those after 21 come from later revisions of the standard).
inline constexpr TW_UINT16 TWCC_SUCCESS = 0, TWCC_BUMMER = 1, TWCC_LOWMEMORY = 2, TWCC_NODS = 3,
                           TWCC_MAXCONNECTIONS = 4, TWCC_OPERATIONERROR = 5, TWCC_BADCAP = 6, TWCC_BADPROTOCOL = 9,
                           TWCC_BADVALUE = 10, TWCC_SEQERROR = 11, TWCC_BADDEST = 12, TWCC_CAPUNSUPPORTED = 13,
                           TWCC_CAPBADOPERATION = 14, TWCC_CAPSEQERROR = 15, TWCC_DENIED = 16, TWCC_FILEEXISTS = 17,
                           TWCC_FILENOTFOUND = 18, TWCC_NOTEMPTY = 19, TWCC_PAPERJAM = 20,
                           TWCC_PAPERDOUBLEFEED = 21, TWCC_FILEWRITEERROR = 22, TWCC_CHECKDEVICEONLINE = 23,
                           TWCC_INTERLOCK = 24, TWCC_DAMAGEDCORNER = 25, TWCC_FOCUSERROR = 26,
                           TWCC_DOCTOOLIGHT = 27, TWCC_DOCTOODARK = 28, TWCC_NOMEDIA = 29;

// Container and item types.
inline constexpr TW_UINT16 TWON_ARRAY = 3, TWON_ENUMERATION = 4, TWON_ONEVALUE = 5, TWON_RANGE = 6;
// This 16-bit value stands for any container or no preference in a request.
inline constexpr TW_UINT16 TWON_DONTCARE16 = 0xffff;
inline constexpr TW_UINT16 TWTY_INT8 = 0, TWTY_INT16 = 1, TWTY_INT32 = 2, TWTY_UINT8 = 3, TWTY_UINT16 = 4,
                           TWTY_UINT32 = 5, TWTY_BOOL = 6, TWTY_FIX32 = 7, TWTY_FRAME = 8;

// Capabilities.
inline constexpr TW_UINT16 CAP_XFERCOUNT = 0x0001, ICAP_COMPRESSION = 0x0100, ICAP_PIXELTYPE = 0x0101,
                           ICAP_UNITS = 0x0102, ICAP_XFERMECH = 0x0103, CAP_FEEDERENABLED = 0x1002,
                           CAP_FEEDERLOADED = 0x1003, CAP_AUTOFEED = 0x1007, CAP_INDICATORS = 0x100b,
                           CAP_PAPERDETECTABLE = 0x100d, CAP_DEVICEONLINE = 0x100f, CAP_AUTOSCAN = 0x1010,
                           CAP_DUPLEX = 0x1012, CAP_DUPLEXENABLED = 0x1013, ICAP_AUTOBRIGHT = 0x1100,
                           ICAP_BRIGHTNESS = 0x1101, ICAP_CONTRAST = 0x1103, ICAP_FILTER = 0x1106,
                           ICAP_GAMMA = 0x1108, ICAP_HIGHLIGHT = 0x110a, ICAP_IMAGEFILEFORMAT = 0x110c,
                           ICAP_ORIENTATION = 0x1110, ICAP_PHYSICALWIDTH = 0x1111, ICAP_PHYSICALHEIGHT = 0x1112,
                           ICAP_SHADOW = 0x1113, ICAP_XRESOLUTION = 0x1118, ICAP_YRESOLUTION = 0x1119,
                           ICAP_PIXELFLAVOR = 0x111f, ICAP_PLANARCHUNKY = 0x1120, ICAP_ROTATION = 0x1121,
                           ICAP_SUPPORTEDSIZES = 0x1122, ICAP_THRESHOLD = 0x1123, ICAP_XSCALING = 0x1124,
                           ICAP_YSCALING = 0x1125, ICAP_BITDEPTH = 0x112b, ICAP_UNDEFINEDIMAGESIZE = 0x112d,
                           ICAP_AUTODISCARDBLANKPAGES = 0x1134, ICAP_AUTOMATICBORDERDETECTION = 0x1150,
                           ICAP_AUTOMATICDESKEW = 0x1151, ICAP_AUTOMATICROTATE = 0x1152;

// Capability values.
inline constexpr TW_UINT16 TWPT_BW = 0, TWPT_GRAY = 1, TWPT_RGB = 2;
inline constexpr TW_UINT16 TWUN_INCHES = 0;
inline constexpr TW_UINT16 TWPF_CHOCOLATE = 0, TWPF_VANILLA = 1;
// These are the transfer mechanisms chosen through ICAP_XFERMECH.
inline constexpr TW_UINT16 TWSX_NATIVE = 0, TWSX_FILE = 1, TWSX_MEMORY = 2;
inline constexpr TW_UINT16 TWFF_TIFF = 0, TWFF_BMP = 2, TWFF_JFIF = 4, TWFF_PNG = 7;
inline constexpr TW_UINT16 TWPC_CHUNKY = 0, TWPC_PLANAR = 1;
inline constexpr TW_UINT16 TWCP_NONE = 0;
inline constexpr TW_UINT16 TWDX_NONE = 0, TWDX_1PASSDUPLEX = 1, TWDX_2PASSDUPLEX = 2;
// These are the TW_MEMORY.Flags bits: one owner bit and one of pointer or handle.
inline constexpr TW_UINT32 TWMF_APPOWNS = 0x1, TWMF_DSMOWNS = 0x2, TWMF_DSOWNS = 0x4, TWMF_POINTER = 0x8,
                           TWMF_HANDLE = 0x10;
// Both groups together, as TW_IDENTITY.SupportedGroups announces them.
inline constexpr TW_UINT32 DG_CONTROL_AND_IMAGE = DG_CONTROL | DG_IMAGE;

// The source manager's one entry point.
using DSMENTRYPROC = TW_UINT16 (*)(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 dg, TW_UINT16 dat,
                                   TW_UINT16 msg, TW_MEMREF data);

// Frac always adds, so Whole -2 with Frac 32768 is -1.5.
inline double Fix32ToDouble(TW_FIX32 f) { return f.Whole + f.Frac / 65536.0; }
inline TW_FIX32 DoubleToFix32(double v) {
    // The value is rounded half away from zero to 1/65536 units. For -1.5 that gives -98304.5,
    // truncated to -98304. Its high half is -2 and its low half 32768, which reads back as -1.5.
    const int32_t value = static_cast<int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5));
    return TW_FIX32{static_cast<TW_INT16>(value >> 16), static_cast<TW_UINT16>(value & 0xffff)};
}
inline TW_UINT32 Fix32Bits(TW_FIX32 f) {
    // Whole goes in the low 16 bits and Frac in the high 16, so 300.5 becomes 0x8000012C.
    return static_cast<TW_UINT32>(static_cast<uint16_t>(f.Whole)) | (static_cast<TW_UINT32>(f.Frac) << 16);
}
inline TW_FIX32 Fix32FromBits(TW_UINT32 bits) {
    // The exact reverse of Fix32Bits: the low half is Whole and the high half is Frac.
    return TW_FIX32{static_cast<TW_INT16>(bits & 0xffff), static_cast<TW_UINT16>(bits >> 16)};
}

}  // namespace quirelle::twain
