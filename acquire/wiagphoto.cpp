// The WIA-shaped device manager over libgphoto2: devices are the cameras libgphoto2's drivers
// detect and the "Directory Browse" cameras of QUIRELLE_CAMERA_DIRS; a device's items are its
// folders and files, read as they are asked for; a file's data is sent in bands through the data
// callback.
//
// libgphoto2 is loaded with dlopen the first time a device manager is made, so a program that
// never reaches a camera never loads it (with its port and camera drivers), and a machine without
// it still runs everything else. Only its headers are needed to build.
//
// A camera is used from one thread at a time: every call on an opened camera holds the camera's
// lock, so the picture dialog can read folders and thumbnails on a thread of its own.
#include <gphoto2/gphoto2-version.h>
#include <gphoto2/gphoto2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "acquire/iewia.h"
#include "readers/ielibrary.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quirelle {

namespace {

// Every libgphoto2 function this back end calls (the port list functions come from
// libgphoto2_port, which libgphoto2 loads with it).
#define QUIRELLE_GPHOTO_FUNCTIONS(X)   \
    X(gp_context_new)                  \
    X(gp_context_unref)                \
    X(gp_context_set_error_func)       \
    X(gp_camera_new)                   \
    X(gp_camera_exit)                  \
    X(gp_camera_unref)                 \
    X(gp_camera_set_abilities)         \
    X(gp_camera_set_port_info)         \
    X(gp_camera_init)                  \
    X(gp_camera_folder_list_folders)   \
    X(gp_camera_folder_list_files)     \
    X(gp_camera_file_get_info)         \
    X(gp_camera_file_get)              \
    X(gp_camera_file_read)             \
    X(gp_camera_file_delete)           \
    X(gp_camera_capture)               \
    X(gp_camera_wait_for_event)        \
    X(gp_list_new)                     \
    X(gp_list_free)                    \
    X(gp_list_reset)                   \
    X(gp_list_count)                   \
    X(gp_list_get_name)                \
    X(gp_list_get_value)               \
    X(gp_file_new)                     \
    X(gp_file_unref)                   \
    X(gp_file_get_data_and_size)       \
    X(gp_abilities_list_new)           \
    X(gp_abilities_list_load)          \
    X(gp_abilities_list_free)          \
    X(gp_abilities_list_lookup_model)  \
    X(gp_abilities_list_get_abilities) \
    X(gp_abilities_list_detect)        \
    X(gp_port_info_list_new)           \
    X(gp_port_info_list_load)          \
    X(gp_port_info_list_free)          \
    X(gp_port_info_list_lookup_path)   \
    X(gp_port_info_list_get_info)      \
    X(gp_result_as_string)             \
    X(gp_library_version)

// Holds a typed pointer to each libgphoto2 function in the list. All of them are null until the
// base class loads the library, so nothing may call through them before Load has succeeded.
class GphotoLibrary : public RuntimeLibrary {
public:
    GphotoLibrary() : RuntimeLibrary("libgphoto2.so.6", "QUIRELLE_LIBGPHOTO2") {}

// decltype(&::name) gives each pointer the exact type declared in the libgphoto2 headers, so every
// call through it is type-checked at build time.
#define QUIRELLE_GPHOTO_POINTER(name) decltype(&::name) name = nullptr;
    QUIRELLE_GPHOTO_FUNCTIONS(QUIRELLE_GPHOTO_POINTER)
#undef QUIRELLE_GPHOTO_POINTER

private:
    bool BindFunctions() override {
#define QUIRELLE_GPHOTO_BIND(name) &&Bind(name, #name)
        // Expands to true && Bind(gp_context_new, "gp_context_new") && ..., so binding stops at
        // the first function it cannot find and the whole result is false.
        return true QUIRELLE_GPHOTO_FUNCTIONS(QUIRELLE_GPHOTO_BIND);
#undef QUIRELLE_GPHOTO_BIND
    }
};

// The one library object is made on the first call, and every later call gets that same object.
GphotoLibrary& Gp() {
    static GphotoLibrary library;
    return library;
}

// libgphoto2's port drivers keep (and never free) a little memory each time they look for
// cameras, and so do some camera drivers when libgphoto2 loads them; the leak checker is told to
// overlook the allocations of those calls only.
struct LibraryLeaksOverlooked {
    // Leak checking is switched off only while an object of this type lives, and turned back on
    // when it leaves scope, even on an early return. Without the address sanitizer both calls are
    // compiled out.
    LibraryLeaksOverlooked() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~LibraryLeaksOverlooked() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    LibraryLeaksOverlooked(const LibraryLeaksOverlooked&) = delete;
    LibraryLeaksOverlooked& operator=(const LibraryLeaksOverlooked&) = delete;
};

namespace fs = std::filesystem;

// Detect uses this as the model of each QUIRELLE_CAMERA_DIRS folder, and CreateDevice looks it up
// in libgphoto2's driver list, so it must match a model name there.
constexpr const char* kDirectoryModel = "Directory Browse";
// Sets both the largest band handed to the data callback and the size of each partial read from a
// camera.
constexpr int32_t kBandSize = 64 * 1024;
// Walk starts at depth 0 for "/", so folders at most 32 levels below the root are compared.
constexpr int kDeepestFolder = 32;

// Properties held in a map: device information, and the writable properties of items.
class PropertyMap : public IWiaPropertyStorage {
public:
    // An id not held gets an empty PROPVARIANT in its slot, so the values line up one to one with
    // ids.
    HRESULT ReadMultiple(const std::vector<PROPID>& ids, std::vector<PROPVARIANT>& values) override {
        values.clear();
        for (PROPID id : ids) {
            auto it = values_.find(id);
            values.push_back(it == values_.end() ? PROPVARIANT{} : it->second);
        }
        return S_OK;
    }
    // A repeated id keeps its last value.
    HRESULT WriteMultiple(const std::vector<PROPID>& ids, const std::vector<PROPVARIANT>& values) override {
        if (ids.size() != values.size()) return E_INVALIDARG;
        for (size_t i = 0; i < ids.size(); ++i) values_[ids[i]] = values[i];
        return S_OK;
    }
    std::map<PROPID, PROPVARIANT> values_;
};

PROPVARIANT Text(const std::string& s) {
    PROPVARIANT v;
    v.vt = PROPVARIANT::VT_BSTR;
    v.bstrVal = s;
    return v;
}

// An empty or unknown type, such as a file whose info gave no type, answers WiaImgFmt_UNDEFINED.
GUID FormatOfMime(const std::string& mime) {
    if (mime == GP_MIME_JPEG) return WiaImgFmt_JPEG;
    if (mime == GP_MIME_PNG) return WiaImgFmt_PNG;
    if (mime == GP_MIME_TIFF) return WiaImgFmt_TIFF;
    if (mime == GP_MIME_BMP) return WiaImgFmt_BMP;
    if (mime == "image/gif") return WiaImgFmt_GIF;
    return WiaImgFmt_UNDEFINED;
}

// Avoids a doubled slash at the root: ("/", "DCIM") gives "/DCIM", and ("/DCIM", "100") gives
// "/DCIM/100".
std::string JoinFolder(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// When libgphoto2 has no text for the code, the number stands in for it, for example "error -7".
std::string ResultText(int rc) {
    const char* text = Gp().gp_result_as_string(rc);
    return text ? text : "error " + std::to_string(rc);
}

// Another program holds the device: on a desktop, the file manager opens a phone or camera (over
// MTP or PTP) the moment it is plugged in, and libgphoto2 then cannot claim it.
bool HeldByAnotherProgram(int rc) {
    // These three results are what libgphoto2 returns when it cannot claim a device that some
    // other process has open.
    return rc == GP_ERROR_IO_USB_CLAIM || rc == GP_ERROR_IO_LOCK || rc == GP_ERROR_CAMERA_BUSY;
}

std::string HeldText(int rc) {
    return "in use by another program (" + ResultText(rc) +
           "), most likely the desktop's file manager, which opens phones and cameras as they are plugged in. "
           "Close the file manager window that shows it, or unmount it there (Eject), and try again.";
}

// What went wrong, for the user: a device another program holds says so and what to do.
std::string FailureText(const std::string& what, int rc) {
    // Any other failure reads, for example, "could not open <model> on <port> (<libgphoto2's
    // text>)".
    return HeldByAnotherProgram(rc) ? HeldText(rc) : what + " (" + ResultText(rc) + ")";
}

struct DeviceEntry {
    std::string model, port;
    // This "model@port" string is the device ID handed out by EnumDeviceInfo and matched by
    // CreateDevice, DevicePresent and the events. A camera therefore keeps its ID only while both
    // its model and its port stay the same.
    std::string Id() const { return model + "@" + port; }
};

// Detect gives Directory Browse cameras "disk:" ports, and DevicePresent strips these 5 characters
// to get the folder back.
bool IsFolderPort(const std::string& port) { return port.rfind("disk:", 0) == 0; }

// The names in a CameraList.
std::vector<std::string> ListNames(CameraList* list) {
    // The count is read again on each pass, and names libgphoto2 gives as null are skipped, so the
    // result can hold fewer names than the list.
    std::vector<std::string> names;
    for (int i = 0; i < Gp().gp_list_count(list); ++i) {
        const char* name = nullptr;
        Gp().gp_list_get_name(list, i, &name);
        if (name) names.push_back(name);
    }
    return names;
}

// An opened camera, shared by its items. Every libgphoto2 call on it holds its lock.
struct CameraHandle {
    // Stays null if gp_camera_new fails, and the destructor then skips exit and unref.
    Camera* camera = nullptr;
    GPContext* context = nullptr;
    DeviceEntry device;
    std::string contextError;  // the last error text libgphoto2 reported through the context
    // Recursive because List and Forget lock it again when ReadFolder, PollCamera or the dialog
    // already hold it on the same thread.
    std::recursive_mutex lock;
    // The files of a folder camera at the last look for events (taken at the first look).
    std::optional<std::set<std::string>> snapshot;
    // Exits the camera with its context before releasing the camera, and releases the context last
    // because the exit call still uses it.
    ~CameraHandle() {
        if (camera) {
            Gp().gp_camera_exit(camera, context);
            Gp().gp_camera_unref(camera);
        }
        if (context) Gp().gp_context_unref(context);
    }

    // The subfolders and files of a folder; rc is the first failing call's result.
    int List(const std::string& folder, std::vector<std::string>& folders, std::vector<std::string>& files) {
        // The one CameraList is reset and reused for the files. If listing the folders fails, both
        // outputs stay empty and the list is still freed.
        std::lock_guard<std::recursive_mutex> hold(lock);
        folders.clear();
        files.clear();
        CameraList* list = nullptr;
        int rc = Gp().gp_list_new(&list);
        if (rc < GP_OK) return rc;
        rc = Gp().gp_camera_folder_list_folders(camera, folder.c_str(), list, context);
        if (rc >= GP_OK) {
            folders = ListNames(list);
            Gp().gp_list_reset(list);
            rc = Gp().gp_camera_folder_list_files(camera, folder.c_str(), list, context);
            if (rc >= GP_OK) files = ListNames(list);
        }
        Gp().gp_list_free(list);
        return rc;
    }

    // Drops what libgphoto2 remembers of a folder camera's folders, so the next listing reads
    // the folder itself (closing the session does that; the next call opens it again).
    void Forget() {
        std::lock_guard<std::recursive_mutex> hold(lock);
        Gp().gp_camera_exit(camera, context);
    }
};

// data is the CameraHandle that CreateDevice registered with this context, so every error text
// lands in that handle; only the latest text is kept.
void ContextError(GPContext*, const char* text, void* data) {
    if (text && data) static_cast<CameraHandle*>(data)->contextError = text;
}

class GphotoDevMgr;

// Whether a device is still there: a Directory Browse camera while its folder exists, any other
// while detection lists its port.
bool DevicePresent(const DeviceEntry& device, GphotoDevMgr& manager);

class GphotoItem : public IWiaItem,
                   public IWiaPropertyStorage,
                   public IWiaDataTransfer,
                   public std::enable_shared_from_this<GphotoItem> {
public:
    enum Kind { Root, Folder, File };
    // For folders and files, folder is the parent path and name the entry in it; the root uses "/"
    // and an empty name.
    GphotoItem(std::shared_ptr<CameraHandle> camera, std::shared_ptr<GphotoDevMgr> manager, Kind kind,
               std::string folder, std::string name)
        : camera_(std::move(camera)),
          manager_(std::move(manager)),
          kind_(kind),
          folder_(std::move(folder)),
          name_(std::move(name)) {}

    // A size of -1 means unknown. An empty type makes IsPicture false, so the item gets no image
    // flag and is left out of the picture dialog.
    void SetFileInfo(const std::string& mime, int64_t size) {
        mime_ = mime;
        size_ = size;
    }

    // Only file items are marked for transfer, and only those whose type starts with "image/" are
    // also marked as images.
    HRESULT GetItemType(int32_t& type) override {
        switch (kind_) {
            case Root: type = WiaItemTypeRoot | WiaItemTypeFolder | WiaItemTypeDevice; break;
            case Folder: type = WiaItemTypeFolder; break;
            case File:
                type = WiaItemTypeFile | WiaItemTypeTransfer;
                if (IsPicture()) type |= WiaItemTypeImage;
                break;
        }
        return S_OK;
    }
    bool IsPicture() const { return mime_.rfind("image/", 0) == 0; }

    // Every call reads the camera again and makes new item objects, so children reflect the camera
    // as it is now. Folders are listed before files.
    HRESULT EnumChildItems(std::vector<WiaItemPtr>& children) override {
        children.clear();
        if (kind_ == File) return S_FALSE;
        std::vector<std::shared_ptr<GphotoItem>> folders, files;
        std::string why;
        const HRESULT hr = ReadFolder(FolderPath(), folders, files, why);
        if (FAILED(hr)) {
            error_ = why;
            return hr;
        }
        children.assign(folders.begin(), folders.end());
        children.insert(children.end(), files.begin(), files.end());
        return S_OK;
    }

    // The items of one folder of this item's camera, files with their type and size.
    HRESULT ReadFolder(const std::string& path, std::vector<std::shared_ptr<GphotoItem>>& folders,
                       std::vector<std::shared_ptr<GphotoItem>>& files, std::string& why) {
        // The lock is held across the listing and every file's info call, so no other thread's
        // call on this camera comes in between them.
        std::lock_guard<std::recursive_mutex> hold(camera_->lock);
        std::vector<std::string> folderNames, fileNames;
        const int rc = camera_->List(path, folderNames, fileNames);
        // Failed tells an unplugged camera apart from other failures, so a read that fails here
        // can answer WIA_ERROR_OFFLINE.
        if (rc < GP_OK) return Failed("could not read the folder " + path, rc, why);
        for (const std::string& name : folderNames)
            folders.push_back(std::make_shared<GphotoItem>(camera_, manager_, Folder, path, name));
        for (const std::string& name : fileNames) {
            auto item = std::make_shared<GphotoItem>(camera_, manager_, File, path, name);
            // When the info call fails, the file is still listed, with an empty type and a size of
            // -1.
            CameraFileInfo info{};
            if (Gp().gp_camera_file_get_info(camera_->camera, path.c_str(), name.c_str(), &info, camera_->context) >=
                GP_OK) {
                // Only the fields libgphoto2 marks as valid are used: an unmarked type gives ""
                // and an unmarked size gives -1.
                item->SetFileInfo((info.file.fields & GP_FILE_INFO_TYPE) ? info.file.type : "",
                                  (info.file.fields & GP_FILE_INFO_SIZE) ? static_cast<int64_t>(info.file.size) : -1);
            }
            files.push_back(item);
        }
        return S_OK;
    }

    HRESULT DeviceDlg(void* parentWindow, int32_t flags, int32_t, std::vector<WiaItemPtr>& items) override;

    // item is cleared first, so every path except a successful capture answers with no item.
    HRESULT DeviceCommand(int32_t, const GUID& command, WiaItemPtr& item) override {
        item.reset();
        // Closing the session makes the next listing read the camera again instead of libgphoto2's
        // remembered folders.
        if (command == WIA_CMD_SYNCHRONIZE) {
            camera_->Forget();
            return S_OK;
        }
        if (command == WIA_CMD_TAKE_PICTURE) {
            std::lock_guard<std::recursive_mutex> hold(camera_->lock);
            CameraFilePath path{};
            const int rc = Gp().gp_camera_capture(camera_->camera, GP_CAPTURE_IMAGE, &path, camera_->context);
            if (rc == GP_ERROR_NOT_SUPPORTED) {
                error_ = "the camera cannot take pictures when told to";
                return E_NOTIMPL;
            }
            if (rc < GP_OK) return Failed("the camera could not take a picture", rc, error_);
            // The new item is made from the folder and name the camera reports for the picture it
            // just took, not from any listing.
            auto taken = std::make_shared<GphotoItem>(camera_, manager_, File, path.folder, path.name);
            CameraFileInfo info{};
            if (Gp().gp_camera_file_get_info(camera_->camera, path.folder, path.name, &info, camera_->context) >= GP_OK)
                taken->SetFileInfo(info.file.type, static_cast<int64_t>(info.file.size));
            item = taken;
            return S_OK;
        }
        error_ = "the camera does not know that command";
        return E_NOTIMPL;
    }

    // Only file items can be deleted; the root and folders answer E_INVALIDARG without asking the
    // camera.
    HRESULT DeleteItem(int32_t) override {
        if (kind_ != File) {
            error_ = "only pictures can be deleted";
            return E_INVALIDARG;
        }
        std::lock_guard<std::recursive_mutex> hold(camera_->lock);
        const int rc = Gp().gp_camera_file_delete(camera_->camera, folder_.c_str(), name_.c_str(), camera_->context);
        return rc < GP_OK ? Failed("could not delete " + name_ + " from the camera", rc, error_) : S_OK;
    }

    IWiaPropertyStorage* PropertyStorage() override { return this; }
    // Only file items offer a data transfer; the root and folders answer null.
    IWiaDataTransfer* DataTransfer() override { return kind_ == File ? this : nullptr; }
    // Every call makes a new root item that shares this item's open camera and manager.
    WiaItemPtr GetRootItem() override {
        return std::make_shared<GphotoItem>(camera_, manager_, Root, "/", std::string());
    }
    std::string ErrorText() const override { return error_; }

    // Answers one value per id, in order; an id with nothing to answer gets an empty PROPVARIANT.
    HRESULT ReadMultiple(const std::vector<PROPID>& ids, std::vector<PROPVARIANT>& values) override {
        values.clear();
        for (PROPID id : ids) {
            PROPVARIANT v;
            switch (id) {
                case WIA_IPA_ITEM_NAME: v = Text(kind_ == Root ? camera_->device.model : name_); break;
                // For a file this is its folder, because FolderPath answers folder_ for files.
                case WIA_IPA_FULL_ITEM_NAME: v = Text(FolderPath()); break;
                case WIA_IPA_ITEM_SIZE:
                    // Left empty when the size is unknown (-1) or does not fit 32 bits, for
                    // example a 3 GB video.
                    if (size_ >= 0 && size_ <= INT32_MAX) v = PropInt(static_cast<int32_t>(size_));
                    break;
                case WIA_IPA_FILENAME_EXTENSION: {
                    const size_t dot = name_.rfind('.');
                    // "IMG_0001.JPG" gives "JPG"; a name with no dot, or any item that is not a
                    // file, gives no value.
                    if (kind_ == File && dot != std::string::npos) v = Text(name_.substr(dot + 1));
                    break;
                }
                case WIA_IPA_FORMAT:
                    v.vt = PROPVARIANT::VT_CLSID;
                    v.puuid = FormatOfMime(mime_);
                    break;
                case WIA_IPC_THUMBNAIL:
                    if (kind_ == File) v = Thumbnail();
                    break;
                default: {
                    // Every other id answers what WriteMultiple stored for it, if anything.
                    auto it = written_.find(id);
                    if (it != written_.end()) v = it->second;
                }
            }
            values.push_back(std::move(v));
        }
        return S_OK;
    }

    // Pairs are applied in order, so pairs before a rejected multi-page request stay written.
    HRESULT WriteMultiple(const std::vector<PROPID>& ids, const std::vector<PROPVARIANT>& values) override {
        if (ids.size() != values.size()) return E_INVALIDARG;
        for (size_t i = 0; i < ids.size(); ++i) {
            // A camera hands over each picture as one file: it has no multi-page transfer.
            if (ids[i] == WIA_IPA_TYMED && values[i].vt == PROPVARIANT::VT_I4 &&
                values[i].lVal == TYMED_MULTIPAGE_CALLBACK) {
                error_ = "the camera has no multi-page transfer";
                return E_INVALIDARG;
            }
            written_[ids[i]] = values[i];
        }
        return S_OK;
    }

    HRESULT idtGetBandedData(const WIA_DATA_TRANSFER_INFO& info, IWiaDataCallback& callback) override;

    // A file answers its folder, the root answers "/", and a folder answers its own full path, for
    // example "/DCIM/100".
    std::string FolderPath() const {
        return kind_ == File ? folder_ : kind_ == Root ? "/" : JoinFolder(folder_, name_);
    }
    const std::string& Name() const { return name_; }
    const std::string& FolderOf() const { return folder_; }
    int64_t Size() const { return size_; }

    // Reads the camera's preview image each time it is asked for. It always answers VT_BLOB, with
    // an empty blob when the preview cannot be had.
    PROPVARIANT Thumbnail() {
        PROPVARIANT v;
        v.vt = PROPVARIANT::VT_BLOB;
        std::lock_guard<std::recursive_mutex> hold(camera_->lock);
        CameraFile* file = nullptr;
        if (Gp().gp_file_new(&file) < GP_OK) return v;
        if (Gp().gp_camera_file_get(camera_->camera, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_PREVIEW, file,
                                    camera_->context) >= GP_OK) {
            const char* data = nullptr;
            unsigned long size = 0;
            if (Gp().gp_file_get_data_and_size(file, &data, &size) >= GP_OK && data) v.blob.assign(data, data + size);
        }
        Gp().gp_file_unref(file);
        return v;
    }

private:
    // Sets why (a disconnected camera, a camera another program holds, or what failed) and
    // answers the matching result.
    HRESULT Failed(const std::string& what, int rc, std::string& why);

    // Shared with every other item of the same open camera and with the manager's weak list, so
    // the camera stays open while any of its items lives.
    std::shared_ptr<CameraHandle> camera_;
    // Keeps the manager alive for as long as the item lives, because Failed asks it whether the
    // device is still there.
    std::shared_ptr<GphotoDevMgr> manager_;
    Kind kind_;
    std::string folder_, name_;
    std::string mime_;
    // -1 until SetFileInfo gives a size.
    int64_t size_ = -1;
    // Properties that are not computed, as written through WriteMultiple and read back by
    // ReadMultiple.
    std::map<PROPID, PROPVARIANT> written_;
    // The text ErrorText answers, set by the last failing call on this item.
    std::string error_;
};

// An empty deviceId matches events from every device (see Fire).
struct Registration {
    GUID event;
    std::string deviceId;
    std::shared_ptr<IWiaEventCallback> callback;
};

class GphotoDevMgr;

// Holds the manager only weakly, so a registration that outlives the manager does not keep it
// alive.
class RegistrationHandle : public WiaEventRegistration {
public:
    RegistrationHandle(std::weak_ptr<GphotoDevMgr> manager, std::shared_ptr<Registration> entry)
        : manager_(std::move(manager)), entry_(std::move(entry)) {}
    ~RegistrationHandle() override;

private:
    std::weak_ptr<GphotoDevMgr> manager_;
    std::shared_ptr<Registration> entry_;
};

// What the machine offers cameras on, cheaply read: the USB devices (a device plugged in gets a
// new number), the mount table (libgphoto2 lists mounted cards) and the camera folders named in
// QUIRELLE_CAMERA_DIRS. The devices are looked for again only when this changes.
std::string DeviceFingerprint() {
    // Used only to decide whether detection is needed; it is compared as a whole and never parsed.
    std::string print;
    std::error_code ec;
    std::vector<std::string> usb;
    // The error_code overloads make a missing /dev/bus/usb give no entries instead of throwing.
    for (const fs::directory_entry& bus : fs::directory_iterator("/dev/bus/usb", ec))
        for (const fs::directory_entry& device : fs::directory_iterator(bus.path(), ec))
            usb.push_back(device.path().string());
    // Sorted so that the order in which the directory is read cannot change the fingerprint.
    std::sort(usb.begin(), usb.end());
    for (const std::string& u : usb) print += u + "\n";
    std::ifstream mounts("/proc/self/mountinfo");
    std::ostringstream table;
    table << mounts.rdbuf();
    print += table.str();
    if (const char* dirs = std::getenv("QUIRELLE_CAMERA_DIRS")) {
        print += dirs;
        std::string all = dirs;
        // Each folder adds "+" or "-", so making or removing a named folder changes the
        // fingerprint even when the variable stays the same. For example, "a:b" with only a
        // present adds "a:b+-".
        for (size_t start = 0; start <= all.size();) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            const std::string dir = all.substr(start, end - start);
            print += fs::is_directory(dir, ec) ? "+" : "-";
            start = end + 1;
        }
    }
    return print;
}

class GphotoDevMgr : public IWiaDevMgr, public std::enable_shared_from_this<GphotoDevMgr> {
public:
    // This context is used for loading the driver and port lists and for detection, not for opened
    // cameras, which each get their own.
    GphotoDevMgr() { context_ = Gp().gp_context_new(); }
    ~GphotoDevMgr() override {
        if (abilities_) Gp().gp_abilities_list_free(abilities_);
        if (ports_) Gp().gp_port_info_list_free(ports_);
        if (context_) Gp().gp_context_unref(context_);
    }

