// The WIA-shaped device manager over libgphoto2: devices are the cameras gp_camera_autodetect
// finds and the "Directory Browse" cameras of QUIRELLE_CAMERA_DIRS; a device's items are its
// folders and files; a file's data is sent in bands through the data callback.
#include <gphoto2/gphoto2-version.h>
#include <gphoto2/gphoto2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "acquire/iewia.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quirelle {

namespace {

// libgphoto2's port drivers keep (and never free) a little memory each time they look for
// cameras, and so do some camera drivers when libgphoto2 loads them; the leak checker is told to
// overlook the allocations of those calls only.
struct LibraryLeaksOverlooked {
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

constexpr const char* kDirectoryModel = "Directory Browse";
constexpr int32_t kBandSize = 64 * 1024;

// Properties held in a map: device information, and the writable properties of items.
class PropertyMap : public IWiaPropertyStorage {
public:
    HRESULT ReadMultiple(const std::vector<PROPID>& ids, std::vector<PROPVARIANT>& values) override {
        values.clear();
        for (PROPID id : ids) {
            auto it = values_.find(id);
            values.push_back(it == values_.end() ? PROPVARIANT{} : it->second);
        }
        return S_OK;
    }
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

GUID FormatOfMime(const std::string& mime) {
    if (mime == GP_MIME_JPEG) return WiaImgFmt_JPEG;
    if (mime == GP_MIME_PNG) return WiaImgFmt_PNG;
    if (mime == GP_MIME_TIFF) return WiaImgFmt_TIFF;
    if (mime == GP_MIME_BMP) return WiaImgFmt_BMP;
    if (mime == "image/gif") return WiaImgFmt_GIF;
    return WiaImgFmt_UNDEFINED;
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

struct DeviceEntry {
    std::string model, port;
    std::string Id() const { return model + "@" + port; }
};

// An opened camera, shared by its items.
struct CameraHandle {
    Camera* camera = nullptr;
    GPContext* context = nullptr;
    DeviceEntry device;
    std::string contextError;  // the last error text libgphoto2 reported through the context
    ~CameraHandle() {
        if (camera) {
            gp_camera_exit(camera, context);
            gp_camera_unref(camera);
        }
        if (context) gp_context_unref(context);
    }
};

void ContextError(GPContext*, const char* text, void* data) {
    if (text && data) static_cast<CameraHandle*>(data)->contextError = text;
}

class GphotoDevMgr;

// Whether a device is still there: a Directory Browse camera while its folder exists, any other
// while autodetection lists its port.
bool DevicePresent(const DeviceEntry& device, GphotoDevMgr& manager);

class GphotoItem : public IWiaItem, public IWiaPropertyStorage, public IWiaDataTransfer,
                   public std::enable_shared_from_this<GphotoItem> {
public:
    enum Kind { Root, Folder, File };
    GphotoItem(std::shared_ptr<CameraHandle> camera, std::shared_ptr<GphotoDevMgr> manager, Kind kind,
               std::string folder, std::string name)
        : camera_(std::move(camera)),
          manager_(std::move(manager)),
          kind_(kind),
          folder_(std::move(folder)),
          name_(std::move(name)) {}

    void SetFileInfo(const std::string& mime, int64_t size) {
        mime_ = mime;
        size_ = size;
    }

    HRESULT GetItemType(int32_t& type) override {
        switch (kind_) {
            case Root: type = WiaItemTypeRoot | WiaItemTypeFolder | WiaItemTypeDevice; break;
            case Folder: type = WiaItemTypeFolder; break;
            case File:
                type = WiaItemTypeFile | WiaItemTypeTransfer;
                if (mime_.rfind("image/", 0) == 0) type |= WiaItemTypeImage;
                break;
        }
        return S_OK;
    }

    HRESULT EnumChildItems(std::vector<WiaItemPtr>& children) override {
        children.clear();
        if (kind_ == File) return S_FALSE;
        const std::string path = FolderPath();
        CameraList* list = nullptr;
        gp_list_new(&list);
        int rc = gp_camera_folder_list_folders(camera_->camera, path.c_str(), list, camera_->context);
        if (rc < GP_OK) {
            gp_list_free(list);
            return Failed("could not list the folder " + path, rc);
        }
        for (int i = 0; i < gp_list_count(list); ++i) {
            const char* name = nullptr;
            gp_list_get_name(list, i, &name);
            if (name) children.push_back(std::make_shared<GphotoItem>(camera_, manager_, Folder, path, name));
        }
        gp_list_reset(list);
        rc = gp_camera_folder_list_files(camera_->camera, path.c_str(), list, camera_->context);
        if (rc < GP_OK) {
            gp_list_free(list);
            return Failed("could not list the pictures of " + path, rc);
        }
        for (int i = 0; i < gp_list_count(list); ++i) {
            const char* name = nullptr;
            gp_list_get_name(list, i, &name);
            if (!name) continue;
            auto item = std::make_shared<GphotoItem>(camera_, manager_, File, path, name);
            CameraFileInfo info{};
            if (gp_camera_file_get_info(camera_->camera, path.c_str(), name, &info, camera_->context) >= GP_OK) {
                item->SetFileInfo((info.file.fields & GP_FILE_INFO_TYPE) ? info.file.type : "",
                                  (info.file.fields & GP_FILE_INFO_SIZE) ? static_cast<int64_t>(info.file.size) : -1);
            }
            children.push_back(item);
        }
        gp_list_free(list);
        return S_OK;
    }

    HRESULT DeviceDlg(void* parentWindow, int32_t flags, int32_t, std::vector<WiaItemPtr>& items) override;

    HRESULT DeviceCommand(int32_t, const GUID& command, WiaItemPtr& item) override {
        item.reset();
        if (command == WIA_CMD_SYNCHRONIZE) {
            // Closing the session drops libgphoto2's cached listings; the next call opens it again.
            gp_camera_exit(camera_->camera, camera_->context);
            return S_OK;
        }
        if (command == WIA_CMD_TAKE_PICTURE) {
            CameraFilePath path{};
            const int rc = gp_camera_capture(camera_->camera, GP_CAPTURE_IMAGE, &path, camera_->context);
            if (rc == GP_ERROR_NOT_SUPPORTED) {
                error_ = "the camera cannot take pictures when told to";
                return E_NOTIMPL;
            }
            if (rc < GP_OK) return Failed("the camera could not take a picture", rc);
            auto taken = std::make_shared<GphotoItem>(camera_, manager_, File, path.folder, path.name);
            CameraFileInfo info{};
            if (gp_camera_file_get_info(camera_->camera, path.folder, path.name, &info, camera_->context) >= GP_OK)
                taken->SetFileInfo(info.file.type, static_cast<int64_t>(info.file.size));
            item = taken;
            return S_OK;
        }
        error_ = "the camera does not know that command";
        return E_NOTIMPL;
    }

    HRESULT DeleteItem(int32_t) override {
        if (kind_ != File) {
            error_ = "only pictures can be deleted";
            return E_INVALIDARG;
        }
        const int rc = gp_camera_file_delete(camera_->camera, folder_.c_str(), name_.c_str(), camera_->context);
        return rc < GP_OK ? Failed("could not delete " + name_ + " from the camera", rc) : S_OK;
    }

    IWiaPropertyStorage* PropertyStorage() override { return this; }
    IWiaDataTransfer* DataTransfer() override { return kind_ == File ? this : nullptr; }
    WiaItemPtr GetRootItem() override {
        return std::make_shared<GphotoItem>(camera_, manager_, Root, "/", std::string());
    }
    std::string ErrorText() const override { return error_; }

    HRESULT ReadMultiple(const std::vector<PROPID>& ids, std::vector<PROPVARIANT>& values) override {
        values.clear();
        for (PROPID id : ids) {
            PROPVARIANT v;
            switch (id) {
                case WIA_IPA_ITEM_NAME: v = Text(kind_ == Root ? camera_->device.model : name_); break;
                case WIA_IPA_FULL_ITEM_NAME: v = Text(FolderPath()); break;
                case WIA_IPA_ITEM_SIZE:
                    if (size_ >= 0 && size_ <= INT32_MAX) v = PropInt(static_cast<int32_t>(size_));
                    break;
                case WIA_IPA_FILENAME_EXTENSION: {
                    const size_t dot = name_.rfind('.');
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
                    auto it = written_.find(id);
                    if (it != written_.end()) v = it->second;
                }
            }
            values.push_back(std::move(v));
        }
        return S_OK;
    }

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

    std::string FolderPath() const {
        return kind_ == File ? folder_ : kind_ == Root ? "/" : JoinFolder(folder_, name_);
    }
    const std::string& Name() const { return name_; }
    const std::string& FolderOf() const { return folder_; }
    int64_t Size() const { return size_; }
    Kind ItemKind() const { return kind_; }
    std::shared_ptr<CameraHandle> Handle() const { return camera_; }

    PROPVARIANT Thumbnail() {
        PROPVARIANT v;
        v.vt = PROPVARIANT::VT_BLOB;
        CameraFile* file = nullptr;
        if (gp_file_new(&file) < GP_OK) return v;
        if (gp_camera_file_get(camera_->camera, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_PREVIEW, file,
                               camera_->context) >= GP_OK) {
            const char* data = nullptr;
            unsigned long size = 0;
            if (gp_file_get_data_and_size(file, &data, &size) >= GP_OK && data) v.blob.assign(data, data + size);
        }
        gp_file_unref(file);
        return v;
    }

private:
    HRESULT Failed(const std::string& what, int rc);

    std::shared_ptr<CameraHandle> camera_;
    std::shared_ptr<GphotoDevMgr> manager_;
    Kind kind_;
    std::string folder_, name_;
    std::string mime_;
    int64_t size_ = -1;
    std::map<PROPID, PROPVARIANT> written_;
    std::string error_;
};

struct Registration {
    GUID event;
    std::string deviceId;
    std::shared_ptr<IWiaEventCallback> callback;
};

class RegistrationHandle : public WiaEventRegistration {
public:
    RegistrationHandle(std::weak_ptr<std::vector<std::shared_ptr<Registration>>> list,
                       std::shared_ptr<Registration> entry)
        : list_(std::move(list)), entry_(std::move(entry)) {}
    ~RegistrationHandle() override {
        if (auto list = list_.lock()) std::erase(*list, entry_);
    }

private:
    std::weak_ptr<std::vector<std::shared_ptr<Registration>>> list_;
    std::shared_ptr<Registration> entry_;
};

class GphotoDevMgr : public IWiaDevMgr, public std::enable_shared_from_this<GphotoDevMgr> {
public:
    GphotoDevMgr() { context_ = gp_context_new(); }
    ~GphotoDevMgr() override {
        if (abilities_) gp_abilities_list_free(abilities_);
        if (ports_) gp_port_info_list_free(ports_);
        if (context_) gp_context_unref(context_);
    }

    HRESULT EnumDeviceInfo(int32_t, std::vector<std::shared_ptr<IWiaPropertyStorage>>& devices) override {
        devices.clear();
        const std::vector<DeviceEntry> found = Detect();
        std::map<std::string, int> modelCount;
        for (const DeviceEntry& d : found) ++modelCount[d.model];
        const char** version = gp_library_version(GP_VERSION_SHORT);
        for (const DeviceEntry& d : found) {
            auto props = std::make_shared<PropertyMap>();
            // Two devices of one model are told apart by their ports.
            const std::string name = modelCount[d.model] > 1 ? d.model + " (" + d.port + ")" : d.model;
            const size_t space = d.model.find(' ');
            props->values_[WIA_DIP_DEV_ID] = Text(d.Id());
            props->values_[WIA_DIP_DEV_NAME] = Text(name);
            props->values_[WIA_DIP_DEV_DESC] = Text(d.model);
            props->values_[WIA_DIP_DEV_TYPE] = PropInt(StiDeviceTypeDigitalCamera << 16);
            props->values_[WIA_DIP_DRIVER_VERSION] = Text(version && version[0] ? version[0] : "");
            props->values_[WIA_DIP_PORT_NAME] = Text(d.port);
            props->values_[WIA_DIP_SERVER_NAME] = Text("local");
            props->values_[WIA_DIP_VEND_DESC] = Text(space == std::string::npos ? "" : d.model.substr(0, space));
            devices.push_back(props);
        }
        known_ = IdsOf(found);
        knownValid_ = true;
        return S_OK;
    }

    HRESULT CreateDevice(const std::string& deviceId, WiaItemPtr& root) override {
        root.reset();
        const std::vector<DeviceEntry> found = Detect();
        auto it = std::find_if(found.begin(), found.end(), [&](const DeviceEntry& d) { return d.Id() == deviceId; });
        if (it == found.end()) {
            error_ = "the device is not connected";
            return WIA_S_NO_DEVICE_AVAILABLE;
        }
        if (!LoadLists()) return E_FAIL;
        auto handle = std::make_shared<CameraHandle>();
        handle->device = *it;
        handle->context = gp_context_new();
        gp_context_set_error_func(handle->context, ContextError, handle.get());
        CameraAbilities abilities{};
        GPPortInfo portInfo{};
        int rc = gp_camera_new(&handle->camera);
        const int model = rc < GP_OK ? rc : gp_abilities_list_lookup_model(abilities_, it->model.c_str());
        rc = model < GP_OK ? model : gp_abilities_list_get_abilities(abilities_, model, &abilities);
        if (rc >= GP_OK) rc = gp_camera_set_abilities(handle->camera, abilities);
        const int port = rc < GP_OK ? rc : gp_port_info_list_lookup_path(ports_, it->port.c_str());
        rc = port < GP_OK ? port : gp_port_info_list_get_info(ports_, port, &portInfo);
        if (rc >= GP_OK) rc = gp_camera_set_port_info(handle->camera, portInfo);
        if (rc >= GP_OK) rc = gp_camera_init(handle->camera, handle->context);
        if (rc < GP_OK) {
            error_ = "could not open " + it->model + " on " + it->port + " (" + gp_result_as_string(rc) + ")";
            // The desktop's file manager often holds a camera it has shown as a volume.
            if (rc == GP_ERROR_IO_USB_CLAIM) error_ += "; another program, such as the file manager, is using it";
            return E_FAIL;
        }
        open_.push_back(handle);
        if (it->port.rfind("disk:", 0) == 0) {
            // The first look at a folder camera, for telling later what was added or removed.
            std::set<std::string> files;
            Walk(*handle, "/", files, 0);
            snapshots_[it->Id()] = std::move(files);
        }
        root = std::make_shared<GphotoItem>(handle, shared_from_this(), GphotoItem::Root, "/", std::string());
        return S_OK;
    }

    HRESULT SelectDeviceDlgID(void* parentWindow, int32_t, int32_t, std::string& deviceId) override {
        deviceId.clear();
        const std::vector<DeviceEntry> found = Detect();
        if (found.empty()) {
            error_ = "no camera is connected";
            return WIA_S_NO_DEVICE_AVAILABLE;
        }
        if (!WiaUi().ChooseDevice) {
            error_ = "no device dialog is available";
            return E_NOTIMPL;
        }
        std::vector<std::string> names;
        for (const DeviceEntry& d : found) names.push_back(d.model + " (" + d.port + ")");
        const int chosen = WiaUi().ChooseDevice(parentWindow, names);
        if (chosen < 0 || chosen >= static_cast<int>(found.size())) return S_FALSE;
        deviceId = found[static_cast<size_t>(chosen)].Id();
        return S_OK;
    }

    HRESULT RegisterEventCallbackInterface(int32_t, const std::string& deviceId, const GUID& eventGuid,
                                           std::shared_ptr<IWiaEventCallback> callback,
                                           std::unique_ptr<WiaEventRegistration>& registration) override {
        if (!callback) return E_INVALIDARG;
        auto entry = std::make_shared<Registration>(Registration{eventGuid, deviceId, callback});
        registrations_->push_back(entry);
        registration = std::make_unique<RegistrationHandle>(registrations_, entry);
        return S_OK;
    }

    void PollEvents() override {
        const std::vector<DeviceEntry> found = Detect();
        const std::set<std::string> now = IdsOf(found);
        if (knownValid_) {
            for (const std::string& id : now)
                if (!known_.count(id)) Fire(WIA_EVENT_DEVICE_CONNECTED, id, "");
            for (const std::string& id : known_)
                if (!now.count(id)) Fire(WIA_EVENT_DEVICE_DISCONNECTED, id, "");
        }
        known_ = now;
        knownValid_ = true;
        // Connected cameras: their own events, and for cameras on a folder a fresh look at it.
        std::erase_if(open_, [](const std::weak_ptr<CameraHandle>& w) { return w.expired(); });
        for (const std::weak_ptr<CameraHandle>& weak : open_) {
            std::shared_ptr<CameraHandle> handle = weak.lock();
            if (!handle || !now.count(handle->device.Id())) continue;
            PollCamera(*handle);
        }
    }

    std::string ErrorText() const override { return error_; }

    std::vector<DeviceEntry> Detect() {
        std::vector<DeviceEntry> found;
        CameraList* list = nullptr;
        if (gp_list_new(&list) >= GP_OK) {
            // The camera drivers are loaded once; the ports are listed afresh, as USB devices come
            // and go. (gp_camera_autodetect would load every driver again on each look.)
            int detected = GP_ERROR;
            if (LoadLists(true)) {
                LibraryLeaksOverlooked overlooked;
                detected = gp_abilities_list_detect(abilities_, ports_, list, context_);
            }
            if (detected >= GP_OK) {
                for (int i = 0; i < gp_list_count(list); ++i) {
                    const char *model = nullptr, *port = nullptr;
                    gp_list_get_name(list, i, &model);
                    gp_list_get_value(list, i, &port);
                    // The generic "usb:" entry stands for a device already listed by its bus path.
                    if (model && port && std::strcmp(port, "usb:") != 0) found.push_back({model, port});
                }
            }
            gp_list_free(list);
        }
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
                const std::string port = "disk:" + fs::absolute(dir, ec).lexically_normal().string();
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

    // Loads the camera drivers' list once, and the port list once or (freshPorts) again.
    bool LoadLists(bool freshPorts = false) {
        LibraryLeaksOverlooked overlooked;
        if (!abilities_ &&
            (gp_abilities_list_new(&abilities_) < GP_OK || gp_abilities_list_load(abilities_, context_) < GP_OK)) {
            if (abilities_) gp_abilities_list_free(abilities_);
            abilities_ = nullptr;
            error_ = "libgphoto2 could not load its camera drivers";
            return false;
        }
        if (ports_ && !freshPorts) return true;
        GPPortInfoList* ports = nullptr;
        if (gp_port_info_list_new(&ports) < GP_OK || gp_port_info_list_load(ports) < GP_OK) {
            if (ports) gp_port_info_list_free(ports);
            error_ = "libgphoto2 could not load its port drivers";
            return false;
        }
        if (ports_) gp_port_info_list_free(ports_);
        ports_ = ports;
        return true;
    }

    void Fire(const GUID& event, const std::string& deviceId, const std::string& item) {
        // Copy first: a callback may register or unregister.
        const std::vector<std::shared_ptr<Registration>> entries = *registrations_;
        for (const auto& entry : entries) {
            if (!(entry->event == event) || (!entry->deviceId.empty() && entry->deviceId != deviceId)) continue;
            if (entry->callback)
                entry->callback->ImageEventCallback(event, "", deviceId, "", StiDeviceTypeDigitalCamera << 16, item);
        }
    }

    // Every file of a camera, for comparing one look with the next.
    static void Walk(CameraHandle& h, const std::string& folder, std::set<std::string>& files, int depth) {
        if (depth > 32) return;
        CameraList* list = nullptr;
        if (gp_list_new(&list) < GP_OK) return;
        if (gp_camera_folder_list_files(h.camera, folder.c_str(), list, h.context) >= GP_OK) {
            for (int i = 0; i < gp_list_count(list); ++i) {
                const char* name = nullptr;
                gp_list_get_name(list, i, &name);
                if (name) files.insert(JoinFolder(folder, name));
            }
        }
        gp_list_reset(list);
        if (gp_camera_folder_list_folders(h.camera, folder.c_str(), list, h.context) >= GP_OK) {
            std::vector<std::string> sub;
            for (int i = 0; i < gp_list_count(list); ++i) {
                const char* name = nullptr;
                gp_list_get_name(list, i, &name);
                if (name) sub.push_back(JoinFolder(folder, name));
            }
            gp_list_free(list);
            for (const std::string& s : sub) Walk(h, s, files, depth + 1);
            return;
        }
        gp_list_free(list);
    }

    void PollCamera(CameraHandle& h) {
        const std::string id = h.device.Id();
        if (h.device.port.rfind("disk:", 0) == 0) {
            // A folder sends no events: compare what it holds now with the last look.
            gp_camera_exit(h.camera, h.context);
            std::set<std::string> files;
            Walk(h, "/", files, 0);
            auto [it, first] = snapshots_.try_emplace(id, files);
            if (first) return;
            for (const std::string& f : files)
                if (!it->second.count(f)) Fire(WIA_EVENT_ITEM_CREATED, id, f);
            for (const std::string& f : it->second)
                if (!files.count(f)) Fire(WIA_EVENT_ITEM_DELETED, id, f);
            it->second = std::move(files);
            return;
        }
        for (int i = 0; i < 16; ++i) {
            CameraEventType type = GP_EVENT_TIMEOUT;
            void* data = nullptr;
            if (gp_camera_wait_for_event(h.camera, 0, &type, &data, h.context) < GP_OK) break;
            std::string item;
            const bool withPath =
                type == GP_EVENT_FILE_ADDED || type == GP_EVENT_FOLDER_ADDED || type == GP_EVENT_FILE_CHANGED;
            if (withPath && data) {
                const CameraFilePath* path = static_cast<const CameraFilePath*>(data);
                item = JoinFolder(path->folder, path->name);
            }
            std::free(data);
            if (type == GP_EVENT_TIMEOUT) break;
            if (type == GP_EVENT_FILE_ADDED) Fire(WIA_EVENT_ITEM_CREATED, id, item);
            if (type == GP_EVENT_FOLDER_ADDED || type == GP_EVENT_FILE_CHANGED) Fire(WIA_EVENT_TREE_UPDATED, id, item);
        }
    }

    GPContext* context_ = nullptr;
    CameraAbilitiesList* abilities_ = nullptr;
    GPPortInfoList* ports_ = nullptr;
    std::string error_;
    std::vector<std::weak_ptr<CameraHandle>> open_;
    std::set<std::string> known_;
    bool knownValid_ = false;
    std::map<std::string, std::set<std::string>> snapshots_;
    std::shared_ptr<std::vector<std::shared_ptr<Registration>>> registrations_ =
        std::make_shared<std::vector<std::shared_ptr<Registration>>>();
    friend bool DevicePresent(const DeviceEntry&, GphotoDevMgr&);
};

bool DevicePresent(const DeviceEntry& device, GphotoDevMgr& manager) {
    if (device.port.rfind("disk:", 0) == 0) {
        std::error_code ec;
        return fs::is_directory(device.port.substr(5), ec);
    }
    const std::vector<DeviceEntry> found = manager.Detect();
    return std::any_of(found.begin(), found.end(), [&](const DeviceEntry& d) { return d.Id() == device.Id(); });
}

HRESULT GphotoItem::Failed(const std::string& what, int rc) {
    if (!DevicePresent(camera_->device, *manager_)) {
        error_ = "the camera was disconnected (" + std::string(gp_result_as_string(rc)) + ")";
        return WIA_ERROR_OFFLINE;
    }
    error_ = what + " (" + gp_result_as_string(rc) + ")";
    return E_FAIL;
}

HRESULT GphotoItem::DeviceDlg(void* parentWindow, int32_t flags, int32_t, std::vector<WiaItemPtr>& items) {
    items.clear();
    if (!WiaUi().ChooseItems) {
        error_ = "no item dialog is available";
        return E_NOTIMPL;
    }
    // Every picture below this item, depth first, folders' pictures in the camera's order.
    std::function<HRESULT(GphotoItem&, std::vector<WiaPictureEntry>&, int)> collect =
        [&](GphotoItem& node, std::vector<WiaPictureEntry>& out, int depth) -> HRESULT {
        if (depth > 32) return S_OK;
        std::vector<WiaItemPtr> children;
        const HRESULT hr = node.EnumChildItems(children);
        if (FAILED(hr)) {
            error_ = node.error_;
            return hr;
        }
        for (const WiaItemPtr& child : children) {
            auto* g = static_cast<GphotoItem*>(child.get());
            int32_t type = 0;
            g->GetItemType(type);
            if (g->kind_ == File && (type & WiaItemTypeImage))
                out.push_back({g->folder_, g->name_, g->size_, child});
            else if (g->kind_ == Folder) {
                const HRESULT sub = collect(*g, out, depth + 1);
                if (FAILED(sub)) return sub;
            }
        }
        return S_OK;
    };
    WiaUserInterface::ItemChoice choice;
    choice.DeviceName = camera_->device.model;
    HRESULT hr = collect(*this, choice.Pictures, 0);
    if (FAILED(hr)) return hr;
    if (choice.Pictures.empty()) {
        error_ = camera_->device.model + " holds no pictures";
        return E_FAIL;
    }
    std::shared_ptr<GphotoItem> self = shared_from_this();
    choice.Thumbnail = [&choice](size_t index) -> std::vector<uint8_t> {
        if (index >= choice.Pictures.size()) return {};
        return static_cast<GphotoItem*>(choice.Pictures[index].Item.get())->Thumbnail().blob;
    };
    bool changed = false;
    struct Watch : IWiaEventCallback {
        bool* changed;
        HRESULT ImageEventCallback(const GUID&, const std::string&, const std::string&, const std::string&, int32_t,
                                   const std::string&) override {
            *changed = true;
            return S_OK;
        }
    };
    auto watch = std::make_shared<Watch>();
    watch->changed = &changed;
    std::vector<std::unique_ptr<WiaEventRegistration>> regs(3);
    const GUID events[3] = {WIA_EVENT_ITEM_CREATED, WIA_EVENT_ITEM_DELETED, WIA_EVENT_TREE_UPDATED};
    for (int i = 0; i < 3; ++i)
        manager_->RegisterEventCallbackInterface(0, camera_->device.Id(), events[i], watch,
                                                 regs[static_cast<size_t>(i)]);
    choice.Poll = [&]() {
        changed = false;
        manager_->PollEvents();
        return changed;
    };
    choice.Refresh = [&]() {
        std::vector<WiaPictureEntry> fresh;
        gp_camera_exit(camera_->camera, camera_->context);
        if (SUCCEEDED(collect(*self, fresh, 0))) choice.Pictures = fresh;
        return choice.Pictures;
    };
    const std::vector<size_t> chosen =
        WiaUi().ChooseItems(parentWindow, choice, (flags & WIA_DEVICE_DIALOG_SINGLE_IMAGE) != 0);
    for (size_t index : chosen)
        if (index < choice.Pictures.size()) items.push_back(choice.Pictures[index].Item);
    return items.empty() ? S_FALSE : S_OK;
}

HRESULT GphotoItem::idtGetBandedData(const WIA_DATA_TRANSFER_INFO& info, IWiaDataCallback& callback) {
    if (info.ulSize != sizeof(WIA_DATA_TRANSFER_INFO)) return E_INVALIDARG;
    if (kind_ != File) {
        error_ = "a folder has no picture data";
        return E_INVALIDARG;
    }
    // Cameras that can read parts of a file send it in bands as it comes; the others (and
    // Directory Browse) hand the whole file over at once, which is then sent on in bands.
    std::vector<uint8_t> data;
    CameraFile* file = nullptr;
    bool whole = true;
    if (size_ > 0) {
        if (size_ > INT32_MAX) {
            error_ = name_ + " is too large to transfer (" + std::to_string(size_) + " bytes)";
            return E_FAIL;
        }
        data.resize(static_cast<size_t>(size_));
        uint64_t got = data.size() < static_cast<size_t>(kBandSize) ? data.size() : kBandSize;
        const int rc = gp_camera_file_read(camera_->camera, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_NORMAL, 0,
                                           reinterpret_cast<char*>(data.data()), &got, camera_->context);
        if (rc == GP_ERROR_NOT_SUPPORTED || rc == GP_ERROR_BAD_PARAMETERS) {
            data.clear();
        } else if (rc < GP_OK) {
            return Failed("could not read " + name_ + " from the camera", rc);
        } else {
            whole = false;
            data.resize(static_cast<size_t>(got));
        }
    }
    if (whole) {
        if (gp_file_new(&file) < GP_OK) return E_FAIL;
        const int rc = gp_camera_file_get(camera_->camera, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_NORMAL, file,
                                          camera_->context);
        const char* bytes = nullptr;
        unsigned long size = 0;
        if (rc < GP_OK || gp_file_get_data_and_size(file, &bytes, &size) < GP_OK) {
            gp_file_unref(file);
            return Failed("could not read " + name_ + " from the camera", rc < GP_OK ? rc : GP_ERROR);
        }
        if (size > static_cast<unsigned long>(INT32_MAX)) {
            gp_file_unref(file);
            error_ = name_ + " is too large to transfer";
            return E_FAIL;
        }
        data.assign(bytes, bytes + size);
        gp_file_unref(file);
    }
    const int64_t total = whole ? static_cast<int64_t>(data.size()) : size_;

    WIA_DATA_CALLBACK_HEADER header;
    header.guidFormatID = FormatOfMime(mime_);
    header.lBufferSize = static_cast<int32_t>(total);
    header.lPageCount = 1;
    if (callback.BandedDataCallback(IT_MSG_DATA_HEADER, 0, 0, 0, sizeof header,
                                    reinterpret_cast<const uint8_t*>(&header)) != S_OK)
        return S_FALSE;
    int64_t offset = 0;
    while (true) {
        // data holds the bytes from offset on (whole file: all of them; partial reads: one band).
        const int64_t available = whole ? total - offset : static_cast<int64_t>(data.size());
        for (int64_t sent = 0; sent < available;) {
            const int32_t length = static_cast<int32_t>(std::min<int64_t>(kBandSize, available - sent));
            const uint8_t* band = data.data() + (whole ? offset : 0) + sent;
            const int32_t percent = total > 0 ? static_cast<int32_t>((offset + sent + length) * 100 / total) : 100;
            const int32_t at = static_cast<int32_t>(offset + sent);
            if (callback.BandedDataCallback(IT_MSG_DATA, 0, percent, at, length, band) != S_OK) return S_FALSE;
            sent += length;
        }
        offset += available;
        if (whole || offset >= total) break;
        uint64_t got = static_cast<uint64_t>(std::min<int64_t>(kBandSize, total - offset));
        data.resize(static_cast<size_t>(got));
        const int rc = gp_camera_file_read(camera_->camera, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_NORMAL,
                                           static_cast<uint64_t>(offset), reinterpret_cast<char*>(data.data()), &got,
                                           camera_->context);
        if (rc < GP_OK) return Failed("could not read " + name_ + " from the camera", rc);
        if (got == 0) {
            error_ = name_ + " ended early (" + std::to_string(offset) + " of " + std::to_string(total) + " bytes)";
            return E_FAIL;
        }
        data.resize(static_cast<size_t>(got));
    }
    if (callback.BandedDataCallback(IT_MSG_TERMINATION, 0, 100, static_cast<int32_t>(offset), 0, nullptr) != S_OK)
        return S_FALSE;
    return S_OK;
}

}  // namespace

std::shared_ptr<IWiaDevMgr> CreateGphotoDevMgr() { return std::make_shared<GphotoDevMgr>(); }

}  // namespace quirelle
