// The scanner thread of a source: it alone reads the device while a scan runs, one sheet after
// another as the plan says, and keeps each whole sheet until the application takes it. The
// application's thread never waits on SANE: it asks whether a result is ready and takes it.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "twaindsm/frame.h"

namespace quirelle::twaindsm {

class SaneDevice;

class Scanner {
public:
    struct Plan {
        int sheets = 1;       // how many sheets the application asked for; -1 every one there is
        bool feeder = false;  // a feeder goes on to the next sheet; a flatbed scans one
        double xResolution = 0, yResolution = 0;
        CleanOptions clean;  // each sheet is cleaned as it is complete; blank ones are left out
    };
    struct Result {
        enum class Kind { Sheet, End, Failed };
        Kind kind = Kind::End;
        Frame frame;                            // Sheet
        SANE_Status status = SANE_STATUS_GOOD;  // Failed: why (SANE_STATUS_CANCELLED when cancelled)
        int sheet = 0;                          // the sheet's number in this plan, from 1
    };
    struct Progress {
        bool active = false;                // a plan is being read
        int sheet = 0;                      // the sheet being read, from 1
        size_t received = 0, expected = 0;  // bytes of its current frame (expected 0: unknown)
    };

    explicit Scanner(SaneDevice& device);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Starts reading a plan; results of an earlier plan that were not taken are dropped.
    void Begin(const Plan& plan);
    // A result waits (Next returns at once).
    bool Ready() const;
    // The next result; waits for it. After the plan's last result, End.
    Result Next();
    // Looks at the next result's kind without taking it (waits like Next).
    Result::Kind PeekKind();
    // Ends the plan: a sheet being read is dropped (its result is Failed, SANE_STATUS_CANCELLED)
    // within a second; sheets already complete stay to be taken. Any thread may call it.
    void Cancel();
    // Ends the plan and drops every result not taken.
    void Reset();
    Progress Now() const;

private:
    void Loop();
    void Run(const Plan& plan);
    void Push(Result r);
    bool Cancelled() const { return cancel_.load(); }

    SaneDevice& device_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result> results_;
    bool hasPlan_ = false, running_ = false, ended_ = true, quit_ = false;
    Plan plan_;
    Progress progress_;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace quirelle::twaindsm