    // Detects every time, whether or not the fingerprint changed, and then records what it found.
    // That way the next PollEvents does not report these devices as newly connected.
    HRESULT EnumDeviceInfo(int32_t, std::vector<std::shared_ptr<IWiaPropertyStorage>>& devices) override {
        devices.clear();
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // Taken before detecting, so a change that happens while detection runs still shows up at
        // the next poll.
        const std::string print = DeviceFingerprint();
        const std::vector<DeviceEntry> found = Detect();
        std::map<std::string, int> modelCount;
        for (const DeviceEntry& d : found) ++modelCount[d.model];
        // Its first entry is libgphoto2's short version string, which becomes the driver version;
        // missing entries give an empty text.
        const char** version = Gp().gp_library_version(GP_VERSION_SHORT);
        for (const DeviceEntry& d : found) {
            auto props = std::make_shared<PropertyMap>();
            // Two devices of one model are told apart by their ports.
            const std::string name = modelCount[d.model] > 1 ? d.model + " (" + d.port + ")" : d.model;
            // The vendor is the first word of the model: "Acme Z5" gives "Acme", and a one-word
            // model gives an empty vendor.
            const size_t space = d.model.find(' ');
            props->values_[WIA_DIP_DEV_ID] = Text(d.Id());
            props->values_[WIA_DIP_DEV_NAME] = Text(name);
            props->values_[WIA_DIP_DEV_DESC] = Text(d.model);
            // The camera device type sits in the upper 16 bits, the same value Fire passes with
            // each event.
            props->values_[WIA_DIP_DEV_TYPE] = PropInt(StiDeviceTypeDigitalCamera << 16);
            props->values_[WIA_DIP_DRIVER_VERSION] = Text(version && version[0] ? version[0] : "");
            props->values_[WIA_DIP_PORT_NAME] = Text(d.port);
            props->values_[WIA_DIP_SERVER_NAME] = Text("local");
            props->values_[WIA_DIP_VEND_DESC] = Text(space == std::string::npos ? "" : d.model.substr(0, space));
            devices.push_back(props);
        }
        Remember(found, print);
        return S_OK;
    }

