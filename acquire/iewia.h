// Acquisition from cameras and phones through interfaces shaped like WIA 1's: a device manager
// that lists devices and creates them, items in a tree (folders and pictures), property storage,
// banded data transfer and event callbacks. The devices are the cameras libgphoto2 finds (PTP,
// MTP and its camera drivers), plus one "Directory Browse" camera per folder named in
// QUIRELLE_CAMERA_DIRS (colon-separated), which lets the whole path run without hardware.
// libgphoto2 is loaded the first time a device manager is made (QUIRELLE_LIBGPHOTO2 may name
// another file); without it there are no cameras, and the reason is kept.
//
// TIEWia sits on top: it lists the devices, connects to one, reads its item tree as it is looked
// at, lets the user pick a picture, and transfers it into a TIEBitmap by decoding the picture's
// file data.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/imageio.h"

namespace quirelle {

// ---------------------------------------------------------------------------------------------
// The WIA vocabulary.

// A 16-byte GUID in the Windows layout (Data1, Data2 and Data3 in native order, then 8 bytes).
struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0, Data3 = 0;
    std::array<uint8_t, 8> Data4{};
    bool operator==(const GUID&) const = default;
};
// "{b96b3cae-0728-11d3-9d7b-0000f81ef32e}" form, lower case.
std::string GuidToString(const GUID& guid);
// True and the GUID for a text of at least 38 characters shaped like a GUID in braces (hyphens at
// 9, 14, 19 and 24, the closing brace at 37); only the first 38 characters count.
bool StringToGuid(const std::string& text, GUID& guid);

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT WIA_ERROR_OFFLINE = static_cast<HRESULT>(0x80210005u);
inline constexpr HRESULT WIA_S_NO_DEVICE_AVAILABLE = static_cast<HRESULT>(0x80210015u);
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

using PROPID = uint32_t;
// Device information properties.
inline constexpr PROPID WIA_DIP_DEV_ID = 2;
inline constexpr PROPID WIA_DIP_VEND_DESC = 3;
inline constexpr PROPID WIA_DIP_DEV_DESC = 4;
inline constexpr PROPID WIA_DIP_DEV_TYPE = 5;
inline constexpr PROPID WIA_DIP_PORT_NAME = 6;
inline constexpr PROPID WIA_DIP_DEV_NAME = 7;
inline constexpr PROPID WIA_DIP_SERVER_NAME = 8;
inline constexpr PROPID WIA_DIP_DRIVER_VERSION = 15;
// Document handling (scanners with a feeder).
inline constexpr PROPID WIA_DPS_DOCUMENT_HANDLING_SELECT = 3088;
inline constexpr PROPID WIA_DPS_PAGES = 3096;
// Item properties.
inline constexpr PROPID WIA_IPA_ITEM_NAME = 4098;
inline constexpr PROPID WIA_IPA_FULL_ITEM_NAME = 4099;
inline constexpr PROPID WIA_IPA_FORMAT = 4106;
inline constexpr PROPID WIA_IPA_TYMED = 4108;
inline constexpr PROPID WIA_IPA_ITEM_SIZE = 4116;
inline constexpr PROPID WIA_IPA_FILENAME_EXTENSION = 4123;
inline constexpr PROPID WIA_IPC_THUMBNAIL = 5122;

// Device types (high word of WIA_DIP_DEV_TYPE).
inline constexpr int32_t StiDeviceTypeScanner = 1;
inline constexpr int32_t StiDeviceTypeDigitalCamera = 2;
inline constexpr int32_t StiDeviceTypeStreamingVideo = 3;

// Item type flags as WIA reports them.
inline constexpr int32_t WiaItemTypeImage = 0x1;
inline constexpr int32_t WiaItemTypeFile = 0x2;
inline constexpr int32_t WiaItemTypeFolder = 0x4;
inline constexpr int32_t WiaItemTypeRoot = 0x8;
inline constexpr int32_t WiaItemTypeDevice = 0x40;
inline constexpr int32_t WiaItemTypeDisconnected = 0x100;
inline constexpr int32_t WiaItemTypeStorage = 0x1000;
inline constexpr int32_t WiaItemTypeTransfer = 0x2000;

