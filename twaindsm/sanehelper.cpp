// The SANE helper: a small program of our own that our source manager starts and talks to over a
// socket (descriptor 3; descriptor 4 carries urgent cancels). It loads libsane and makes SANE's calls on the manager's behalf, one
// request at a time, so that nothing a scanner backend does can leave the application waiting:
// a helper that stops answering is ended and a new one started.
//
// Backends read scanners in threads of their own (SANE's sanei_thread) and end them with
// pthread_cancel. They ask for asynchronous cancellation, which stops a thread wherever it is:
// inside malloc, the dynamic loader or the locale code, whose locks then stay held for good and
// hang the next caller. Here every request for asynchronous cancellation is turned into deferred
// cancellation, so a reader thread stops only where the C library allows it to (a read, a write,
// a sleep) and leaves no lock held. SANE is initialised once and never ended with sane_exit (which
// unloads backends while their threads may still run): the helper ends with _exit, and the kernel
// releases the devices.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "twaindsm/sanewire.h"

extern "C" __attribute__((visibility("default"))) int pthread_setcanceltype(int type, int* oldtype) noexcept {
    using Fn = int (*)(int, int*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    if (!real) return ENOSYS;
    return real(type == PTHREAD_CANCEL_ASYNCHRONOUS ? PTHREAD_CANCEL_DEFERRED : type, oldtype);
}

namespace quirelle::twaindsm {
namespace {

using namespace wire;

// libsane's entry points, from the library QUIRELLE_LIBSANE names (a test's fake) or the system's.
struct Sane {
    void* library = nullptr;
    SANE_Status (*init)(SANE_Int*, SANE_Auth_Callback) = nullptr;
    SANE_Status (*getDevices)(const SANE_Device***, SANE_Bool) = nullptr;
    SANE_Status (*open)(SANE_String_Const, SANE_Handle*) = nullptr;
    void (*close)(SANE_Handle) = nullptr;
    const SANE_Option_Descriptor* (*descriptor)(SANE_Handle, SANE_Int) = nullptr;
    SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*) = nullptr;
    SANE_Status (*parameters)(SANE_Handle, SANE_Parameters*) = nullptr;
    SANE_Status (*start)(SANE_Handle) = nullptr;
    SANE_Status (*read)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) = nullptr;
    void (*cancel)(SANE_Handle) = nullptr;

    bool Load() {
        const char* path = std::getenv("QUIRELLE_LIBSANE");
        library = dlopen(path && *path ? path : "libsane.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        return Bind(init, "sane_init") && Bind(getDevices, "sane_get_devices") && Bind(open, "sane_open") &&
               Bind(close, "sane_close") && Bind(descriptor, "sane_get_option_descriptor") &&
               Bind(control, "sane_control_option") && Bind(parameters, "sane_get_parameters") &&
               Bind(start, "sane_start") && Bind(read, "sane_read") && Bind(cancel, "sane_cancel");
    }
    template <typename F>
    bool Bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(library, name));
        return f != nullptr;
    }
};

class Helper {
public:
    explicit Helper(int fd) : fd_(fd) {}

    // Cancels scans on request from the second socket while the first may be busy in sane_read.
    void ServeCancels(int fd) {
        for (;;) {
            uint8_t bytes[4];
            size_t got = 0;
            while (got < 4) {
                const ssize_t n = read(fd, bytes + got, 4 - got);
                if (n == 0 || (n < 0 && errno != EINTR)) return;
                if (n > 0) got += static_cast<size_t>(n);
            }
            const uint32_t id = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = handles_.find(id);
            if (it != handles_.end()) sane_.cancel(it->second);
        }
    }