    HRESULT CreateDevice(const std::string& deviceId, WiaItemPtr& root) override {
        root.reset();
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // Detects again, so only a device that is connected right now can be opened, even when its
        // ID came from an older listing.
        const std::vector<DeviceEntry> found = Detect();
        auto it = std::find_if(found.begin(), found.end(), [&](const DeviceEntry& d) { return d.Id() == deviceId; });
        if (it == found.end()) {
            error_ = "the device is not connected";
            return WIA_S_NO_DEVICE_AVAILABLE;
        }
        // Loads the driver list if it is not loaded yet; the port list already loaded is reused.
        if (!LoadLists()) return E_FAIL;
        auto handle = std::make_shared<CameraHandle>();
        handle->device = *it;
        handle->context = Gp().gp_context_new();
        // Set before gp_camera_init, so that the error texts from opening the camera are caught in
        // the handle too.
        Gp().gp_context_set_error_func(handle->context, ContextError, handle.get());
        CameraAbilities abilities{};
        GPPortInfo portInfo{};
        // Each step runs only if every step before it succeeded, and rc carries the first failure
        // to the check below. model and port are list indexes when zero or more, and error codes
        // when negative.
        int rc = Gp().gp_camera_new(&handle->camera);
        const int model = rc < GP_OK ? rc : Gp().gp_abilities_list_lookup_model(abilities_, it->model.c_str());
        rc = model < GP_OK ? model : Gp().gp_abilities_list_get_abilities(abilities_, model, &abilities);
        if (rc >= GP_OK) rc = Gp().gp_camera_set_abilities(handle->camera, abilities);
        const int port = rc < GP_OK ? rc : Gp().gp_port_info_list_lookup_path(ports_, it->port.c_str());
        rc = port < GP_OK ? port : Gp().gp_port_info_list_get_info(ports_, port, &portInfo);
        if (rc >= GP_OK) rc = Gp().gp_camera_set_port_info(handle->camera, portInfo);
        if (rc >= GP_OK) rc = Gp().gp_camera_init(handle->camera, handle->context);
        if (rc < GP_OK) {
            error_ = FailureText("could not open " + it->model + " on " + it->port, rc);
            return E_FAIL;
        }
        // Only a weak pointer is kept, so PollEvents polls the camera only while some item still
        // holds it.
        open_.push_back(handle);
        // Nothing of the camera is read yet: its folders are read as they are asked for.
        root = std::make_shared<GphotoItem>(handle, shared_from_this(), GphotoItem::Root, "/", std::string());
        return S_OK;
    }

