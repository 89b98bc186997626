/*
 * Runs every SANE call in a separate helper process, over two socket pairs: one carries framed
 * requests and replies, the other four-byte handle numbers that cancel a scan at once.
 * SaneHelper::Start spawns the helper, reaps it in the background and sends Init. Each later call
 * goes through Call, which holds a mutex from request to reply and ends the helper for good when
 * no reply comes. Interrupt reaches the helper without that mutex, so it can cut short a call
 * another thread is waiting in. SaneDevice wraps one open handle, keeps its option descriptors at
 * fixed addresses and holds back a status that arrives together with data.
 */
#include "twaindsm/saneclient.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// The process environment, passed unchanged to the helper so that settings such as
// QUIRELLE_LIBSANE reach it.
extern char** environ;

namespace quirelle::twaindsm {

using namespace wire;

namespace {

// Also the helper's argv[0]; used alone as a path, posix_spawn resolves it against the current
// directory, not PATH.
constexpr const char* kHelperName = "quirelle-sane-helper";

// The helper program beside this library (the build's lib folder, or the private library folder
// when installed); QUIRELLE_SANE_HELPER names another, for programs that use this code without
// the library.
std::string HelperPath() {
    if (const char* path = std::getenv("QUIRELLE_SANE_HELPER"); path && *path) return path;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&HelperPath), &info) && info.dli_fname) {
        const std::string self = info.dli_fname;
        const size_t slash = self.rfind('/');
        // Keeps the directory with its slash, so /opt/x/lib/libscan.so becomes
        // /opt/x/lib/quirelle-sane-helper; a path without a slash falls through to the bare name.
        if (slash != std::string::npos) return self.substr(0, slash + 1) + kHelperName;
    }
    return kHelperName;
}

// Waits for the helper to end, on a thread of its own, so that no caller ever waits for it.
void ReapInBackground(pid_t pid) {
    // Collecting the exit status keeps the ended helper from staying a zombie; waitpid is retried
    // only when a signal interrupts it.
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

// Accepts only a whole decimal number from 1 to 86400; anything else, such as "30s", "0" or an
// empty value, gives the default 60.
int ScanTimeoutSeconds() {
    const char* text = std::getenv("QUIRELLE_SCAN_TIMEOUT");
    if (text && *text) {
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (end && *end == 0 && v >= 1 && v <= 24 * 3600) return static_cast<int>(v);
    }
    return 60;
}

// Steps run in order: sockets, the helper's copies above descriptor 10, spawn, reaping, then Init,
// whose failure destroys the new object and so ends the helper.
std::shared_ptr<SaneHelper> SaneHelper::Start(std::string& error) {
    // Two socket pairs: requests and replies, and urgent cancels. The helper's ends become its
    // descriptors 3 and 4; they are moved above those first, so that the moves clear close-on-exec
    // on the copies (a descriptor moved onto itself would keep the flag).
    int requests[2], cancels[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requests) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cancels) != 0) {
        error = std::strerror(errno);
        close(requests[0]);
        close(requests[1]);
        return nullptr;
    }
    const int childRequests = fcntl(requests[1], F_DUPFD_CLOEXEC, 10);
    const int childCancels = fcntl(cancels[1], F_DUPFD_CLOEXEC, 10);
    close(requests[1]);
    close(cancels[1]);
    auto closeAll = [&] {
        for (int fd : {requests[0], cancels[0], childRequests, childCancels})
            if (fd >= 0) close(fd);
    };
    if (childRequests < 0 || childCancels < 0) {
        error = std::strerror(errno);
        closeAll();
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childRequests, kRequestFd);
    posix_spawn_file_actions_adddup2(&actions, childCancels, kCancelFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The helper starts with no blocked signals and SIGPIPE and SIGCHLD at their defaults, since a
    // spawned process otherwise inherits the caller's mask and ignored dispositions.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string path = HelperPath();
    char* argv[] = {const_cast<char*>(kHelperName), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent keeps only its own ends, so when the helper exits the sockets hang up instead of
    // staying open through these copies.
    close(childRequests);
    close(childCancels);
    if (rc != 0) {
        error = "cannot start " + path + ": " + std::strerror(rc);
        close(requests[0]);
        close(cancels[0]);
        return nullptr;
    }
    ReapInBackground(pid);
    std::shared_ptr<SaneHelper> helper(new SaneHelper(pid, requests[0], cancels[0]));
    const SANE_Status st = helper->Init();
    if (st != SANE_STATUS_GOOD) {
        // After a timeout the helper is already marked dead, so the destructor run by returning
        // null skips the exit request and only closes the sockets.
        error = helper->TimedOut() ? "SANE did not answer" : "SANE could not start (status " + std::to_string(st) + ")";
        return nullptr;
    }
    return helper;
}

SaneHelper::SaneHelper(pid_t pid, int fd, int cancelFd)
    : pid_(pid), fd_(fd), cancelFd_(cancelFd), timeoutMs_(ScanTimeoutSeconds() * 1000) {}

SaneHelper::~SaneHelper() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dead_) {
        // A helper that has not ended a moment after being asked to is not waited for.
        std::vector<uint8_t> reply;
        if (!SendMessage(fd_, Writer(Call::Exit).Data()) || !ReceiveMessage(fd_, reply, 2000)) kill(pid_, SIGKILL);
    }
    close(fd_);
    close(cancelFd_);
}

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Takes no lock on mutex_, which a waiting Call holds throughout; it sets interruptDeadline_,
// which that call's giveUp check reads about every 100 ms.
void SaneHelper::Interrupt(uint32_t handle, int graceMs) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(handle >> (8 * i));
    // The cancel socket is only ever written here, four bytes at a time, so writes never interleave.
    static std::mutex writing;
    std::lock_guard<std::mutex> lock(writing);
    interruptDeadline_ = NowMs() + graceMs;
    // A cancel that cannot be sent whole at once (socket full or closed) makes the deadline now,
    // so the waiting call gives up at its next check rather than after the grace.
    if (send(cancelFd_, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof bytes) interruptDeadline_ = NowMs();
}