// TYMED values of WIA_IPA_TYMED.
inline constexpr int32_t TYMED_CALLBACK = 128;
inline constexpr int32_t TYMED_MULTIPAGE_CALLBACK = 512;

// Banded-data messages.
inline constexpr int32_t IT_MSG_DATA_HEADER = 1;
inline constexpr int32_t IT_MSG_DATA = 2;
inline constexpr int32_t IT_MSG_STATUS = 3;
inline constexpr int32_t IT_MSG_TERMINATION = 4;
inline constexpr int32_t IT_MSG_NEW_PAGE = 5;

// Device dialog flags.
inline constexpr int32_t WIA_DEVICE_DIALOG_SINGLE_IMAGE = 4;
inline constexpr int32_t WIA_SELECT_DEVICE_NODEFAULT = 1;
inline constexpr int32_t WIA_DEVINFO_ENUM_LOCAL = 16;

// Formats, commands and events.
extern const GUID WiaImgFmt_MEMORYBMP;
extern const GUID WiaImgFmt_BMP;
extern const GUID WiaImgFmt_JPEG;
extern const GUID WiaImgFmt_PNG;
extern const GUID WiaImgFmt_GIF;
extern const GUID WiaImgFmt_TIFF;
extern const GUID WiaImgFmt_UNDEFINED;  // any other file a camera stores
extern const GUID WIA_CMD_SYNCHRONIZE;
extern const GUID WIA_CMD_TAKE_PICTURE;
extern const GUID WIA_EVENT_DEVICE_CONNECTED;
extern const GUID WIA_EVENT_DEVICE_DISCONNECTED;
extern const GUID WIA_EVENT_ITEM_CREATED;
extern const GUID WIA_EVENT_ITEM_DELETED;
extern const GUID WIA_EVENT_TREE_UPDATED;

// A property value: empty, a 32-bit integer, a text, a class id or bytes (a thumbnail).
struct PROPVARIANT {
    enum Type : uint8_t { VT_EMPTY, VT_I4, VT_BSTR, VT_CLSID, VT_BLOB };
    Type vt = VT_EMPTY;
    int32_t lVal = 0;
    std::string bstrVal;
    GUID puuid;
    std::vector<uint8_t> blob;
};
PROPVARIANT PropInt(int32_t value);
// A text shaped like a GUID in braces becomes a class id; any other text stays a text.
PROPVARIANT PropText(const std::string& value);

// WIA_DATA_CALLBACK_HEADER: 28 bytes.
struct WIA_DATA_CALLBACK_HEADER {
    int32_t lSize = 28;
    GUID guidFormatID;
    int32_t lBufferSize = 0;
    int32_t lPageCount = 0;
};
static_assert(sizeof(WIA_DATA_CALLBACK_HEADER) == 28);

// WIA_DATA_TRANSFER_INFO: 28 bytes; only ulSize is set by callers.
struct WIA_DATA_TRANSFER_INFO {
    uint32_t ulSize = 28;
    uint32_t ulSection = 0;
    uint32_t ulBufferSize = 0;
    int32_t bDoubleBuffer = 0;
    uint32_t ulReserved1 = 0, ulReserved2 = 0, ulReserved3 = 0;
};
static_assert(sizeof(WIA_DATA_TRANSFER_INFO) == 28);

// ---------------------------------------------------------------------------------------------
// The interfaces. Every call answers an HRESULT; a failing call leaves a short reason in the
// object's ErrorText() ("the camera was disconnected (Error reading from the port)").

class IWiaPropertyStorage {
public:
    virtual ~IWiaPropertyStorage() = default;
    virtual HRESULT ReadMultiple(const std::vector<PROPID>& ids, std::vector<PROPVARIANT>& values) = 0;
    virtual HRESULT WriteMultiple(const std::vector<PROPID>& ids, const std::vector<PROPVARIANT>& values) = 0;
};

class IWiaDataCallback {
public:
    virtual ~IWiaDataCallback() = default;
    // S_OK continues the transfer, S_FALSE cancels it.
    virtual HRESULT BandedDataCallback(int32_t message, int32_t status, int32_t percentComplete, int32_t offset,
                                       int32_t length, const uint8_t* buffer) = 0;
};