    // The lock is let go before the dialog opens, so PollEvents and other calls on another thread
    // can use the manager while the user chooses.
    HRESULT SelectDeviceDlgID(void* parentWindow, int32_t, int32_t, std::string& deviceId) override {
        deviceId.clear();
        std::vector<DeviceEntry> found;
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            found = Detect();
            if (found.empty()) {
                error_ = "no camera is connected";
                return WIA_S_NO_DEVICE_AVAILABLE;
            }
            if (!WiaUi().ChooseDevice) {
                error_ = "no device dialog is available";
                return E_NOTIMPL;
            }
        }
        std::vector<std::string> names;
        for (const DeviceEntry& d : found) names.push_back(d.model + " (" + d.port + ")");
        const int chosen = WiaUi().ChooseDevice(parentWindow, names);
        // A cancelled dialog (a negative answer) or an index outside the list answers S_FALSE,
        // with deviceId left empty.
        if (chosen < 0 || chosen >= static_cast<int>(found.size())) return S_FALSE;
        deviceId = found[static_cast<size_t>(chosen)].Id();
        return S_OK;
    }

    HRESULT RegisterEventCallbackInterface(int32_t, const std::string& deviceId, const GUID& eventGuid,
                                           std::shared_ptr<IWiaEventCallback> callback,
                                           std::unique_ptr<WiaEventRegistration>& registration) override {
        // A registration must have a callback; an empty device ID is allowed and matches every
        // device.
        if (!callback) return E_INVALIDARG;
        auto entry = std::make_shared<Registration>(Registration{eventGuid, deviceId, callback});
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            registrations_.push_back(entry);
        }
        // The caller owns the handle, and dropping it removes the registration.
        registration = std::make_unique<RegistrationHandle>(weak_from_this(), entry);
        return S_OK;
    }

    // Removes the entry by pointer, so only the registration made with this entry goes.
    void Unregister(const std::shared_ptr<Registration>& entry) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        std::erase(registrations_, entry);
    }

    void PollEvents() override {
        std::vector<std::pair<GUID, std::string>> deviceEvents;
        std::vector<std::shared_ptr<CameraHandle>> cameras;
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            // The devices are looked for (which loads libgphoto2's port drivers) only when what
            // they are found on changed.
            const std::string print = DeviceFingerprint();
            // Before the first look (knownValid_ false), nothing is compared, so the devices there
            // at the start are recorded but not reported as connected.
            if (!knownValid_ || print != fingerprint_) {
                const std::vector<DeviceEntry> found = Detect();
                const std::set<std::string> now = IdsOf(found);
                if (knownValid_) {
                    for (const std::string& id : now)
                        if (!known_.count(id)) deviceEvents.emplace_back(WIA_EVENT_DEVICE_CONNECTED, id);
                    for (const std::string& id : known_)
                        if (!now.count(id)) deviceEvents.emplace_back(WIA_EVENT_DEVICE_DISCONNECTED, id);
                }
                Remember(found, print);
            }
            // Drops cameras whose items are all gone, then takes strong references to the rest, so
            // they stay open while they are polled with the manager's lock let go.
            std::erase_if(open_, [](const std::weak_ptr<CameraHandle>& w) { return w.expired(); });
            // A camera is polled only while its device is still in known_; one that was detected
            // as gone is skipped.
            for (const std::weak_ptr<CameraHandle>& weak : open_)
                if (std::shared_ptr<CameraHandle> handle = weak.lock(); handle && known_.count(handle->device.Id()))
                    cameras.push_back(handle);
        }
        // Callbacks run with no lock held, so a callback may call back into the manager.
        for (const auto& [event, id] : deviceEvents) Fire(event, id, "");
        // Connected cameras: their own events, and for cameras on a folder a fresh look at it.
        for (const std::shared_ptr<CameraHandle>& handle : cameras) PollCamera(*handle);
    }

    std::string ErrorText() const override {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        return error_;
    }

    // The cameras there are now (loads the port drivers afresh: USB devices come and go).
    std::vector<DeviceEntry> Detect() {
        // Locks again in case it is called from outside, as DevicePresent does; the mutex is
        // recursive for this.
        std::lock_guard<std::recursive_mutex> hold(lock_);
        std::vector<DeviceEntry> found;
        CameraList* list = nullptr;
        if (Gp().gp_list_new(&list) >= GP_OK) {
            // The camera drivers are loaded once; the ports are listed afresh, as USB devices come
            // and go. (gp_camera_autodetect would load every driver again on each look.)
            int detected = GP_ERROR;
            // detected starts as a failure, so if the lists do not load, no libgphoto2 devices are
            // listed, but the QUIRELLE_CAMERA_DIRS folders below still are.
            if (LoadLists(true)) {
                LibraryLeaksOverlooked overlooked;
                detected = Gp().gp_abilities_list_detect(abilities_, ports_, list, context_);
            }
            if (detected >= GP_OK) {
                for (int i = 0; i < Gp().gp_list_count(list); ++i) {
                    const char *model = nullptr, *port = nullptr;
                    Gp().gp_list_get_name(list, i, &model);
                    Gp().gp_list_get_value(list, i, &port);
                    // The generic "usb:" entry stands for a device already listed by its bus path.
                    if (model && port && std::strcmp(port, "usb:") != 0) found.push_back({model, port});
                }
            }
            Gp().gp_list_free(list);
        }
        // The same colon-separated list that DeviceFingerprint reads; here empty entries and
        // entries that are not directories are skipped.
        if (const char* dirs = std::getenv("QUIRELLE_CAMERA_DIRS")) {
            std::string all = dirs;
            size_t start = 0;
            while (start <= all.size()) {
                size_t end = all.find(':', start);
                if (end == std::string::npos) end = all.size();
                const std::string dir = all.substr(start, end - start);
                start = end + 1;
                std::error_code ec;
                if (dir.empty() || !fs::is_directory(dir, ec)) continue;
                // Made absolute and normalized so that different spellings of one folder give one
                // port, and so one ID: "photos/./x" gives "disk:<current dir>/photos/x".
                const std::string port = "disk:" + fs::absolute(dir, ec).lexically_normal().string();
                // A folder libgphoto2 already lists on the same disk port is not added a second
                // time.
                if (std::none_of(found.begin(), found.end(), [&](const DeviceEntry& d) { return d.port == port; }))
                    found.push_back({kDirectoryModel, port});
            }
        }
        return found;
    }