void SaneHelper::Kill() {
    if (dead_) return;
    dead_ = true;
    kill(pid_, SIGKILL);
}

// Sends one request and waits for its reply with mutex_ held, so requests and replies on fd_ never
// interleave between threads; once Kill has run, every call returns nothing.
std::optional<Reader> SaneHelper::Call(const Writer& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return std::nullopt;
    interruptDeadline_ = 0;
    std::vector<uint8_t> reply;
    if (!SendMessage(fd_, request.Data())) {
        Kill();
        return std::nullopt;
    }
    bool interrupted = false;
    const auto giveUp = [&] {
        const int64_t deadline = interruptDeadline_;
        interrupted = deadline != 0 && NowMs() >= deadline;
        return interrupted;
    };
    if (!ReceiveMessage(fd_, reply, timeoutMs_, giveUp)) {
        // No answer in time (or after a cancel, within its grace), or the helper has gone: either
        // way it is not asked again.
        pollfd p{fd_, POLLIN, 0};
        // A zero-timeout poll tells a helper that has gone (hangup or error) from one that is
        // merely silent; only silence that was not an interrupt sets timedOut_.
        const bool ended = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
        if (!ended && !interrupted) timedOut_ = true;
        Kill();
        return std::nullopt;
    }
    return Reader(std::move(reply));
}

bool SaneHelper::Alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !dead_;
}

bool SaneHelper::TimedOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOut_;
}