    int Run() {
        std::vector<uint8_t> request;
        while (ReceiveMessage(fd_, request, -1)) {
            Writer reply;
            bool exit = false;
            try {
                Reader r(std::move(request));
                exit = Serve(r, reply);
            } catch (const WireError&) {
                break;  // a damaged request: the manager is not ours to trust any more
            }
            if (!SendMessage(fd_, reply.Data())) break;
            if (exit) break;
        }
        End();
        return 0;
    }

private:
    bool Serve(Reader& r, Writer& w) {
        const auto call = static_cast<Call>(r.U8());
        if (call == Call::Init) {
            SANE_Int version = 0;
            SANE_Status st = SANE_STATUS_INVAL;
            if (!loaded_) {
                loaded_ = sane_.Load();
                if (loaded_) initStatus_ = sane_.init(&version, nullptr);
                version_ = version;
            }
            st = loaded_ ? initStatus_ : SANE_STATUS_IO_ERROR;
            w.I32(st);
            w.I32(version_);
            return false;
        }
        if (call == Call::Exit) return true;
        if (!loaded_ || initStatus_ != SANE_STATUS_GOOD) throw WireError("not initialised");
        switch (call) {
            case Call::GetDevices: {
                const bool local = r.U8() != 0;
                const SANE_Device** list = nullptr;
                const SANE_Status st = sane_.getDevices(&list, local ? SANE_TRUE : SANE_FALSE);
                w.I32(st);
                uint32_t n = 0;
                if (st == SANE_STATUS_GOOD && list)
                    while (list[n]) ++n;
                w.U32(n);
                for (uint32_t i = 0; i < n; ++i) {
                    w.Str(list[i]->name);
                    w.Str(list[i]->vendor);
                    w.Str(list[i]->model);
                    w.Str(list[i]->type);
                }
                return false;
            }
            case Call::Open: {
                const std::string name = r.Str();
                SANE_Handle h = nullptr;
                const SANE_Status st = sane_.open(name.c_str(), &h);
                uint32_t id = 0;
                if (st == SANE_STATUS_GOOD) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    id = ++lastHandle_;
                    handles_[id] = h;
                }
                w.I32(st);
                w.U32(id);
                return false;
            }
            default: break;
        }
        const uint32_t id = r.U32();
        SANE_Handle h = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = handles_.find(id);
            if (it == handles_.end()) throw WireError("unknown handle");
            h = it->second;
            if (call == Call::Close) {
                // Closed with the lock held, so no cancel reaches a handle being closed.
                sane_.close(h);
                handles_.erase(it);
                return false;
            }
        }
        switch (call) {
            case Call::Descriptors: {
                // Option 0 holds the number of options.
                SANE_Int count = 0;
                const SANE_Option_Descriptor* zero = sane_.descriptor(h, 0);
                if (zero && zero->type == SANE_TYPE_INT &&
                    sane_.control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
                    count = 0;
                count = std::max<SANE_Int>(count, zero ? 1 : 0);
                w.U32(static_cast<uint32_t>(count));
                for (SANE_Int i = 0; i < count; ++i) PutDescriptor(w, sane_.descriptor(h, i));
                break;
            }
            case Call::Control: {
                const SANE_Int option = r.I32();
                const auto action = static_cast<SANE_Action>(r.I32());
                std::vector<uint8_t> value = r.Bytes();
                const SANE_Option_Descriptor* d = sane_.descriptor(h, option);
                // The backend may write a whole value of the option's size.
                if (d && d->size > 0 && value.size() < static_cast<size_t>(d->size))
                    value.resize(static_cast<size_t>(d->size), 0);
                SANE_Int info = 0;
                const SANE_Status st =
                    d ? sane_.control(h, option, action, value.empty() ? nullptr : value.data(), &info)
                      : SANE_STATUS_INVAL;
                w.I32(st);
                w.I32(info);
                w.Bytes(value.data(), value.size());
                break;
            }
            case Call::Start: w.I32(sane_.start(h)); break;
            case Call::Parameters: {
                SANE_Parameters p{};
                const SANE_Status st = sane_.parameters(h, &p);
                w.I32(st);
                PutParameters(w, p);
                break;
            }
            case Call::Read: {
                const uint32_t most = std::min(r.U32(), kMaxRead);
                buffer_.resize(most);
                // One read per request: a second one could wait for good on a device that has stopped,
                // holding back the data already read.
                SANE_Int len = 0;
                const SANE_Status st = sane_.read(h, buffer_.data(), static_cast<SANE_Int>(most), &len);
                const size_t got = st == SANE_STATUS_GOOD ? static_cast<size_t>(std::clamp<SANE_Int>(len, 0, static_cast<SANE_Int>(most))) : 0;
                w.I32(st);
                w.Bytes(buffer_.data(), got);
                break;
            }
            case Call::Cancel: sane_.cancel(h); break;
            default: throw WireError("unknown call");
        }
        return false;
    }

    // Devices are closed so they park and release; SANE itself is not ended (see above). A backend
    // that does not return from closing is not waited for long.
    void End() {
        alarm(5);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, h] : handles_) sane_.close(h);
        handles_.clear();
    }

    int fd_;
    Sane sane_;
    bool loaded_ = false;
    SANE_Status initStatus_ = SANE_STATUS_IO_ERROR;
    SANE_Int version_ = 0;
    uint32_t lastHandle_ = 0;
    std::mutex mutex_;  // guards handles_ between the two sockets' threads
    std::map<uint32_t, SANE_Handle> handles_;
    std::vector<uint8_t> buffer_;
};

}  // namespace
}  // namespace quirelle::twaindsm

int main() {
    // Writes into a pipe or socket whose other end has gone fail with EPIPE instead of ending the
    // helper; threads the backends start inherit the mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // The helper never outlives the program that started it, even while a backend call blocks.
    const pid_t parent = getppid();
    std::thread([parent] {
        while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        _exit(1);
    }).detach();
    quirelle::twaindsm::Helper helper(quirelle::twaindsm::wire::kRequestFd);
    std::thread([&helper] { helper.ServeCancels(quirelle::twaindsm::wire::kCancelFd); }).detach();
    const int rc = helper.Run();
    // Quickly and without running the backends' destructors or unloading them.
    std::fflush(nullptr);
    _exit(rc);
}