class IWiaDataTransfer {
public:
    virtual ~IWiaDataTransfer() = default;
    // Sends the item's data through the callback: a header, the data in bands, a termination.
    // S_FALSE when the callback cancelled.
    virtual HRESULT idtGetBandedData(const WIA_DATA_TRANSFER_INFO& info, IWiaDataCallback& callback) = 0;
};

class IWiaItem;
using WiaItemPtr = std::shared_ptr<IWiaItem>;

class IWiaItem {
public:
    virtual ~IWiaItem() = default;
    virtual HRESULT GetItemType(int32_t& type) = 0;
    virtual HRESULT EnumChildItems(std::vector<WiaItemPtr>& children) = 0;
    // The device's own item dialog (the application's, through WiaUi().ChooseItems): the chosen
    // items, S_FALSE when the user cancelled.
    virtual HRESULT DeviceDlg(void* parentWindow, int32_t flags, int32_t intent, std::vector<WiaItemPtr>& items) = 0;
    virtual HRESULT DeviceCommand(int32_t flags, const GUID& command, WiaItemPtr& item) = 0;
    virtual HRESULT DeleteItem(int32_t flags) = 0;
    // Null when the item has none.
    virtual IWiaPropertyStorage* PropertyStorage() = 0;
    virtual IWiaDataTransfer* DataTransfer() = 0;
    // The item's root (the device).
    virtual WiaItemPtr GetRootItem() = 0;
    virtual std::string ErrorText() const = 0;
};

class IWiaEventCallback {
public:
    virtual ~IWiaEventCallback() = default;
    virtual HRESULT ImageEventCallback(const GUID& eventGuid, const std::string& eventDescription,
                                       const std::string& deviceId, const std::string& deviceDescription,
                                       int32_t deviceType, const std::string& fullItemName) = 0;
};

// Keeps an event registration alive; destroying it unregisters.
class WiaEventRegistration {
public:
    virtual ~WiaEventRegistration() = default;
};

class IWiaDevMgr {
public:
    virtual ~IWiaDevMgr() = default;
    // One property storage of device information per device.
    virtual HRESULT EnumDeviceInfo(int32_t flags, std::vector<std::shared_ptr<IWiaPropertyStorage>>& devices) = 0;
    virtual HRESULT CreateDevice(const std::string& deviceId, WiaItemPtr& root) = 0;
    // The application's device choice (WiaUi().ChooseDevice): S_FALSE when cancelled.
    virtual HRESULT SelectDeviceDlgID(void* parentWindow, int32_t deviceType, int32_t flags, std::string& deviceId) = 0;
    virtual HRESULT RegisterEventCallbackInterface(int32_t flags, const std::string& deviceId, const GUID& eventGuid,
                                                   std::shared_ptr<IWiaEventCallback> callback,
                                                   std::unique_ptr<WiaEventRegistration>& registration) = 0;
    // Looks for devices that came or went and for items created or deleted on connected devices,
    // and calls the registered callbacks for what changed. Cameras do not interrupt the
    // program, so an application that wants events calls this now and then. The devices are
    // looked for again only when the machine's USB devices, mounts or camera folders changed.
    virtual void PollEvents() = 0;
    virtual std::string ErrorText() const = 0;
};

// The device manager over libgphoto2, which is loaded on the first call; null when libgphoto2
// cannot be loaded (GphotoMissingText then says why).
std::shared_ptr<IWiaDevMgr> CreateGphotoDevMgr();
// "Cameras and phones cannot be used here: libgphoto2.so.6 cannot be loaded (...)" once a load
// failed; empty while libgphoto2 is there or was not needed yet.
std::string GphotoMissingText();

// ---------------------------------------------------------------------------------------------
// What the dialogs of the device and item choice ask of the user interface (gui/ fills it in).

struct WiaPictureEntry {
    std::string Folder;  // "/DCIM/100CANON"
    std::string Name;    // "IMG_0001.JPG"
    int64_t Size = -1;   // bytes, -1 when unknown
    WiaItemPtr Item;
};

