#include "cli/pagepipeline.h"

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "cli/inputsource.h"
#include "image/iebitmap.h"
#include "io/iepage.h"
#include "io/imageio.h"
#include "params/ioparams.h"

namespace quirelle {

namespace {

// Where a worker hands its pages over, and learns whether more are wanted.
class PageHandOver {
public:
    virtual ~PageHandOver() = default;
    // Waits until the input's last page was taken; false when the run stops or the input's pages
    // are no longer wanted.
    virtual bool WaitEmpty(size_t input) = 0;
    virtual void Put(size_t input, MadePage page) = 0;
    virtual bool Dropped(size_t input) = 0;
    virtual bool Stopped() = 0;
};

// No page of the group of `input` from that input on is wanted any more.
template <typename Slot>
void DropGroup(std::vector<Slot>& slots, size_t input) {
    const size_t group = slots[input].group;
    for (size_t i = input; i < slots.size() && slots[i].group == group; ++i) slots[i].dropped = true;
}

// Per input: the page a worker has made and the writer has not yet taken (at most one), whether
// the input is finished, and whether its pages are no longer wanted (its group was skipped).
class PageSlots final : public PageHandOver {
public:
    explicit PageSlots(const std::vector<PageInput>& inputs) : slots_(inputs.size()) {
        for (size_t i = 0; i < inputs.size(); ++i) slots_[i].group = inputs[i].group;
    }

    // The next input for a worker to take; false when there is none or the run stops.
    bool NextInput(size_t& input) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!stop_ && next_ < slots_.size() && slots_[next_].dropped) ++next_;
        if (stop_ || next_ >= slots_.size()) return false;
        input = next_++;
        return true;
    }
    bool WaitEmpty(size_t input) override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || slots_[input].dropped || !slots_[input].page; });
        return !stop_ && !slots_[input].dropped;
    }
    void Put(size_t input, MadePage page) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slots_[input].dropped) return;
        slots_[input].page = std::move(page);
        changed_.notify_all();
    }
    void Finish(size_t input) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[input].done = true;
        changed_.notify_all();
    }
    // The input's next page, or nothing once the input is finished (or dropped, or the run stopped).
    std::optional<MadePage> Take(size_t input) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || slots_[input].dropped || slots_[input].page || slots_[input].done; });
        if (slots_[input].dropped || !slots_[input].page) return std::nullopt;
        std::optional<MadePage> page = std::move(slots_[input].page);
        slots_[input].page.reset();
        changed_.notify_all();
        return page;
    }
    // No page of the input's group from this input on is wanted any more.
    void DropGroupFrom(size_t input) {
        std::lock_guard<std::mutex> lock(mutex_);
        DropGroup(slots_, input);
        for (Slot& slot : slots_)
            if (slot.dropped) slot.page.reset();
        changed_.notify_all();
    }
    bool Dropped(size_t input) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_[input].dropped;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    bool Stopped() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

private:
    struct Slot {
        std::optional<MadePage> page;
        size_t group = 0;
        bool done = false;
        bool dropped = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    size_t next_ = 0;
    bool stop_ = false;
};

// The hand-over of a run made on the calling thread alone: each page goes to take() as soon as it
// is made, with no thread to start and no waiting in between.
class DirectHandOver final : public PageHandOver {
public:
    DirectHandOver(const std::vector<PageInput>& inputs, const std::function<PageFlow(MadePage&)>& take)
        : slots_(inputs.size()), take_(take) {
        for (size_t i = 0; i < inputs.size(); ++i) slots_[i].group = inputs[i].group;
    }

    bool WaitEmpty(size_t input) override { return !Stopped() && !slots_[input].dropped; }
    void Put(size_t input, MadePage page) override {
        if (Stopped() || slots_[input].dropped) return;
        try {
            const PageFlow flow = take_(page);
            if (flow == PageFlow::Stop) stop_ = true;
            if (flow == PageFlow::SkipGroup) DropGroup(slots_, input);
        } catch (...) {
            // Raised again once the input's reading has unwound (a scan's driver lies between).
            failure_ = std::current_exception();
        }
    }
    bool Dropped(size_t input) override { return slots_[input].dropped; }
    bool Stopped() override { return stop_ || failure_; }
    void RaiseFailure() {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    struct Slot {
        size_t group = 0;
        bool dropped = false;
    };
    std::vector<Slot> slots_;
    const std::function<PageFlow(MadePage&)>& take_;
    bool stop_ = false;
    std::exception_ptr failure_;
};

// Makes every page of one input through the page road and hands each over.
class InputWorker {
public:
    InputWorker(const PageSettings& settings, PageHandOver& slots) : runSettings_(settings), slots_(slots) {}

