// SANE as our source manager reaches it: through the helper process (twaindsm/sanehelper.cpp),
// with a time limit on every call. Whatever a backend does (a reader thread that never stops, a
// call that never returns), the program waits at most that long: a helper that does not answer in
// time is ended, and it and every later call report SANE_STATUS_IO_ERROR.
#pragma once

#include <sane/sane.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "twaindsm/sanewire.h"

namespace quirelle::twaindsm {

struct SaneDeviceRecord {
    std::string name, vendor, model, type;
};

// Seconds a scanner may make no progress (or any SANE call take) before the scan is ended:
// QUIRELLE_SCAN_TIMEOUT, 60 by default.
int ScanTimeoutSeconds();

class SaneHelper {
public:
    // Starts the helper program found beside this library and initialises SANE there; null with
    // a reason when either fails.
    static std::shared_ptr<SaneHelper> Start(std::string& error);
    ~SaneHelper();
    SaneHelper(const SaneHelper&) = delete;
    SaneHelper& operator=(const SaneHelper&) = delete;

    SANE_Status GetDevices(bool localOnly, std::vector<SaneDeviceRecord>& out);
    SANE_Status Open(const std::string& name, uint32_t& handle);
    void Close(uint32_t handle);
    bool Descriptors(uint32_t handle, std::vector<std::unique_ptr<wire::StoredDescriptor>>& out);
    SANE_Status Control(uint32_t handle, SANE_Int option, SANE_Action action, void* value, size_t size,
                        SANE_Int* info);
    SANE_Status Start(uint32_t handle);
    SANE_Status Parameters(uint32_t handle, SANE_Parameters& p);
    // Data and the status that follows it (SANE_STATUS_GOOD while more may come).
    SANE_Status Read(uint32_t handle, uint8_t* out, size_t most, size_t& got);
    void Cancel(uint32_t handle);
    // Cancels the handle's scan now, from any thread, while another call may be waiting on it;
    // a helper that has not answered that call within graceMs after this is ended.
    void Interrupt(uint32_t handle, int graceMs = 1000);

    // The helper answered every call so far.
    bool Alive() const;
    // The helper was ended because a call took longer than the time limit.
    bool TimedOut() const;

private:
    SaneHelper(pid_t pid, int fd, int cancelFd);
    SANE_Status Init();
    std::optional<wire::Reader> Call(const wire::Writer& request);
    void Kill();

    mutable std::mutex mutex_;
    pid_t pid_;
    int fd_;
    int cancelFd_;
    // When set (a steady-clock time in milliseconds), the call in progress gives up then.
    std::atomic<int64_t> interruptDeadline_{0};
    bool dead_ = false;
    bool timedOut_ = false;
    int timeoutMs_;
};

// An open device: SANE's per-handle calls with its option descriptors kept at hand, so they can
// be read as often as SANE's own (a descriptor's address stays the same while the device is open;
// its contents follow the backend's changes).
class SaneDevice {
public:
    SaneDevice(std::shared_ptr<SaneHelper> helper, uint32_t handle);
    ~SaneDevice();
    SaneDevice(const SaneDevice&) = delete;
    SaneDevice& operator=(const SaneDevice&) = delete;

    const SANE_Option_Descriptor* Descriptor(SANE_Int option);
    SANE_Status Control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
    SANE_Status Start();
    SANE_Status Parameters(SANE_Parameters& p);
    SANE_Status Read(SANE_Byte* data, SANE_Int most, SANE_Int* length);
    void Cancel();
    // Cancels the scan now from another thread (see SaneHelper::Interrupt).
    void Interrupt() { helper_->Interrupt(handle_); }
    SaneHelper& Helper() { return *helper_; }

private:
    void Reload();

    std::shared_ptr<SaneHelper> helper_;
    uint32_t handle_;
    std::vector<std::unique_ptr<wire::StoredDescriptor>> descriptors_;
    SANE_Status pending_ = SANE_STATUS_GOOD;  // the status that came with the last data
};

}  // namespace quirelle::twaindsm