// One folder of a device as the picture dialog shows it.
struct WiaFolderContents {
    std::vector<std::string> Folders;       // the subfolders' names, in the device's order
    std::vector<WiaPictureEntry> Pictures;  // its pictures (other files are left out)
    std::string Error;                      // why it could not be read; empty when it was
};

struct WiaUserInterface {
    // What the picture dialog may ask of the device. Nothing is read before the dialog asks:
    // it reads the folders the user opens. Each function may be called from a thread other than
    // the dialog's; the device answers one call at a time.
    struct ItemChoice {
        std::string DeviceName;
        // The folders and pictures of one folder ("/" is the device's top, "/DCIM/100CANON").
        std::function<WiaFolderContents(const std::string& folder)> ListFolder;
        // The picture's thumbnail file data; empty when the device has none.
        std::function<std::vector<uint8_t>(const WiaPictureEntry& picture)> Thumbnail;
        // The folders read so far whose pictures or subfolders changed since they were read. Asks
        // the open device only: it never looks for devices.
        std::function<std::vector<std::string>()> ChangedFolders;
    };
    // Shows the device's pictures and returns those chosen (one when singleImage), empty when the
    // user cancelled.
    std::function<std::vector<WiaPictureEntry>(void* parentWindow, ItemChoice& choice, bool singleImage)> ChooseItems;
    // Shows the devices (display names) and returns the chosen index, -1 when cancelled.
    std::function<int(void* parentWindow, const std::vector<std::string>& names)> ChooseDevice;
};
// The folder the picture dialog opens first among the top folder's subfolders: "DCIM" (any case)
// when there is one, else none (empty).
std::string WiaStartFolder(const std::vector<std::string>& topFolders);
WiaUserInterface& WiaUi();

// ---------------------------------------------------------------------------------------------
// TIEWia and its records.

struct TIEWiaDeviceInfo {
    std::string Name;
    std::string Id;
    uint8_t DeviceType = 0;  // 0 scanner, 1 camera, 2 video
    std::string DriverVersion, PortName, ServerName, VendorDescription;
};

// Item type bits as TIEWiaItem keeps them: WIA bits 0-17 at 1-18, WIA bit 31 at 19, bit 20 when
// any of those was set.
inline constexpr uint32_t iewiaImage = 1u << 1;
inline constexpr uint32_t iewiaFile = 1u << 2;
inline constexpr uint32_t iewiaFolder = 1u << 3;
uint32_t EncodeWiaItemType(int32_t wiaType);

struct TIEWiaItem;

// The children of an item, read from the device the first time they are looked at: connecting
// to a device reads none of its folders, and a walk reads only the folders it enters. Reading
// fails quietly (the item then has no children), as a device's tree is read best effort.
class TIEWiaChildren {
public:
    using Items = std::vector<std::unique_ptr<TIEWiaItem>>;
    explicit TIEWiaChildren(TIEWiaItem& owner) : owner_(owner) {}
    TIEWiaChildren(const TIEWiaChildren&) = delete;
    TIEWiaChildren& operator=(const TIEWiaChildren&) = delete;

    size_t size() const { return Read().size(); }
    bool empty() const { return Read().empty(); }
    std::unique_ptr<TIEWiaItem>& operator[](size_t i) { return Read()[i]; }
    const std::unique_ptr<TIEWiaItem>& operator[](size_t i) const { return Read()[i]; }
    Items::iterator begin() { return Read().begin(); }
    Items::iterator end() { return Read().end(); }
    Items::const_iterator begin() const { return Read().begin(); }
    Items::const_iterator end() const { return Read().end(); }
    void push_back(std::unique_ptr<TIEWiaItem> item) { Read().push_back(std::move(item)); }
    // No children, and none to read.
    void clear() {
        items_.clear();
        known_ = true;
    }
    // Drops the children read so far; the next look reads them again.
    void Forget() {
        items_.clear();
        known_ = false;
    }
    // Whether the children were read (or set).
    bool Known() const { return known_; }

private:
    Items& Read() const;

    TIEWiaItem& owner_;
    mutable Items items_;
    mutable bool known_ = false;
};

struct TIEWiaItem {
    TIEWiaItem() : Children(*this) {}
    TIEWiaItem(const TIEWiaItem&) = delete;
    TIEWiaItem& operator=(const TIEWiaItem&) = delete;

