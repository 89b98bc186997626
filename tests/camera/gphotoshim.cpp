// A stand-in for libgphoto2 that the camera tests load through QUIRELLE_LIBGPHOTO2. It links the
// real libgphoto2 and passes every call on to it, so the cameras are the real "Directory Browse"
// ones; a few calls are watched or changed, as the environment says:
//   QUIRELLE_GPHOTO_SHIM_LOG=FILE    one line per folder listing ("folders /DCIM", "files /DCIM"),
//                                    thumbnail fetch ("preview /DCIM/100TEST/IMG_0001.JPG") and
//                                    port-driver load ("ports")
//   QUIRELLE_GPHOTO_SHIM_INIT=RC     gp_camera_init answers RC (-53: another program holds the
//                                    device, as the desktop's file manager does with a phone)
//   QUIRELLE_GPHOTO_SHIM_GATE=FILE   a thumbnail fetch waits until FILE exists (a slow camera
//                                    whose pace the test sets)
//   QUIRELLE_GPHOTO_SHIM_INFO_US=N   each file's information takes N microseconds more, as over
//                                    MTP, where it is a round trip to the phone (benchmarks)
#include <dlfcn.h>
#include <fcntl.h>
#include <gphoto2/gphoto2.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

template <typename F>
F Real(const char* name) {
    static void* library = dlopen("libgphoto2.so.6", RTLD_NOW | RTLD_NOLOAD);
    return reinterpret_cast<F>(library ? dlsym(library, name) : nullptr);
}

void Log(const std::string& line) {
    const char* file = std::getenv("QUIRELLE_GPHOTO_SHIM_LOG");
    if (!file || !*file) return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int gp_camera_init(Camera* camera, GPContext* context) {
    if (const char* rc = std::getenv("QUIRELLE_GPHOTO_SHIM_INIT"); rc && *rc) return std::atoi(rc);
    static auto real = Real<int (*)(Camera*, GPContext*)>("gp_camera_init");
    return real(camera, context);
}

__attribute__((visibility("default"))) int gp_camera_folder_list_folders(Camera* camera, const char* folder,
                                                                         CameraList* list, GPContext* context) {
    Log(std::string("folders ") + folder);
    static auto real = Real<int (*)(Camera*, const char*, CameraList*, GPContext*)>("gp_camera_folder_list_folders");
    return real(camera, folder, list, context);
}

__attribute__((visibility("default"))) int gp_camera_folder_list_files(Camera* camera, const char* folder,
                                                                       CameraList* list, GPContext* context) {
    Log(std::string("files ") + folder);
    static auto real = Real<int (*)(Camera*, const char*, CameraList*, GPContext*)>("gp_camera_folder_list_files");
    return real(camera, folder, list, context);
}

__attribute__((visibility("default"))) int gp_camera_file_get(Camera* camera, const char* folder, const char* file,
                                                              CameraFileType type, CameraFile* camera_file,
                                                              GPContext* context) {
    if (type == GP_FILE_TYPE_PREVIEW) {
        Log(std::string("preview ") + folder + "/" + file);
        if (const char* gate = std::getenv("QUIRELLE_GPHOTO_SHIM_GATE"); gate && *gate) {
            std::error_code ec;
            for (int i = 0; i < 6000 && !std::filesystem::exists(gate, ec); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    static auto real =
        Real<int (*)(Camera*, const char*, const char*, CameraFileType, CameraFile*, GPContext*)>("gp_camera_file_get");
    return real(camera, folder, file, type, camera_file, context);
}

__attribute__((visibility("default"))) int gp_camera_file_get_info(Camera* camera, const char* folder, const char* file,
                                                                   CameraFileInfo* info, GPContext* context) {
    if (const char* delay = std::getenv("QUIRELLE_GPHOTO_SHIM_INFO_US"); delay && *delay)
        std::this_thread::sleep_for(std::chrono::microseconds(std::atol(delay)));
    static auto real =
        Real<int (*)(Camera*, const char*, const char*, CameraFileInfo*, GPContext*)>("gp_camera_file_get_info");
    return real(camera, folder, file, info, context);
}

__attribute__((visibility("default"))) int gp_port_info_list_load(GPPortInfoList* list) {
    Log("ports");
    static auto real = Real<int (*)(GPPortInfoList*)>("gp_port_info_list_load");
    return real(list);
}

}  // extern "C"