private:
    static std::set<std::string> IdsOf(const std::vector<DeviceEntry>& devices) {
        std::set<std::string> ids;
        for (const DeviceEntry& d : devices) ids.insert(d.Id());
        return ids;
    }

    // Records the IDs and the fingerprint they were found under; PollEvents compares against both.
    void Remember(const std::vector<DeviceEntry>& found, const std::string& print) {
        known_ = IdsOf(found);
        knownValid_ = true;
        fingerprint_ = print;
    }

    // Loads the camera drivers' list once, and the port list once or (freshPorts) again.
    bool LoadLists(bool freshPorts = false) {
        // Both driver loads and port loads run with leak checking off, because those libgphoto2
        // calls keep memory on purpose.
        LibraryLeaksOverlooked overlooked;
        // The driver list is loaded only once. After a failure it is freed and set to null, so the
        // next call tries again.
        if (!abilities_ && (Gp().gp_abilities_list_new(&abilities_) < GP_OK ||
                            Gp().gp_abilities_list_load(abilities_, context_) < GP_OK)) {
            if (abilities_) Gp().gp_abilities_list_free(abilities_);
            abilities_ = nullptr;
            error_ = "libgphoto2 could not load its camera drivers";
            return false;
        }
        // Without freshPorts, an existing port list is reused; Detect always asks for a fresh one.
        if (ports_ && !freshPorts) return true;
        GPPortInfoList* ports = nullptr;
        // The new list is loaded before the old one is freed, so if loading fails the previous
        // ports_ stays in use.
        if (Gp().gp_port_info_list_new(&ports) < GP_OK || Gp().gp_port_info_list_load(ports) < GP_OK) {
            if (ports) Gp().gp_port_info_list_free(ports);
            error_ = "libgphoto2 could not load its port drivers";
            return false;
        }
        if (ports_) Gp().gp_port_info_list_free(ports_);
        ports_ = ports;
        return true;
    }

    void Fire(const GUID& event, const std::string& deviceId, const std::string& item) {
        // Copy first: a callback may register or unregister.
        std::vector<std::shared_ptr<Registration>> entries;
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            entries = registrations_;
        }
        for (const auto& entry : entries) {
            // A registration matches when its event is the same and its device ID is empty or the
            // same.
            if (!(entry->event == event) || (!entry->deviceId.empty() && entry->deviceId != deviceId)) continue;
            if (entry->callback)
                entry->callback->ImageEventCallback(event, "", deviceId, "", StiDeviceTypeDigitalCamera << 16, item);
        }
    }

    // Every file of a camera, for comparing one look with the next.
    static void Walk(CameraHandle& h, const std::string& folder, std::set<std::string>& files, int depth) {
        // The depth limit stops the recursion in case a folder tree goes deeper than 32 levels or
        // loops.
        if (depth > kDeepestFolder) return;
        std::vector<std::string> folders, names;
        // A folder that fails to list adds no files and no subfolders, instead of stopping the
        // walk.
        h.List(folder, folders, names);
        for (const std::string& name : names) files.insert(JoinFolder(folder, name));
        for (const std::string& sub : folders) Walk(h, JoinFolder(folder, sub), files, depth + 1);
    }

    void PollCamera(CameraHandle& h) {
        const std::string id = h.device.Id();
        std::vector<std::pair<GUID, std::string>> events;
        {
            std::lock_guard<std::recursive_mutex> hold(h.lock);
            // Folder cameras are compared against their last snapshot; all other cameras are asked
            // for their own events.
            if (IsFolderPort(h.device.port)) {
                // A folder sends no events: compare what it holds now with the last look.
                h.Forget();
                std::set<std::string> files;
                Walk(h, "/", files, 0);
                // The first look only takes the snapshot, so files already there are not reported
                // as created.
                if (h.snapshot) {
                    for (const std::string& f : files)
                        if (!h.snapshot->count(f)) events.emplace_back(WIA_EVENT_ITEM_CREATED, f);
                    for (const std::string& f : *h.snapshot)
                        if (!files.count(f)) events.emplace_back(WIA_EVENT_ITEM_DELETED, f);
                }
                h.snapshot = std::move(files);
            } else {
                // Takes at most 16 events per poll with no wait (timeout 0), so a busy camera
                // cannot hold up the poll; the rest wait for the next poll.
                for (int i = 0; i < 16; ++i) {
                    CameraEventType type = GP_EVENT_TIMEOUT;
                    void* data = nullptr;
                    // A failing event call ends the loop, and nothing is reported for it.
                    if (Gp().gp_camera_wait_for_event(h.camera, 0, &type, &data, h.context) < GP_OK) break;
                    std::string item;
                    const bool withPath =
                        type == GP_EVENT_FILE_ADDED || type == GP_EVENT_FOLDER_ADDED || type == GP_EVENT_FILE_CHANGED;
                    if (withPath && data) {
                        const CameraFilePath* path = static_cast<const CameraFilePath*>(data);
                        item = JoinFolder(path->folder, path->name);
                    }
                    std::free(data);
                    if (type == GP_EVENT_TIMEOUT) break;
                    if (type == GP_EVENT_FILE_ADDED) events.emplace_back(WIA_EVENT_ITEM_CREATED, item);
                    // Other event types use up one of the 16 turns but report nothing.
                    if (type == GP_EVENT_FOLDER_ADDED || type == GP_EVENT_FILE_CHANGED)
                        events.emplace_back(WIA_EVENT_TREE_UPDATED, item);
                }
            }
        }
        for (const auto& [event, item] : events) Fire(event, id, item);
    }

    // Recursive because Detect, LoadLists and Remember are called while EnumDeviceInfo,
    // CreateDevice or PollEvents already hold it.
    mutable std::recursive_mutex lock_;
    GPContext* context_ = nullptr;
    CameraAbilitiesList* abilities_ = nullptr;
    GPPortInfoList* ports_ = nullptr;
    std::string error_;
    // Weak pointers, so the manager never keeps a camera open by itself.
    std::vector<std::weak_ptr<CameraHandle>> open_;
    std::set<std::string> known_;
    // False until the first Remember; until then PollEvents reports no connect or disconnect.
    bool knownValid_ = false;
    std::string fingerprint_;
    // Held as shared pointers, so the copy Fire takes keeps each entry alive while its callback
    // runs, even if it is unregistered meanwhile.
    std::vector<std::shared_ptr<Registration>> registrations_;
};

