/*
 * Runs scans on a thread of its own. Begin stores a plan and wakes Loop, which hands a copy to
 * Run; Run drives the device sheet by sheet and frame by frame and queues each result with Push.
 * The application takes results with Next or PeekKind, or polls Ready and Now. One mutex and one
 * condition variable, notified on every change, guard the queue and the flags hasPlan_, running_
 * and ended_; cancel_ is atomic so Run can test it between reads without the lock.
 */
#include "twaindsm/scanner.h"

#include <vector>

#include "twaindsm/saneclient.h"

namespace quirelle::twaindsm {

// The thread starts in the initializer list; thread_ is the last member declared, so every field
// Loop touches is built before it runs.
Scanner::Scanner(SaneDevice& device) : device_(device), thread_([this] { Loop(); }) {}

Scanner::~Scanner() {
    // Cancel comes first so a running plan ends soon: Loop looks at quit_ only between plans, so
    // join waits for Run to return.
    Cancel();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Scanner::Begin(const Plan& plan) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An earlier plan still being read is ended first.
    if (running_ || hasPlan_) {
        // Cancel takes mutex_ itself, so the lock is released around it; the wait lasts until Loop
        // has finished the old Run and cleared both flags.
        lock.unlock();
        Cancel();
        lock.lock();
        changed_.wait(lock, [this] { return !running_ && !hasPlan_; });
    }
    results_.clear();
    plan_ = plan;
    hasPlan_ = true;
    ended_ = false;
    // Cleared only after the old Run has ended; clearing it earlier would let the old Run go on
    // reading.
    cancel_ = false;
    progress_ = Progress{};
    progress_.active = true;
    changed_.notify_all();
}

bool Scanner::Ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !results_.empty() || ended_;
}

Scanner::Result Scanner::Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !results_.empty() || ended_; });
    // Empty with ended_ set means the plan's End was already taken or no plan was begun, so a
    // default Result, of kind End, is returned.
    if (results_.empty()) return Result{};
    Result r = std::move(results_.front());
    results_.pop_front();
    return r;
}

Scanner::Result::Kind Scanner::PeekKind() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !results_.empty() || ended_; });
    return results_.empty() ? Result::Kind::End : results_.front().kind;
}

void Scanner::Cancel() {
    bool running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = running_ || hasPlan_;
        if (running) cancel_ = true;
    }
    // A read that waits on the device is cancelled at once, not at its end.
    if (running) device_.Interrupt();
    changed_.notify_all();
}

void Scanner::Reset() {
    Cancel();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !running_ && !hasPlan_; });
    results_.clear();
    ended_ = true;
}

Scanner::Progress Scanner::Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
}

void Scanner::Push(Result r) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(r));
    changed_.notify_all();
}

void Scanner::Loop() {
    for (;;) {
        Plan plan;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return quit_ || hasPlan_; });
            // quit_ is checked first, so a plan still waiting when the destructor runs is dropped
            // unread.
            if (quit_) return;
            plan = plan_;
            running_ = true;
        }
        Run(plan);
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared only after Run has pushed its last result, so a waiter in Begin or Reset wakes
        // to a finished plan and Next reports End once the queue is drained.
        running_ = false;
        hasPlan_ = false;
        ended_ = true;
        progress_.active = false;
        changed_.notify_all();
    }
}

void Scanner::Run(const Plan& plan) {
    std::vector<uint8_t> buffer(1 << 20);
    auto fail = [&](SANE_Status st, int sheet) {
        device_.Cancel();
        Result r;
        r.kind = Result::Kind::Failed;
        // While cancel_ is set, any failure, including one a read returns after Interrupt, is
        // reported as SANE_STATUS_CANCELLED.
        r.status = Cancelled() ? SANE_STATUS_CANCELLED : st;
        r.sheet = sheet;
        Push(std::move(r));
    };
    // Sheets handed on, and blank sheets left out (they do not count towards the plan's sheets).
    int delivered = 0, leftOut = 0;
    // Negative sheets reads until the feeder is empty. Blank sheets do not count: with sheets 2
    // and sheet 1 blank, sheets 2 and 3 are delivered and the loop stops at delivered 2.
    for (int n = 1; plan.sheets < 0 || delivered < plan.sheets; ++n) {
        if (Cancelled()) return fail(SANE_STATUS_CANCELLED, n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.sheet = n;
            progress_.received = progress_.expected = 0;
        }
        FrameBuilder builder;
        SANE_Status st = device_.Start();
        if (st != SANE_STATUS_GOOD) {
            // An empty feeder after the first sheet is the end of the stack, not a failure.
            if (st == SANE_STATUS_NO_DOCS && n > 1) break;
            return fail(st, n);
        }
        for (;;) {
            SANE_Parameters p{};
            st = device_.Parameters(p);
            if (st != SANE_STATUS_GOOD) return fail(st, n);
            if (!builder.BeginFrame(p)) return fail(SANE_STATUS_UNSUPPORTED, n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                progress_.received = 0;
                progress_.expected = builder.Expected();
            }
            for (;;) {
                if (Cancelled()) return fail(SANE_STATUS_CANCELLED, n);
                SANE_Int len = 0;
                st = device_.Read(buffer.data(), static_cast<SANE_Int>(buffer.size()), &len);
                if (st == SANE_STATUS_EOF) break;
                if (st != SANE_STATUS_GOOD) return fail(st, n);
                builder.Add(buffer.data(), static_cast<size_t>(std::max<SANE_Int>(len, 0)));
                std::lock_guard<std::mutex> lock(mutex_);
                progress_.received = builder.Received();
            }
            // True means the sheet is whole; false means another frame follows, started with
            // another Start.
            if (builder.EndFrame()) break;
            // The next pass of a three-pass scan.
            st = device_.Start();
            if (st != SANE_STATUS_GOOD) return fail(st, n);
        }
        Result r;
        r.kind = Result::Kind::Sheet;
        r.sheet = n;
        r.frame = builder.Take(plan.xResolution, plan.yResolution);
        if (r.frame.rows <= 0) return fail(SANE_STATUS_IO_ERROR, n);
        // CleanFrame returning false means the sheet was found blank: it is counted, not pushed.
        if (CleanFrame(r.frame, plan.clean)) {
            Push(std::move(r));
            ++delivered;
        } else {
            ++leftOut;
        }
        if (!plan.feeder) break;
    }
    // The batch is over: the device may end it (and feed out the last sheet).
    device_.Cancel();
    // Every sheet was blank: the application gets no image, as when a scan is cancelled.
    if (delivered == 0 && leftOut > 0) {
        // Here sheet holds how many sheets were left out, not a sheet's number.
        Result r;
        r.kind = Result::Kind::Failed;
        r.status = SANE_STATUS_CANCELLED;
        r.sheet = leftOut;
        return Push(std::move(r));
    }
    // A failure returns earlier and pushes no End; Next then reports End from ended_ alone.
    Push(Result{});
}

}  // namespace quirelle::twaindsm