    void Run(size_t index, const PageInput& item) {
        settings_ = item.settings ? item.settings : &runSettings_;
        if (item.scan) {
            Scan(index, item);
            return;
        }
        // Addresses and standard input are read into memory here, once; a file is the road's to
        // read (once, for all its pages).
        InputSource input(item.text);
        std::string failure = FetchInput(input, io_);
        std::optional<PageSource> source;
        if (failure.empty())
            source = input.inMemory ? PageSource::Memory(input.Shown(), input.data, input.extensionHint)
                                    : PageSource::File(input.name, input.Shown());
        int32_t pages = 1;
        for (int32_t page = 0; page < pages; ++page) {
            if (!slots_.WaitEmpty(index)) return;
            MadePage made;
            made.input = item.text;
            made.group = item.group;
            made.page = page;
            if (failure.empty()) {
                PageOptions options = settings_->page;
                options.Page = page;
                PageResult result = MakePage(*source, options);
                if (result) {
                    if (page == 0) pages = result.Page->InputPages;
                    made.finished = std::move(result.Page);
                } else {
                    failure = result.Failure->Text;
                }
            }
            made.pages = pages;
            if (!failure.empty()) {
                made.failure = failure;
                made.finished.reset();
                slots_.Put(index, std::move(made));
                return;  // the rest of a failed input is not tried
            }
            slots_.Put(index, std::move(made));
        }
    }

private:
    // Every image an acquisition source delivers, each a page. One source is used at a time in
    // the whole program: two workers must not talk to the same device at once.
    void Scan(size_t index, const PageInput& item) {
        const std::string& id = item.text;
        std::lock_guard<std::mutex> oneAtATime(ScanLock());
        if (!acquire_) acquire_ = std::make_unique<TIEAcquireParams>(io_);
        TIEAcquireParams& acquire = *acquire_;
        auto fail = [&](const std::string& text, int32_t page) {
            MadePage made;
            made.input = id;
            made.group = item.group;
            made.page = page;
            made.failure = text;
            slots_.Put(index, std::move(made));
        };
        if (!slots_.WaitEmpty(index)) return;
        if (!acquire.SetSourceFromId(id)) {
            const std::string why = acquire.SelectFailure();
            return fail(
                PageFailureText(id, 0, why.empty() ? "no such acquisition source (--list-sources shows them)" : why),
                0);
        }
        // Nobody is there to answer a dialog.
        acquire.TwainSide().ShowDialog = false;
        std::vector<std::string> notes;
        acquire.ApplySettings(settings_->scan, notes);
        for (const std::string& note : notes) std::fprintf(stderr, "quirelle-convert: %s\n", note.c_str());
        int32_t pages = 0;
        std::string pageFailure;
        const auto onPage = [&](TIEBitmap& bitmap, TIOParamsVals& params) {
            PageSource source = PageSource::Image(id, bitmap, params);
            PageResult result = MakePage(source, settings_->page, io_);
            // The decoded pixels are not needed any more; only the encoded page is held.
            bitmap.FreeStorage();
            if (!result) {
                pageFailure = result.Failure->Text;
                return false;
            }
            MadePage made;
            made.input = id;
            made.group = item.group;
            made.page = pages++;
            made.finished = std::move(result.Page);
            slots_.Put(index, std::move(made));
            // The next sheet is scanned once this page has joined the document.
            return slots_.WaitEmpty(index);
        };
        const bool ok = acquire.AcquirePages(*io_.Bitmap(), io_.Params(), false, nullptr, onPage);
        if (!pageFailure.empty()) return fail(pageFailure, pages);
        if (ok || slots_.Stopped() || slots_.Dropped(index)) return;
        std::string reason = acquire.LastFailure();
        if (reason.empty()) reason = pages > 0 ? "the scan was stopped" : "the source delivered no image";
        if (slots_.WaitEmpty(index)) fail(PageFailureText(id, 0, reason), pages);
    }

    static std::mutex& ScanLock() {
        static std::mutex lock;
        return lock;
    }

    const PageSettings& runSettings_;
    const PageSettings* settings_ = nullptr;  // the settings of the input being made
    PageHandOver& slots_;
    // The worker's I/O object: the address settings of downloads, and the buffer and parameter
    // set scans are acquired into.
    TImageIO io_;
    // The acquisition front end for scan inputs, made on the first one.
    std::unique_ptr<TIEAcquireParams> acquire_;
};

}  // namespace

void MakePages(const std::vector<PageInput>& inputs, const PageSettings& settings, int workers,
               const std::function<PageFlow(MadePage&)>& take, const std::function<void(size_t group)>& groupEnd) {
    const int count = std::max(1, std::min<int>(workers, static_cast<int>(std::max<size_t>(inputs.size(), 1))));
    const auto endOfGroup = [&](size_t input) {
        return groupEnd && (input + 1 == inputs.size() || inputs[input + 1].group != inputs[input].group);
    };
    if (count == 1) {
        // One worker would only take turns with this thread, page by page: the pages are made here.
        DirectHandOver direct(inputs, take);
        InputWorker worker(settings, direct);
        for (size_t input = 0; input < inputs.size(); ++input) {
            if (!direct.Dropped(input)) worker.Run(input, inputs[input]);
            direct.RaiseFailure();
            if (direct.Stopped()) break;
            if (endOfGroup(input)) groupEnd(inputs[input].group);
        }
        return;
    }
    PageSlots slots(inputs);
    std::vector<std::thread> threads;
    for (int w = 0; w < count; ++w) {
        threads.emplace_back([&] {
            InputWorker worker(settings, slots);
            size_t input = 0;
            while (slots.NextInput(input)) {
                worker.Run(input, inputs[input]);
                slots.Finish(input);
            }
        });
    }
    try {
        for (size_t input = 0; input < inputs.size(); ++input) {
            while (std::optional<MadePage> page = slots.Take(input)) {
                const PageFlow flow = take(*page);
                if (flow == PageFlow::Stop) slots.Stop();
                if (flow == PageFlow::SkipGroup) slots.DropGroupFrom(input);
                if (flow != PageFlow::Next) break;
            }
            if (slots.Stopped()) break;
            if (endOfGroup(input)) groupEnd(inputs[input].group);
        }
    } catch (...) {
        slots.Stop();
        for (std::thread& t : threads) t.join();
        throw;
    }
    slots.Stop();
    for (std::thread& t : threads) t.join();
}

}  // namespace quirelle