// If the manager is already gone, there is nothing left to unregister.
RegistrationHandle::~RegistrationHandle() {
    if (auto manager = manager_.lock()) manager->Unregister(entry_);
}

bool DevicePresent(const DeviceEntry& device, GphotoDevMgr& manager) {
    if (IsFolderPort(device.port)) {
        std::error_code ec;
        // The text after the 5-character "disk:" prefix is the folder path.
        return fs::is_directory(device.port.substr(5), ec);
    }
    // Any other camera needs a full detection, done under the manager's lock.
    const std::vector<DeviceEntry> found = manager.Detect();
    return std::any_of(found.begin(), found.end(), [&](const DeviceEntry& d) { return d.Id() == device.Id(); });
}

HRESULT GphotoItem::Failed(const std::string& what, int rc, std::string& why) {
    // Presence is checked first, so a call that failed because the camera was unplugged answers
    // WIA_ERROR_OFFLINE instead of E_FAIL.
    if (!DevicePresent(camera_->device, *manager_)) {
        why = "the camera was disconnected (" + ResultText(rc) + ")";
        return WIA_ERROR_OFFLINE;
    }
    why = FailureText(what, rc);
    return E_FAIL;
}

// What the picture dialog has read of the camera: the names in each folder it listed, to tell
// later which of them changed.
struct DialogReads {
    // A mutex of its own, because ListFolder and ChangedFolders can be called on different threads
    // while the dialog is open.
    std::mutex lock;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> listed;
};