SANE_Status SaneHelper::Init() {
    auto r = Call(Writer(Call::Init));
    if (!r) return SANE_STATUS_IO_ERROR;
    try {
        return static_cast<SANE_Status>(r->I32());
    } catch (const WireError&) {
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status SaneHelper::GetDevices(bool localOnly, std::vector<SaneDeviceRecord>& out) {
    // Cleared first and again on a damaged reply, so out never holds a partial list.
    out.clear();
    Writer w(Call::GetDevices);
    w.U8(localOnly ? 1 : 0);
    auto r = Call(w);
    if (!r) return SANE_STATUS_IO_ERROR;
    try {
        const auto st = static_cast<SANE_Status>(r->I32());
        const uint32_t n = r->U32();
        for (uint32_t i = 0; i < n; ++i) {
            SaneDeviceRecord d;
            d.name = r->Str();
            d.vendor = r->Str();
            d.model = r->Str();
            d.type = r->Str();
            out.push_back(std::move(d));
        }
        return st;
    } catch (const WireError&) {
        out.clear();
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status SaneHelper::Open(const std::string& name, uint32_t& handle) {
    Writer w(Call::Open);
    w.Str(name.c_str());
    auto r = Call(w);
    if (!r) return SANE_STATUS_IO_ERROR;
    try {
        const auto st = static_cast<SANE_Status>(r->I32());
        handle = r->U32();
        return st;
    } catch (const WireError&) {
        return SANE_STATUS_IO_ERROR;
    }
}

void SaneHelper::Close(uint32_t handle) {
    Writer w(Call::Close);
    w.U32(handle);
    Call(w);
}

bool SaneHelper::Descriptors(uint32_t handle, std::vector<std::unique_ptr<StoredDescriptor>>& out) {
    Writer w(Call::Descriptors);
    w.U32(handle);
    auto r = Call(w);
    if (!r) return false;
    try {
        // Entries are refilled in place and new ones appended, so earlier Descriptor pointers stay
        // valid; with 10 stored and a reply of 8, entries 8 and 9 are marked absent.
        const uint32_t n = r->U32();
        for (uint32_t i = 0; i < n; ++i) {
            if (i >= out.size()) out.push_back(std::make_unique<StoredDescriptor>());
            GetDescriptor(*r, *out[i]);
        }
        // Options that went away stay as absent descriptors, so earlier addresses stay valid.
        for (size_t i = n; i < out.size(); ++i) out[i]->present = false;
        return true;
    } catch (const WireError&) {
        return false;
    }
}

SANE_Status SaneHelper::Control(uint32_t handle, SANE_Int option, SANE_Action action, void* value, size_t size,
                                SANE_Int* info) {
    Writer w(Call::Control);
    w.U32(handle);
    w.I32(option);
    w.I32(action);
    // Only the value's bytes travel, and none when value is null.
    w.Bytes(value, value ? size : 0);
    auto r = Call(w);
    if (!r) return SANE_STATUS_IO_ERROR;
    try {
        const auto st = static_cast<SANE_Status>(r->I32());
        const SANE_Int got = r->I32();
        const std::vector<uint8_t> back = r->Bytes();
        if (info) *info = got;
        // Copies back at most size bytes, so a longer reply never overruns the caller's buffer and
        // a shorter one leaves its tail unchanged.
        if (value && size) std::memcpy(value, back.data(), std::min(size, back.size()));
        return st;
    } catch (const WireError&) {
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status SaneHelper::Start(uint32_t handle) {
    Writer w(Call::Start);
    w.U32(handle);
    auto r = Call(w);
    if (!r) return SANE_STATUS_IO_ERROR;
    try {
        return static_cast<SANE_Status>(r->I32());
    } catch (const WireError&) {
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status SaneHelper::Parameters(uint32_t handle, SANE_Parameters& p) {
    Writer w(Call::Parameters);
    w.U32(handle);
    auto r = Call(w);
    if (!r) return SANE_STATUS_IO_ERROR;
    try {
        const auto st = static_cast<SANE_Status>(r->I32());
        p = GetParameters(*r);
        return st;
    } catch (const WireError&) {
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status SaneHelper::Read(uint32_t handle, uint8_t* out, size_t most, size_t& got) {
    got = 0;
    Writer w(Call::Read);
    w.U32(handle);
    // Asks for at most kMaxRead bytes per request even when most is larger; the caller reads again
    // for the rest.
    w.U32(static_cast<uint32_t>(std::min<size_t>(most, kMaxRead)));
    auto r = Call(w);
    if (!r) return SANE_STATUS_IO_ERROR;
    try {
        const auto st = static_cast<SANE_Status>(r->I32());
        const std::vector<uint8_t> data = r->Bytes();
        // A reply with more data than asked for is refused before copying, so out is never written
        // past most bytes.
        if (data.size() > most) return SANE_STATUS_IO_ERROR;
        if (!data.empty()) std::memcpy(out, data.data(), data.size());
        got = data.size();
        return st;
    } catch (const WireError&) {
        return SANE_STATUS_IO_ERROR;
    }
}

void SaneHelper::Cancel(uint32_t handle) {
    Writer w(Call::Cancel);
    w.U32(handle);
    Call(w);
}

// ---------------------------------------------------------------------------------------------

SaneDevice::SaneDevice(std::shared_ptr<SaneHelper> helper, uint32_t handle)
    : helper_(std::move(helper)), handle_(handle) {
    Reload();
}

SaneDevice::~SaneDevice() {
    helper_->Close(handle_);
}

void SaneDevice::Reload() {
    if (!helper_->Descriptors(handle_, descriptors_))
        for (auto& d : descriptors_) d->present = false;
}

const SANE_Option_Descriptor* SaneDevice::Descriptor(SANE_Int option) {
    if (option < 0 || static_cast<size_t>(option) >= descriptors_.size()) return nullptr;
    const StoredDescriptor& d = *descriptors_[static_cast<size_t>(option)];
    // Points into the stored entry, valid while the device is open; null for an index out of range
    // or an absent option.
    return d.present ? &d.d : nullptr;
}

SANE_Status SaneDevice::Control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
    const SANE_Option_Descriptor* d = Descriptor(option);
    if (!d) return SANE_STATUS_INVAL;
    SANE_Int got = 0;
    // Buttons and groups carry no value, so no bytes go out or come back; a negative size from the
    // backend counts as 0.
    const size_t size = d->type == SANE_TYPE_BUTTON || d->type == SANE_TYPE_GROUP ? 0 : static_cast<size_t>(std::max(d->size, 0));
    const SANE_Status st = helper_->Control(handle_, option, action, action == SANE_ACTION_SET_AUTO ? nullptr : value,
                                            size, &got);
    if (info) *info = got;
    // Descriptors are refreshed only after a successful call whose info says the options changed.
    if (st == SANE_STATUS_GOOD && (got & SANE_INFO_RELOAD_OPTIONS)) Reload();
    return st;
}

SANE_Status SaneDevice::Start() {
    pending_ = SANE_STATUS_GOOD;
    return helper_->Start(handle_);
}

SANE_Status SaneDevice::Parameters(SANE_Parameters& p) {
    return helper_->Parameters(handle_, p);
}

// A status that arrived with data is held back: 512 bytes with SANE_STATUS_EOF return GOOD and 512
// now, then EOF and 0 on the next call without a request.
SANE_Status SaneDevice::Read(SANE_Byte* data, SANE_Int most, SANE_Int* length) {
    *length = 0;
    if (pending_ != SANE_STATUS_GOOD) {
        const SANE_Status st = pending_;
        pending_ = SANE_STATUS_GOOD;
        return st;
    }
    size_t got = 0;
    const SANE_Status st = helper_->Read(handle_, data, static_cast<size_t>(std::max(most, 0)), got);
    *length = static_cast<SANE_Int>(got);
    if (got > 0 && st != SANE_STATUS_GOOD) {
        pending_ = st;
        return SANE_STATUS_GOOD;
    }
    return st;
}

void SaneDevice::Cancel() {
    pending_ = SANE_STATUS_GOOD;
    helper_->Cancel(handle_);
}

}  // namespace quirelle::twaindsm