    WiaItemPtr Item;
    TIEWiaChildren Children;
    uint32_t ItemType = 0;
    // The item's name and folder path, for display.
    std::string Name, FullName;
};

class TWiaDataCallBack;

class TIEWia {
public:
    // owner: the I/O component whose parameter set receives each page's fields; may be null.
    // devMgr: the device manager (null: the libgphoto2 one).
    explicit TIEWia(TImageIO* owner = nullptr, std::shared_ptr<IWiaDevMgr> devMgr = nullptr);
    ~TIEWia();
    TIEWia(const TIEWia&) = delete;
    TIEWia& operator=(const TIEWia&) = delete;

    // The devices, read on first use (listing does not connect to any).
    int32_t WiaDeviceCount();
    TIEWiaDeviceInfo WiaDevice(int32_t index);
    // Reads the device list again (devices come and go).
    void RefreshDevices();

    bool WiaSelectByIndex(int32_t index);
    bool WiaSelectByName(const std::string& name);
    bool WiaSelectDialog();
    bool WiaChooseItems(bool singleImage);
    bool WiaSetDeviceProperty(PROPID id, int32_t value);
    // Writes one property of an item (a GUID-shaped text becomes a class id).
    bool WiaSetItemProperty(PROPID id, const std::string& value, TIEWiaItem* item);
    bool WiaSetItemProperty(PROPID id, int32_t value, TIEWiaItem* item);
    // Transfers the item (null: the first picture in depth-first order) into TargetBitmap.
    bool WiaTransfer(TIEWiaItem* item, bool multiPage);
    // Every picture of the connected device in depth-first order (folders' pictures in the
    // device's order). Reads every folder not read yet.
    std::vector<TIEWiaItem*> Pictures();
    // Looks for device and item events (see IWiaDevMgr::PollEvents).
    void PollEvents();

    // Why the last operation failed, in a few words; empty after success or a cancel.
    const std::string& LastError() const { return lastError_; }
    bool Cancelled() const { return cancelled_; }
    bool Connected() const { return DeviceRoot != nullptr; }

    bool OleStarted = false;
    std::shared_ptr<IWiaDevMgr> DeviceManager;
    std::vector<TIEWiaDeviceInfo> Devices;
    std::unique_ptr<TIEWiaItem> DeviceRoot;
    int32_t CurrentIndex = -1;
    TImageIO* Owner = nullptr;
    std::vector<std::unique_ptr<WiaEventRegistration>> EventRegistrations;
    std::function<void()> TreeUpdated;
    std::function<bool(TIEBitmap&, TIOParamsVals&, int32_t resolutionY, int32_t resolutionX)> PageCallback;
    std::function<bool(int32_t percent)> ProgressCallback;
    // Fired when a device comes or goes (after Devices was read again).
    std::function<void()> DevicesChanged;
    TIEBitmap* TargetBitmap = nullptr;
    bool SynchronizeFirst = false;
    bool DeleteAfterTransfer = false;
    std::string SaveDataAs;
    uint8_t TransferFormat = 0;
    uint8_t LastEvent = 0;
    // Photos are turned upright as their Exif orientation says.
    bool TurnPhotosUpright = true;
    // The parent window of the dialogs (a QWidget in the wizard).
    void* ParentWindow = nullptr;

private:
    friend class TWiaDataCallBack;
    friend class WiaEvents;
    bool FillDevices();
    void RebuildTree();
    bool SetItemProperty(TIEWiaItem* item, PROPID id, const PROPVARIANT& value);
    TIEWiaItem* FirstImage(TIEWiaItem& node);
    TIEWiaItem* LastImage(TIEWiaItem& node);
    bool DecodePage(const WIA_DATA_CALLBACK_HEADER& header, const std::vector<uint8_t>& data);
    bool Fail(const std::string& reason);
    void OnEvent(const GUID& event);

    bool devicesRead_ = false;
    bool cancelled_ = false;
    std::string lastError_;
    std::string decodeFailure_;  // "NAME: reason" when a picture could not be decoded
    std::string transferName_;
    bool devicesChanged_ = false;
    std::shared_ptr<IWiaEventCallback> eventSink_;
};

}  // namespace quirelle