HRESULT GphotoItem::DeviceDlg(void* parentWindow, int32_t flags, int32_t, std::vector<WiaItemPtr>& items) {
    items.clear();
    if (!WiaUi().ChooseItems) {
        error_ = "no item dialog is available";
        return E_NOTIMPL;
    }
    WiaUserInterface::ItemChoice choice;
    choice.DeviceName = camera_->device.model;
    // The lambdas keep this item, and with it the open camera, alive for as long as the dialog
    // holds them.
    const std::shared_ptr<GphotoItem> self = shared_from_this();
    const auto reads = std::make_shared<DialogReads>();
    choice.ListFolder = [self, reads](const std::string& folder) {
        WiaFolderContents contents;
        std::vector<std::shared_ptr<GphotoItem>> folders, files;
        // The error text is prefixed with the model, for example "<model>: could not read the
        // folder /DCIM (...)".
        if (FAILED(self->ReadFolder(folder, folders, files, contents.Error))) {
            contents.Error = self->camera_->device.model + ": " + contents.Error;
            return contents;
        }
        std::vector<std::string> fileNames;
        for (const auto& f : folders) contents.Folders.push_back(f->Name());
        for (const auto& f : files) {
            fileNames.push_back(f->Name());
            // Only image files are offered as pictures, but every file name is recorded below so
            // that ChangedFolders can compare them.
            if (f->IsPicture()) contents.Pictures.push_back({f->FolderOf(), f->Name(), f->Size(), f});
        }
        // Taken after ReadFolder has let the camera lock go, so this lock is never waited for
        // while the camera lock is held.
        std::lock_guard<std::mutex> hold(reads->lock);
        reads->listed[folder] = {contents.Folders, fileNames};
        return contents;
    };
    choice.Thumbnail = [](const WiaPictureEntry& picture) -> std::vector<uint8_t> {
        // The pictures offered come from ListFolder and hold GphotoItems, so the cast succeeds for
        // them; any other item gets an empty thumbnail.
        auto* item = dynamic_cast<GphotoItem*>(picture.Item.get());
        return item ? item->Thumbnail().blob : std::vector<uint8_t>{};
    };
    choice.ChangedFolders = [self, reads]() {
        // The names are copied and the reads lock let go before the camera lock is taken, so this
        // thread and ListFolder never hold the two locks in opposite orders.
        std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> listed;
        {
            std::lock_guard<std::mutex> hold(reads->lock);
            listed = reads->listed;
        }
        std::set<std::string> changed;
        CameraHandle& h = *self->camera_;
        std::lock_guard<std::recursive_mutex> hold(h.lock);
        if (IsFolderPort(h.device.port)) {
            // A folder sends no events: the folders shown are listed again and compared.
            h.Forget();
            for (const auto& [folder, names] : listed) {
                std::vector<std::string> folders, files;
                const int rc = h.List(folder, folders, files);
                // A folder that no longer lists counts as changed. The name lists are compared in
                // order, so a reordered listing also counts as changed.
                if (rc < GP_OK || folders != names.first || files != names.second) changed.insert(folder);
            }
        } else {
            // Other cameras say what they added; nothing else is asked of the machine.
            for (int i = 0; i < 16; ++i) {
                CameraEventType type = GP_EVENT_TIMEOUT;
                void* data = nullptr;
                // Events are taken with no wait, as in PollCamera, and only folders the dialog has
                // already listed are reported.
                if (Gp().gp_camera_wait_for_event(h.camera, 0, &type, &data, h.context) < GP_OK) break;
                const bool withPath =
                    type == GP_EVENT_FILE_ADDED || type == GP_EVENT_FOLDER_ADDED || type == GP_EVENT_FILE_CHANGED;
                if (withPath && data) {
                    const std::string folder = static_cast<const CameraFilePath*>(data)->folder;
                    if (listed.count(folder)) changed.insert(folder);
                }
                std::free(data);
                if (type == GP_EVENT_TIMEOUT) break;
            }
        }
        // Answered sorted and without duplicates, because they are gathered in a set.
        return std::vector<std::string>(changed.begin(), changed.end());
    };
    const std::vector<WiaPictureEntry> chosen =
        WiaUi().ChooseItems(parentWindow, choice, (flags & WIA_DEVICE_DIALOG_SINGLE_IMAGE) != 0);
    // Entries without an item are skipped; an empty choice, such as a cancelled dialog, answers
    // S_FALSE.
    for (const WiaPictureEntry& picture : chosen)
        if (picture.Item) items.push_back(picture.Item);
    return items.empty() ? S_FALSE : S_OK;
}

