/*
 * Implements TIEWia over the WIA-shaped interfaces, along with the GUID constants and the helpers
 * that convert GUIDs, item types and property values. Control runs from FillDevices (the device
 * list) to WiaSelectByIndex (which builds DeviceRoot) to WiaTransfer. WiaTransfer may synchronize
 * or take a picture, sets the item's medium and format, and pulls banded data through
 * TWiaDataCallBack. Each finished page goes to DecodePage, which wraps a memory DIB as a BMP file,
 * loads it through MakePage into TargetBitmap or a scratch bitmap, and copies its fields to Owner.
 * Events arrive only inside PollEvents, through WiaEvents. Failures go to lastError_ via Fail; a
 * decode failure is parked in decodeFailure_ so WiaTransfer can report it in place of the
 * transfer's bare result.
 */
#include "acquire/iewia.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "io/iepage.h"
#include "platform/iebytes.h"
#include "platform/ietext.h"

namespace quirelle {

namespace {

// Takes the fields in the order the braced text shows them, so each constant below reads like its
// GUID; constexpr, so the constants need no run-time work.
constexpr GUID MakeGuid(uint32_t a, uint16_t b, uint16_t c, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4,
                        uint8_t d5, uint8_t d6, uint8_t d7) {
    return GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

// The image-format GUIDs share every field but Data1, so the WiaImgFmt constants below differ only
// in the value passed here.
constexpr GUID ImageFormat(uint32_t first) {
    return MakeGuid(first, 0x0728, 0x11d3, 0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e);
}

// Accepts either case; -1 for any other character, which StringToGuid takes as failure.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The extension the loader gets as a tie-breaker for a picture of this format.
std::string ExtensionHint(const GUID& format, const std::string& name) {
    // Known formats get a fixed extension whatever the name says; any other format falls back to
    // the text after the name's last dot ("IMG_0001.CR2" gives "CR2", "photo" gives empty).
    if (format == WiaImgFmt_JPEG) return "jpg";
    if (format == WiaImgFmt_PNG) return "png";
    if (format == WiaImgFmt_TIFF) return "tif";
    if (format == WiaImgFmt_GIF) return "gif";
    if (format == WiaImgFmt_BMP || format == WiaImgFmt_MEMORYBMP) return "bmp";
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// A device-independent bitmap in memory (info header first) with the 14-byte file header put
// in front, so the loader sees an ordinary BMP file. Empty when the info header is not sound.
std::vector<uint8_t> DibAsBmpFile(const std::vector<uint8_t>& dib) {
    // Fewer than 16 bytes is refused. The header size must then fit inside dib, so every field
    // read below lies within the data.
    if (dib.size() < 16) return {};
    const uint32_t headerSize = LoadLe32(dib.data());
    if (headerSize < 12 || headerSize > dib.size()) return {};
    uint32_t bitCount = 0, compression = 0, colorsUsed = 0, entry = 4;
    // A 12-byte core header keeps the bit count at offset 10 and uses 3-byte palette entries.
    // Larger headers keep the bit count at 14, the compression at 16 and the colours used at 32,
    // which is why they need at least 36 bytes.
    if (headerSize == 12) {
        bitCount = LoadLe16(dib.data() + 10);
        entry = 3;
    } else {
        if (headerSize < 36) return {};
        bitCount = LoadLe16(dib.data() + 14);
        compression = LoadLe32(dib.data() + 16);
        colorsUsed = LoadLe32(dib.data() + 32);
    }
    // The palette is colorsUsed when given, else 2^bitCount up to 8 bits and none above, capped at
    // 256 entries. For a 40-byte header with 8 bits and colorsUsed 0: 256 entries, so the offset
    // is 14+40+1024 = 1078; at 24 bits it is 14+40 = 54.
    uint64_t palette = colorsUsed ? colorsUsed : (bitCount <= 8 ? (1u << bitCount) : 0);
    if (palette > 256) palette = 256;
    uint64_t offset = 14 + uint64_t{headerSize} + palette * entry;
    // Worked example: 32 bits with compression 3 gives 14+40+0+12 = 66.
    if (headerSize == 40 && compression == 3) offset += 12;  // the three bit-field masks
    const uint64_t fileSize = 14 + uint64_t{dib.size()};
    // The pixel offset must lie within the file, and the file size must fit the header's 32-bit
    // field.
    if (offset > fileSize || fileSize > UINT32_MAX) return {};
    std::vector<uint8_t> file(14);
    file[0] = 'B';
    file[1] = 'M';
    // Little-endian: the file size goes to bytes 2-5 and the pixel offset to bytes 10-13; bytes
    // 6-9 stay zero.
    for (int i = 0; i < 4; ++i) {
        file[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(fileSize >> (8 * i));
        file[static_cast<size_t>(10 + i)] = static_cast<uint8_t>(offset >> (8 * i));
    }
    file.insert(file.end(), dib.begin(), dib.end());
    return file;
}

}  // namespace

const GUID WiaImgFmt_MEMORYBMP = ImageFormat(0xb96b3caa);
const GUID WiaImgFmt_BMP = ImageFormat(0xb96b3cab);
const GUID WiaImgFmt_JPEG = ImageFormat(0xb96b3cae);
const GUID WiaImgFmt_PNG = ImageFormat(0xb96b3caf);
const GUID WiaImgFmt_GIF = ImageFormat(0xb96b3cb0);
const GUID WiaImgFmt_TIFF = ImageFormat(0xb96b3cb1);
const GUID WiaImgFmt_UNDEFINED = ImageFormat(0xb96b3ca9);
const GUID WIA_CMD_SYNCHRONIZE = MakeGuid(0x9b26b7b2, 0xacad, 0x11d2, 0xa0, 0x93, 0x00, 0xc0, 0x4f, 0x72, 0xdc, 0x3c);
const GUID WIA_CMD_TAKE_PICTURE = MakeGuid(0xaf933cac, 0xacad, 0x11d2, 0xa0, 0x93, 0x00, 0xc0, 0x4f, 0x72, 0xdc, 0x3c);
const GUID WIA_EVENT_DEVICE_CONNECTED =
    MakeGuid(0xa28bbade, 0x64b6, 0x11d2, 0xa2, 0x31, 0x00, 0xc0, 0x4f, 0xa3, 0x18, 0x09);
const GUID WIA_EVENT_DEVICE_DISCONNECTED =
    MakeGuid(0x143e4e83, 0x6497, 0x11d2, 0xa2, 0x31, 0x00, 0xc0, 0x4f, 0xa3, 0x18, 0x09);
const GUID WIA_EVENT_ITEM_CREATED =
    MakeGuid(0x4c8f4ef5, 0xe14f, 0x11d2, 0xb3, 0x26, 0x00, 0xc0, 0x4f, 0x68, 0xce, 0x61);
const GUID WIA_EVENT_ITEM_DELETED =
    MakeGuid(0x1d22a559, 0xe14f, 0x11d2, 0xb3, 0x26, 0x00, 0xc0, 0x4f, 0x68, 0xce, 0x61);
const GUID WIA_EVENT_TREE_UPDATED =
    MakeGuid(0xc9859b91, 0x4ab2, 0x4cd6, 0xa1, 0xfc, 0x58, 0x2e, 0xec, 0x55, 0xe5, 0x85);

// 38 characters plus the terminator; the first two Data4 bytes form the fourth group.
std::string GuidToString(const GUID& g) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Only the first 38 characters are looked at. guid is written only after every digit parsed, so a
// failed parse leaves it as it was.
bool StringToGuid(const std::string& text, GUID& guid) {
    if (text.size() < 38 || text[0] != '{' || text[37] != '}') return false;
    uint8_t bytes[16];
    int n = 0;
    for (int i = 1; i < 37; ++i) {
        // Stepping two characters per hex pair from position 1 lands exactly on 9, 14, 19 and 24,
        // giving 4+2+2+2+6 = 16 bytes.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[static_cast<size_t>(i)] != '-') return false;
            continue;
        }
        const int hi = HexValue(text[static_cast<size_t>(i)]), lo = HexValue(text[static_cast<size_t>(i) + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        ++i;
    }
    if (n != 16) return false;
    // The first three groups are read big-endian from the text, so "{01234567-…}" gives Data1
    // 0x01234567 on any host.
    guid.Data1 = LoadBe32(bytes);
    guid.Data2 = LoadBe16(bytes + 4);
    guid.Data3 = LoadBe16(bytes + 6);
    std::memcpy(guid.Data4.data(), bytes + 8, 8);
    return true;
}

PROPVARIANT PropInt(int32_t value) {
    PROPVARIANT v;
    v.vt = PROPVARIANT::VT_I4;
    v.lVal = value;
    return v;
}

// PropText is how WiaTransfer's format text (from GuidToString) reaches the device as a class id
// rather than a string.
PROPVARIANT PropText(const std::string& value) {
    PROPVARIANT v;
    if (StringToGuid(value, v.puuid)) {
        v.vt = PROPVARIANT::VT_CLSID;
    } else {
        v.vt = PROPVARIANT::VT_BSTR;
        v.bstrVal = value;
    }
    return v;
}

// WIA bits 0-17 move up one place, bit 31 moves to bit 19, and bit 20 marks that any of those was
// set; bits 18-30 are dropped. Example: a folder (0x4) gives 0x8 | 0x100000, and 0 gives 0.
uint32_t EncodeWiaItemType(int32_t wiaType) {
    const uint32_t t = static_cast<uint32_t>(wiaType);
    uint32_t out = (t & 0x3ffffu) << 1;
    if (t & 0x80000000u) out |= 1u << 19;
    if (t & 0x8003ffffu) out |= 1u << 20;
    return out;
}

// One function-local instance, made on first use and shared by every caller; the dialogs'
// functions stay empty until something fills them in.
WiaUserInterface& WiaUi() {
    static WiaUserInterface ui;
    return ui;
}

// The first match in topFolders wins and keeps its own case: {"misc", "dcim"} gives "dcim".
std::string WiaStartFolder(const std::vector<std::string>& topFolders) {
    for (const std::string& name : topFolders)
        if (AsciiUpper(name) == "DCIM") return name;
    return {};
}

namespace {

// An item of the device wrapped with its type and names.
std::unique_ptr<TIEWiaItem> MakeWiaItem(WiaItemPtr child) {
    // If GetItemType fails, type stays 0, so the item is neither folder nor image. The names are
    // set only when both properties come back, else they stay empty.
    auto item = std::make_unique<TIEWiaItem>();
    int32_t type = 0;
    child->GetItemType(type);
    item->ItemType = EncodeWiaItemType(type);
    item->Item = std::move(child);
    if (IWiaPropertyStorage* props = item->Item->PropertyStorage()) {
        std::vector<PROPVARIANT> v;
        if (SUCCEEDED(props->ReadMultiple({WIA_IPA_ITEM_NAME, WIA_IPA_FULL_ITEM_NAME}, v)) && v.size() == 2) {
            item->Name = v[0].bstrVal;
            item->FullName = v[1].bstrVal;
        }
    }
    // Only folders have children to read.
    if (!(item->ItemType & iewiaFolder)) item->Children.clear();
    return item;
}

// A walk deeper than this is taken for a device whose folders loop.
constexpr int kDeepestFolder = 32;

}  // namespace

// known_ is set before enumerating, so a non-folder owner, a failed enumeration or null children
// all leave an empty list that is never read again until Forget. Null children are skipped. It
// mutates the mutable members even through the const accessors.
TIEWiaChildren::Items& TIEWiaChildren::Read() const {
    if (known_) return items_;
    known_ = true;
    if (!owner_.Item || !(owner_.ItemType & iewiaFolder)) return items_;
    std::vector<WiaItemPtr> children;
    if (FAILED(owner_.Item->EnumChildItems(children))) return items_;
    for (WiaItemPtr& child : children)
        if (child) items_.push_back(MakeWiaItem(std::move(child)));
    return items_;
}

// ---------------------------------------------------------------------------------------------
// The data callback: collects a page's header and data and hands each finished page to the
// page decoder.

class TWiaDataCallBack : public IWiaDataCallback {
public:
    // Holds a reference to wia; it lives on WiaTransfer's stack only for the duration of
    // idtGetBandedData.
    TWiaDataCallBack(TIEWia& wia, std::function<bool(int32_t)> progress) : wia_(wia), progress_(std::move(progress)) {}

    // Messages come as a header, data bands, then NEW_PAGE or TERMINATION. After each message that
    // did not end early, ProgressCallback is asked, and false cancels with S_FALSE.
    HRESULT BandedDataCallback(int32_t message, int32_t, int32_t percentComplete, int32_t, int32_t length,
                               const uint8_t* buffer) override {
        switch (message) {
            case IT_MSG_DATA_HEADER:
                // A header shorter than the struct is ignored. lBufferSize only pre-sizes data_;
                // bands beyond it still append.
                if (buffer && length >= static_cast<int32_t>(sizeof header_)) {
                    std::memcpy(&header_, buffer, sizeof header_);
                    headerReceived_ = true;
                    if (header_.lBufferSize > 0) data_.reserve(static_cast<size_t>(header_.lBufferSize));
                }
                break;
            case IT_MSG_DATA:
                if (buffer && length > 0) {
                    // Once the gathered data would pass INT32_MAX bytes the transfer stops.
                    // decodeFailure_ is set so WiaTransfer reports the size, not a cancel.
                    if (data_.size() + static_cast<size_t>(length) > static_cast<size_t>(INT32_MAX)) {
                        wia_.decodeFailure_ = PageFailureText(wia_.transferName_, 0, "the picture is larger than 2 GB");
                        return S_FALSE;
                    }
                    data_.insert(data_.end(), buffer, buffer + length);
                }
                break;
            case IT_MSG_STATUS: break;
            case IT_MSG_NEW_PAGE:
            case IT_MSG_TERMINATION:
                if (message == IT_MSG_NEW_PAGE) headerReceived_ = true;
                // header_ is whatever header arrived last. A failed decode cancels the transfer;
                // data_ is emptied either way, so the next page starts from nothing.
                if (headerReceived_ && !wia_.DecodePage(header_, data_)) {
                    data_.clear();
                    return S_FALSE;
                }
                data_.clear();
                break;
            default: break;
        }
        if (progress_) return progress_(percentComplete) ? S_OK : S_FALSE;
        return S_OK;
    }

private:
    TIEWia& wia_;
    std::function<bool(int32_t)> progress_;
    WIA_DATA_CALLBACK_HEADER header_;
    bool headerReceived_ = false;
    std::vector<uint8_t> data_;
};

// The event callback: tree and item events set LastEvent and fire TreeUpdated; devices that come
// or go make the device list be read again.
class WiaEvents : public IWiaEventCallback {
public:
    // The shared sink can outlive TIEWia inside the device manager; ~TIEWia nulls wia_ so later
    // events are dropped.
    explicit WiaEvents(TIEWia* wia) : wia_(wia) {}
    HRESULT ImageEventCallback(const GUID& eventGuid, const std::string&, const std::string&, const std::string&,
                               int32_t, const std::string&) override {
        if (wia_) wia_->OnEvent(eventGuid);
        return S_OK;
    }
    TIEWia* wia_;
};

// ---------------------------------------------------------------------------------------------

TIEWia::TIEWia(TImageIO* owner, std::shared_ptr<IWiaDevMgr> devMgr) : Owner(owner) {
    // With no manager there is nothing to register, and lastError_ holds why libgphoto2 is
    // missing.
    DeviceManager = devMgr ? std::move(devMgr) : CreateGphotoDevMgr();
    OleStarted = DeviceManager != nullptr;
    if (!DeviceManager) {
        lastError_ = GphotoMissingText();
        return;
    }
    auto events = std::make_shared<WiaEvents>(this);
    // One sink serves all five events; a registration that fails is skipped without an error.
    for (const GUID& event : {WIA_EVENT_ITEM_CREATED, WIA_EVENT_ITEM_DELETED, WIA_EVENT_TREE_UPDATED,
                              WIA_EVENT_DEVICE_CONNECTED, WIA_EVENT_DEVICE_DISCONNECTED}) {
        std::unique_ptr<WiaEventRegistration> registration;
        if (SUCCEEDED(DeviceManager->RegisterEventCallbackInterface(0, std::string(), event, events, registration)))
            EventRegistrations.push_back(std::move(registration));
    }
    eventSink_ = events;
}

TIEWia::~TIEWia() {
    // The sink is detached before the registrations are dropped, so no event can reach a
    // half-destroyed object.
    if (auto* sink = static_cast<WiaEvents*>(eventSink_.get())) sink->wia_ = nullptr;
    EventRegistrations.clear();
    DeviceRoot.reset();
}

// Returns false so callers can write "return Fail(...)".
bool TIEWia::Fail(const std::string& reason) {
    lastError_ = reason;
    return false;
}

void TIEWia::OnEvent(const GUID& event) {
    // Device changes only raise a flag; PollEvents rereads the list after the manager's poll
    // returns, so several device events cost one refresh.
    if (event == WIA_EVENT_DEVICE_CONNECTED || event == WIA_EVENT_DEVICE_DISCONNECTED) {
        devicesChanged_ = true;
        return;
    }
    // LastEvent is 1 for tree updated, 2 for item created and 3 for item deleted; other events
    // return without firing TreeUpdated.
    if (event == WIA_EVENT_TREE_UPDATED)
        LastEvent = 1;
    else if (event == WIA_EVENT_ITEM_CREATED)
        LastEvent = 2;
    else if (event == WIA_EVENT_ITEM_DELETED)
        LastEvent = 3;
    else
        return;
    if (TreeUpdated) TreeUpdated();
}

void TIEWia::PollEvents() {
    if (!DeviceManager) return;
    // Cleared before the poll, so only events from this poll count.
    devicesChanged_ = false;
    DeviceManager->PollEvents();
    if (devicesChanged_) {
        RefreshDevices();
        if (DevicesChanged) DevicesChanged();
    }
}

bool TIEWia::FillDevices() {
    // Cached until RefreshDevices clears devicesRead_. A failed enumeration leaves Devices and the
    // flag unchanged, so the next call tries again.
    if (devicesRead_) return true;
    if (!DeviceManager) return Fail(GphotoMissingText());
    std::vector<std::shared_ptr<IWiaPropertyStorage>> infos;
    if (FAILED(DeviceManager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, infos))) return Fail(DeviceManager->ErrorText());
    Devices.clear();
    const std::vector<PROPID> ids = {WIA_DIP_DEV_ID,    WIA_DIP_DEV_NAME,    WIA_DIP_DEV_TYPE, WIA_DIP_DRIVER_VERSION,
                                     WIA_DIP_PORT_NAME, WIA_DIP_SERVER_NAME, WIA_DIP_VEND_DESC};
    for (const auto& info : infos) {
        std::vector<PROPVARIANT> v;
        // Entries whose properties cannot all be read are skipped, so indices count readable
        // devices only.
        if (!info || FAILED(info->ReadMultiple(ids, v)) || v.size() != ids.size()) continue;
        TIEWiaDeviceInfo d;
        d.Id = v[0].bstrVal;
        d.Name = v[1].bstrVal;
        // The type sits in the high word: 0x00020000 gives 2, a camera (1); scanners and unknown
        // types become 0.
        const int32_t type = v[2].lVal >> 16;
        d.DeviceType = type == StiDeviceTypeDigitalCamera ? 1 : type == StiDeviceTypeStreamingVideo ? 2 : 0;
        d.DriverVersion = v[3].bstrVal;
        d.PortName = v[4].bstrVal;
        d.ServerName = v[5].bstrVal;
        d.VendorDescription = v[6].bstrVal;
        Devices.push_back(std::move(d));
    }
    devicesRead_ = true;
    return true;
}

void TIEWia::RefreshDevices() {
    // Remembers the connected device by Id, so CurrentIndex follows it to its new position, or -1
    // when it is gone. With duplicate Ids the last match wins; DeviceRoot is left as it is.
    const bool valid = CurrentIndex >= 0 && CurrentIndex < static_cast<int32_t>(Devices.size());
    const std::string connected = valid ? Devices[static_cast<size_t>(CurrentIndex)].Id : "";
    devicesRead_ = false;
    FillDevices();
    CurrentIndex = -1;
    for (size_t i = 0; i < Devices.size(); ++i)
        if (!connected.empty() && Devices[i].Id == connected) CurrentIndex = static_cast<int32_t>(i);
}

int32_t TIEWia::WiaDeviceCount() {
    FillDevices();
    return static_cast<int32_t>(Devices.size());
}

TIEWiaDeviceInfo TIEWia::WiaDevice(int32_t index) {
    FillDevices();
    // Out of range gives a default record: empty texts, type 0.
    if (index < 0 || index >= static_cast<int32_t>(Devices.size())) return {};
    return Devices[static_cast<size_t>(index)];
}

void TIEWia::RebuildTree() {
    // Deeper nodes are dropped with the root's children; the next walk enumerates from the device
    // again.
    if (DeviceRoot) DeviceRoot->Children.Forget();
}

bool TIEWia::WiaSelectByIndex(int32_t index) {
    lastError_.clear();
    cancelled_ = false;
    // The old tree is dropped first, so any failure below leaves nothing connected.
    DeviceRoot.reset();
    if (!FillDevices()) return false;
    if (index < 0 || index >= static_cast<int32_t>(Devices.size())) {
        CurrentIndex = -1;
        return Fail(Devices.empty() ? "no camera is connected" : "there is no device number " + std::to_string(index));
    }
    CurrentIndex = index;
    const TIEWiaDeviceInfo& device = Devices[static_cast<size_t>(index)];
    WiaItemPtr root;
    if (FAILED(DeviceManager->CreateDevice(device.Id, root)) || !root) {
        CurrentIndex = -1;
        return Fail(device.Name + ": " + DeviceManager->ErrorText());
    }
    // Cameras (type 1) start with SynchronizeFirst false and every other type with true; callers
    // may change it before WiaTransfer.
    SynchronizeFirst = device.DeviceType != 1;
    DeviceRoot = std::make_unique<TIEWiaItem>();
    int32_t type = 0;
    root->GetItemType(type);
    DeviceRoot->ItemType = EncodeWiaItemType(type);
    DeviceRoot->Item = std::move(root);
    DeviceRoot->Name = device.Name;
    DeviceRoot->FullName = "/";
    // Its folders are read as they are looked at.
    return true;
}

bool TIEWia::WiaSelectByName(const std::string& name) {
    // Case-insensitive, first match. If listing fails, the error reported is the missing-name one.
    FillDevices();
    for (size_t i = 0; i < Devices.size(); ++i)
        if (AsciiUpper(Devices[i].Name) == AsciiUpper(name)) return WiaSelectByIndex(static_cast<int32_t>(i));
    return Fail("no device is named \"" + name + "\"");
}

bool TIEWia::WiaSelectDialog() {
    lastError_.clear();
    if (!DeviceManager) return false;
    std::string id;
    const HRESULT hr = DeviceManager->SelectDeviceDlgID(ParentWindow, 0, WIA_SELECT_DEVICE_NODEFAULT, id);
    // A cancel (S_FALSE) returns false with LastError empty and Cancelled unchanged.
    if (hr != S_OK) return hr == S_FALSE ? false : Fail(DeviceManager->ErrorText());
    // The list is read again because the chosen device may have appeared after the last read.
    RefreshDevices();
    for (size_t i = 0; i < Devices.size(); ++i)
        if (Devices[i].Id == id) return WiaSelectByIndex(static_cast<int32_t>(i));
    return Fail("the chosen device is no longer connected");
}

bool TIEWia::WiaChooseItems(bool singleImage) {
    lastError_.clear();
    cancelled_ = false;
    if (!DeviceRoot) return Fail("no device is connected");
    // clear() marks the root's children known and empty, so after success the root holds just the
    // chosen items, flat.
    DeviceRoot->Children.clear();
    std::vector<WiaItemPtr> items;
    const int32_t flags = singleImage ? WIA_DEVICE_DIALOG_SINGLE_IMAGE : 0;
    const HRESULT hr = DeviceRoot->Item->DeviceDlg(ParentWindow, flags, 0, items);
    if (hr != S_OK) {
        // The reason is taken before RebuildTree, which drops the root's children so the device's
        // tree is read again.
        const std::string why = DeviceRoot->Item->ErrorText();
        RebuildTree();
        if (hr == S_FALSE) {
            cancelled_ = true;
            return false;
        }
        return Fail(why);
    }
    for (WiaItemPtr& chosen : items)
        if (chosen) DeviceRoot->Children.push_back(MakeWiaItem(std::move(chosen)));
    return true;
}

bool TIEWia::SetItemProperty(TIEWiaItem* item, PROPID id, const PROPVARIANT& value) {
    // False for a null item or one without a device item.
    if (!item || !item->Item) return false;
    IWiaPropertyStorage* props = item->Item->PropertyStorage();
    return props && SUCCEEDED(props->WriteMultiple({id}, {value}));
}

bool TIEWia::WiaSetDeviceProperty(PROPID id, int32_t value) {
    // Writes to the connected device's root item; false when none is connected.
    return DeviceRoot && SetItemProperty(DeviceRoot.get(), id, PropInt(value));
}

bool TIEWia::WiaSetItemProperty(PROPID id, const std::string& value, TIEWiaItem* item) {
    return SetItemProperty(item, id, PropText(value));
}

bool TIEWia::WiaSetItemProperty(PROPID id, int32_t value, TIEWiaItem* item) {
    return SetItemProperty(item, id, PropInt(value));
}

// Pre-order, depth-first: a child is tested for an image before its own children are entered, and
// folders are enumerated only as the walk enters them. Branches deeper than kDeepestFolder give
// nothing.
TIEWiaItem* TIEWia::FirstImage(TIEWiaItem& node) {
    std::function<TIEWiaItem*(TIEWiaItem&, int)> first = [&](TIEWiaItem& n, int depth) -> TIEWiaItem* {
        if (depth > kDeepestFolder) return nullptr;
        for (auto& child : n.Children) {
            if (child->ItemType & iewiaImage) return child.get();
            if (TIEWiaItem* found = first(*child, depth + 1)) return found;
        }
        return nullptr;
    };
    return first(node, 0);
}

TIEWiaItem* TIEWia::LastImage(TIEWiaItem& node) {
    TIEWiaItem* last = nullptr;
    // Visits the whole tree in the same order as FirstImage, keeping the last image seen.
    std::function<void(TIEWiaItem&, int)> walk = [&](TIEWiaItem& n, int depth) {
        if (depth > kDeepestFolder) return;
        for (auto& child : n.Children) {
            if (child->ItemType & iewiaImage) last = child.get();
            walk(*child, depth + 1);
        }
    };
    walk(node, 0);
    return last;
}

std::vector<TIEWiaItem*> TIEWia::Pictures() {
    std::vector<TIEWiaItem*> out;
    if (!DeviceRoot) return out;
    // An item that is both an image and a folder is listed and also descended into.
    std::function<void(TIEWiaItem&, int)> walk = [&](TIEWiaItem& node, int depth) {
        if (depth > kDeepestFolder) return;
        for (auto& child : node.Children) {
            if (child->ItemType & iewiaImage) out.push_back(child.get());
            walk(*child, depth + 1);
        }
    };
    walk(*DeviceRoot, 0);
    return out;
}

bool TIEWia::WiaTransfer(TIEWiaItem* item, bool multiPage) {
    lastError_.clear();
    decodeFailure_.clear();
    cancelled_ = false;
    if (!DeviceManager) return Fail(GphotoMissingText());
    // With no device connected, the first one is selected.
    if (!DeviceRoot && !WiaSelectByIndex(0)) return false;
    const bool camera = CurrentIndex >= 0 && CurrentIndex < static_cast<int32_t>(Devices.size()) &&
                        Devices[static_cast<size_t>(CurrentIndex)].DeviceType == 1;
    if (!item) item = FirstImage(*DeviceRoot);
    // Without synchronizing there is no way to get a picture, so an empty tree fails here.
    if (!item && !SynchronizeFirst) return Fail(DeviceRoot->Name + " holds no pictures");

    // A device taking the picture now hands over the new item.
    std::unique_ptr<TIEWiaItem> taken;
    if (SynchronizeFirst) {
        // Cleared so that any tree or item event during the retries counts as the picture having
        // arrived.
        LastEvent = 0;
        WiaItemPtr returned;
        DeviceRoot->Item->DeviceCommand(0, WIA_CMD_SYNCHRONIZE, returned);
        if (camera) {
            // Up to 50 tries about 100 ms apart. The loop stops on a returned item, on E_NOTIMPL
            // or on an event.
            for (int attempt = 0; attempt < 50 && !returned; ++attempt) {
                const HRESULT hr = DeviceRoot->Item->DeviceCommand(0, WIA_CMD_TAKE_PICTURE, returned);
                if ((SUCCEEDED(hr) && returned) || hr == E_NOTIMPL) break;  // taken, or it never will be
                PollEvents();
                if (LastEvent != 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // When no item came back, the tree is read afresh and its last picture in depth-first
            // order is used.
            if (!returned) {
                RebuildTree();
                item = LastImage(*DeviceRoot);
            }
        }
        if (returned) {
            // taken owns the returned item until the function returns, and item points into it.
            taken = std::make_unique<TIEWiaItem>();
            int32_t type = 0;
            returned->GetItemType(type);
            taken->ItemType = EncodeWiaItemType(type);
            taken->Item = std::move(returned);
            item = taken.get();
        }
        if (!item) return Fail(DeviceRoot->Name + " holds no pictures");
    }
    std::vector<PROPVARIANT> names;
    if (IWiaPropertyStorage* props = item->Item->PropertyStorage())
        if (SUCCEEDED(props->ReadMultiple({WIA_IPA_ITEM_NAME}, names)) && !names.empty())
            transferName_ = names[0].bstrVal;
    if (transferName_.empty()) transferName_ = item->Name;

    // The multipage medium is tried only when asked; TYMED_CALLBACK is written when it is not
    // asked or that write fails.
    if (!multiPage || !WiaSetItemProperty(WIA_IPA_TYMED, TYMED_MULTIPAGE_CALLBACK, item))
        WiaSetItemProperty(WIA_IPA_TYMED, TYMED_CALLBACK, item);
    // TransferFormat 2 asks for JPEG and any other value for a memory BMP. The results of these
    // writes are not checked.
    WiaSetItemProperty(WIA_IPA_FORMAT, GuidToString(TransferFormat == 2 ? WiaImgFmt_JPEG : WiaImgFmt_MEMORYBMP), item);

    IWiaDataTransfer* transfer = item->Item->DataTransfer();
    if (!transfer) return Fail(transferName_ + " cannot be transferred");
    TWiaDataCallBack callback(*this, ProgressCallback);
    WIA_DATA_TRANSFER_INFO info;
    const HRESULT hr = transfer->idtGetBandedData(info, callback);
    if (hr != S_OK) {
        // decodeFailure_ comes first, because a failed decode or an oversized page also ends the
        // transfer with S_FALSE and would otherwise read as a user cancel.
        if (!decodeFailure_.empty()) return Fail(decodeFailure_);
        if (hr == S_FALSE) {
            cancelled_ = true;
            return false;
        }
        return Fail(PageFailureText(transferName_, 0, item->Item->ErrorText()));
    }
    // Only a picture that arrived whole and decoded is deleted from the camera.
    if (SynchronizeFirst && DeleteAfterTransfer && camera) item->Item->DeleteItem(0);
    return true;
}

bool TIEWia::DecodePage(const WIA_DATA_CALLBACK_HEADER& header, const std::vector<uint8_t>& data) {
    // The raw bytes are written first; if writing or closing fails, the page fails before any
    // decoding.
    if (!SaveDataAs.empty()) {
        std::FILE* out = std::fopen(SaveDataAs.c_str(), "wb");
        const bool written = out && std::fwrite(data.data(), 1, data.size(), out) == data.size();
        if ((out && std::fclose(out) != 0) || !written) {
            decodeFailure_ = PageFailureText(transferName_, 0, "could not write the received data to " + SaveDataAs);
            return false;
        }
    }
    TIEBitmap scratch;
    // Without a TargetBitmap the page is decoded into scratch, seen only by PageCallback and
    // dropped on return.
    TIEBitmap& bitmap = TargetBitmap ? *TargetBitmap : scratch;
    // The picture as the page road loads it, upright; the front end makes the page.
    TImageIO io(&bitmap);
    const bool dib = header.guidFormatID == WiaImgFmt_MEMORYBMP;
    // A memory DIB gets a file header; any other format is passed as received with an extension
    // hint from ExtensionHint.
    const std::vector<uint8_t> file = dib ? DibAsBmpFile(data) : std::vector<uint8_t>();
    if (dib && file.empty()) {
        decodeFailure_ = PageFailureText(transferName_, 0, "the bitmap data has no sound header");
        return false;
    }
    PageSource source =
        dib ? PageSource::Memory(transferName_, file, "bmp")
            : PageSource::Memory(transferName_, data, ExtensionHint(header.guidFormatID, transferName_));
    PageOptions picture;
    picture.Output = PageOutput::Image;
    picture.TurnUpright = TurnPhotosUpright;
    const PageResult loaded = MakePage(source, picture, io);
    if (!loaded) {
        decodeFailure_ = loaded.Failure->Text;
        return false;
    }
    TIOParamsVals& page = io.Params();
    // PageCallback receives Y before X. Returning false sets cancelled_ and leaves decodeFailure_
    // empty, so WiaTransfer reports a cancel.
    if (PageCallback && !PageCallback(bitmap, page, page.ResolutionY, page.ResolutionX)) {
        cancelled_ = true;
        return false;
    }
    // Owner's parameters take each page's resolution, channel layout and size, so after several
    // pages they hold the last page's.
    if (Owner) {
        TIOParamsVals& p = Owner->Params();
        p.SetResolutionX(page.ResolutionX);
        p.SetResolutionY(page.ResolutionY);
        p.ChannelBits = page.ChannelBits;
        p.ChannelCount = page.ChannelCount;
        p.PixelWidth = page.PixelWidth;
        p.PixelHeight = page.PixelHeight;
    }
    return true;
}

}  // namespace quirelle