HRESULT GphotoItem::idtGetBandedData(const WIA_DATA_TRANSFER_INFO& info, IWiaDataCallback& callback) {
    // The caller must fill in ulSize as the size of the structure; any other value is refused.
    if (info.ulSize != sizeof(WIA_DATA_TRANSFER_INFO)) return E_INVALIDARG;
    if (kind_ != File) {
        error_ = "a folder has no picture data";
        return E_INVALIDARG;
    }
    // Cameras that can read parts of a file send it in bands as it comes; the others (and
    // Directory Browse) hand the whole file over at once, which is then sent on in bands. The
    // camera's lock is held for each read, never while the callback runs.
    std::vector<uint8_t> data;
    bool whole = true;
    // A size that is unknown (-1) or 0 skips the partial read and goes straight to reading the
    // whole file.
    if (size_ > 0) {
        if (size_ > INT32_MAX) {
            error_ = name_ + " is too large to transfer (" + std::to_string(size_) + " bytes)";
            return E_FAIL;
        }
        data.resize(static_cast<size_t>(size_));
        // The first band is read from offset 0: a 150000-byte file asks for 65536 bytes, and a
        // 1000-byte file asks for all 1000.
        uint64_t got = data.size() < static_cast<size_t>(kBandSize) ? data.size() : kBandSize;
        // The lock lives only to the end of this block, so it is let go before any callback runs.
        std::unique_lock<std::recursive_mutex> hold(camera_->lock);
        const int rc = Gp().gp_camera_file_read(camera_->camera, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_NORMAL, 0,
                                                reinterpret_cast<char*>(data.data()), &got, camera_->context);
        // These two results mean the camera cannot read parts of a file, so the whole-file path
        // below is used instead.
        if (rc == GP_ERROR_NOT_SUPPORTED || rc == GP_ERROR_BAD_PARAMETERS) {
            data.clear();
        } else if (rc < GP_OK) {
            return Failed("could not read " + name_ + " from the camera", rc, error_);
        } else {
            // got is how many bytes actually came, which can be fewer than were asked for.
            whole = false;
            data.resize(static_cast<size_t>(got));
        }
    }
    if (whole) {
        std::unique_lock<std::recursive_mutex> hold(camera_->lock);
        CameraFile* file = nullptr;
        if (Gp().gp_file_new(&file) < GP_OK) return E_FAIL;
        const int rc = Gp().gp_camera_file_get(camera_->camera, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_NORMAL,
                                               file, camera_->context);
        const char* bytes = nullptr;
        unsigned long size = 0;
        if (rc < GP_OK || Gp().gp_file_get_data_and_size(file, &bytes, &size) < GP_OK) {
            Gp().gp_file_unref(file);
            // If get_data_and_size failed while the read itself succeeded, GP_ERROR stands in as
            // the result.
            return Failed("could not read " + name_ + " from the camera", rc < GP_OK ? rc : GP_ERROR, error_);
        }
        if (size > static_cast<unsigned long>(INT32_MAX)) {
            Gp().gp_file_unref(file);
            error_ = name_ + " is too large to transfer";
            return E_FAIL;
        }
        data.assign(bytes, bytes + size);
        Gp().gp_file_unref(file);
    }
    // Partial reads report the size from the file's info; a whole read reports the bytes it
    // actually received.
    const int64_t total = whole ? static_cast<int64_t>(data.size()) : size_;

    WIA_DATA_CALLBACK_HEADER header;
    header.guidFormatID = FormatOfMime(mime_);
    // Fits in 32 bits because sizes above INT32_MAX were refused on both paths.
    header.lBufferSize = static_cast<int32_t>(total);
    header.lPageCount = 1;
    // Any answer other than S_OK from the callback stops the transfer with S_FALSE, and the
    // remaining data is not sent.
    if (callback.BandedDataCallback(IT_MSG_DATA_HEADER, 0, 0, 0, sizeof header,
                                    reinterpret_cast<const uint8_t*>(&header)) != S_OK)
        return S_FALSE;
    int64_t offset = 0;
    // Each pass sends what data holds as bands, then reads the next band if the data came in
    // parts. For 150000 bytes the reads are 65536, 65536 and 18928, and offset reaches 150000.
    while (true) {
        // data holds the bytes from offset on (whole file: all of them; partial reads: one band).
        const int64_t available = whole ? total - offset : static_cast<int64_t>(data.size());
        for (int64_t sent = 0; sent < available;) {
            const int32_t length = static_cast<int32_t>(std::min<int64_t>(kBandSize, available - sent));
            const uint8_t* band = data.data() + (whole ? offset : 0) + sent;
            // The percentage counts through the end of this band: the first 65536-byte band of
            // 150000 gives 6553600 / 150000 = 43.
            const int32_t percent = total > 0 ? static_cast<int32_t>((offset + sent + length) * 100 / total) : 100;
            const int32_t at = static_cast<int32_t>(offset + sent);
            if (callback.BandedDataCallback(IT_MSG_DATA, 0, percent, at, length, band) != S_OK) return S_FALSE;
            sent += length;
        }
        offset += available;
        // A whole file is sent in one pass; a file read in parts stops once offset reaches the
        // reported size.
        if (whole || offset >= total) break;
        // Never asks for more than is left: at offset 131072 of 150000 it asks for 18928 bytes.
        uint64_t got = static_cast<uint64_t>(std::min<int64_t>(kBandSize, total - offset));
        data.resize(static_cast<size_t>(got));
        // The lock is taken for this read only and let go at the end of the pass, before the next
        // bands are sent.
        std::unique_lock<std::recursive_mutex> hold(camera_->lock);
        const int rc = Gp().gp_camera_file_read(camera_->camera, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_NORMAL,
                                                static_cast<uint64_t>(offset), reinterpret_cast<char*>(data.data()),
                                                &got, camera_->context);
        if (rc < GP_OK) return Failed("could not read " + name_ + " from the camera", rc, error_);
        // A read that succeeds with no bytes would never move offset forward, so it ends the
        // transfer with an error.
        if (got == 0) {
            error_ = name_ + " ended early (" + std::to_string(offset) + " of " + std::to_string(total) + " bytes)";
            return E_FAIL;
        }
        data.resize(static_cast<size_t>(got));
    }
    // The termination message carries the total number of bytes sent as its offset.
    if (callback.BandedDataCallback(IT_MSG_TERMINATION, 0, 100, static_cast<int32_t>(offset), 0, nullptr) != S_OK)
        return S_FALSE;
    return S_OK;
}

}  // namespace

std::shared_ptr<IWiaDevMgr> CreateGphotoDevMgr() {
    // Loading happens on the first call only and answers null when libgphoto2 is missing;
    // GphotoMissingText then says why.
    if (!Gp().Load()) return nullptr;
    // Made through make_shared because CreateDevice and RegisterEventCallbackInterface need
    // shared_from_this and weak_from_this.
    return std::make_shared<GphotoDevMgr>();
}

std::string GphotoMissingText() {
    const std::string why = Gp().Failure();
    // Empty when the library reported no failure, so callers can test for an empty text.
    return why.empty() ? why : "cameras and phones cannot be used here: " + why;
}

}  // namespace quirelle
