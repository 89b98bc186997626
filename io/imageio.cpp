/*
 * Implements the image I/O object: acquisition, one-page PostScript and PDF saves, and multi-page
 * documents, all on one buffer and one parameter set. Operations that may run in the background
 * check UseBackground; when it holds, they pass TIEIOThread::Start a lambda that calls the same
 * method again. The worker records its thread id before making that call, so InWorkerThread is
 * true there and the call runs in place instead of starting another worker. Notices from a worker
 * are posted to the view's message queue, and are skipped once the object is gone; otherwise they
 * are delivered directly. A document is begun, given any number of pages, then ended or abandoned;
 * the destructor waits for workers and ends both kinds.
 */
#include "io/imageio.h"

#include <algorithm>
#include <system_error>

#include "io/ieengine.h"
#include "io/iepage.h"
#include "output/pdf/iepdfpages.h"
#include "output/postscript/iepsdoc.h"
#include "params/ieformatid.h"
#include "platform/ieclock.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"

namespace quirelle {

// =============================================================================================
// Workers

TIEIOThread::TIEIOThread(TImageIO& owner, Kind kind, std::function<void()> operation)
    : owner_(owner), kind_(kind), operation_(std::move(operation)) {}

// The worker is registered and idle_ reset before its thread exists, so a WaitForWorkers right
// after Start already counts it. When no thread can be made, Run executes on the caller's thread;
// it records that thread's id, so the re-called operation still runs in place.
void TIEIOThread::Start(TImageIO& owner, Kind kind, std::function<void()> operation) {
    auto* worker = new TIEIOThread(owner, kind, std::move(operation));
    {
        std::lock_guard<std::mutex> guard(owner.lock_);
        owner.workers_.push_back(worker);
        owner.idle_.Reset();
    }
    try {
        std::thread([worker] { worker->Run(); }).detach();
    } catch (const std::system_error&) {
        // No thread could be started: run the operation here instead.
        worker->Run();
    }
}

// The id is stored under lock_ because InWorkerThread reads the list from other threads.
void TIEIOThread::Run() {
    {
        std::lock_guard<std::mutex> guard(owner_.lock_);
        threadId_ = std::this_thread::get_id();
    }
    try {
        operation_();
    } catch (...) {
        std::lock_guard<std::mutex> guard(owner_.lock_);
        owner_.CancelRequested = 1;
    }
    TImageIO& owner = owner_;
    {
        std::lock_guard<std::mutex> guard(owner.lock_);
        owner.workers_.erase(std::remove(owner.workers_.begin(), owner.workers_.end(), this), owner.workers_.end());
        if (owner.workers_.empty()) owner.idle_.Set();
    }
    // Start allocated the worker and nothing else frees it; no member is used after this line.
    delete this;
}

// =============================================================================================
// Construction

TImageIO::TImageIO()
    : ownedBuffer_(std::make_unique<TIEBitmap>()), ownsBuffer_(true), alive_(std::make_shared<TImageIO*>(this)) {
    // buffer_ is what every operation uses; here it points into ownedBuffer_, which keeps it alive
    // for the object's lifetime.
    buffer_ = ownedBuffer_.get();
    InitializeEngine();  // the default codec hooks every new parameter set copies
    params_ = std::make_unique<TIOParamsVals>(this);
}

// ownsBuffer_ is false only when a buffer is passed in, and UseBackground requires that, so only
// objects working on a borrowed buffer run operations on workers.
TImageIO::TImageIO(TIEBitmap* buffer, IImageViewLink* view)
    : ownsBuffer_(buffer == nullptr), view_(view), alive_(std::make_shared<TImageIO*>(this)) {
    if (buffer) {
        buffer_ = buffer;
    } else {
        ownedBuffer_ = std::make_unique<TIEBitmap>();
        buffer_ = ownedBuffer_.get();
    }
    InitializeEngine();
    params_ = std::make_unique<TIOParamsVals>(this);
}

TImageIO::~TImageIO() {
    // Workers capture this, so they must end before anything is torn down; false lets them finish
    // instead of cancelling them.
    WaitForWorkers(false);
    // An open document is completed, also when the program ends in the middle of it. Errors
    // cannot be reported from here; the files are closed in any case.
    try {
        EndPsDocument();
    } catch (...) {
    }
    try {
        EndPdfDocument();
    } catch (...) {
    }
    // Notices already queued hold a weak pointer to alive_; once it is reset their handlers skip
    // the delivery that would touch this object.
    alive_.reset();
    view_ = nullptr;
}

// =============================================================================================
// Supporting operations

bool TImageIO::PrepareBuffer(uint16_t allowedFormats) {
    if (!buffer_) return false;
    // The picture is copied only when no view is attached.
    if (picture_ && !view_) buffer_->CopyFrom(*picture_);
    if (allowedFormats != 0) {
        const PixelFormatCode format = buffer_->Format();
        // Bit n of the mask allows pixel format n: a mask of 0b100 allows format 2 only. Formats
        // 16 and above cannot have a bit in 16 bits and are refused.
        if (format >= 16 || !(allowedFormats & (1u << format))) return false;
    }
    return true;
}

ProgressRecord TImageIO::PreparePage() {
    const PixelFormatCode format = buffer_->Format();
    // An empty buffer is left as it is; ie1g and ie24RGB are written unchanged.
    if (format != ie24RGB && format != ie1g && !buffer_->IsEmpty()) {
        if (!buffer_->ConvertFormat(ie24RGB))
            throw EIEException("Not enough memory to convert the image to 24-bit colour for the page.");
    }
    // Cleared so that an earlier cancel does not stop this page; the writer watches the same byte
    // through progress.CancelFlag.
    CancelRequested = 0;
    ProgressRecord progress;
    progress.ProgressNotify = [this](TImageIO* sender, int32_t percent) { ReportProgress(sender, percent); };
    progress.ProgressSender = this;
    progress.CancelFlag = &CancelRequested;
    return progress;
}

bool TImageIO::InWorkerThread() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(lock_);
    // Compares the calling thread with every registered worker; both UseBackground and PostToView
    // depend on this answer.
    for (const TIEIOThread* worker : workers_)
        if (worker->ThreadId() == self) return true;
    return false;
}

int32_t TImageIO::WorkerCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int32_t>(workers_.size());
}

void TImageIO::WaitForWorkers(bool cancel) {
    // The count is checked again after each wake-up, because another worker may have been
    // registered between the last one setting idle_ and this thread running.
    for (;;) {
        size_t count;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Set on every round, so a worker started while waiting is asked to stop too.
            if (cancel) CancelRequested = 1;
            count = workers_.size();
        }
        if (count == 0) return;
        idle_.Wait();
    }
}

// Not on a worker: otherwise the re-call a worker makes would start yet another worker.
bool TImageIO::UseBackground() { return !ownsBuffer_ && RunInBackground && !InWorkerThread(); }

bool TImageIO::PostToView(uint32_t message, int32_t param, std::function<void()> deliver) {
    // Posting is only for workers; the main thread, and objects without a windowed view, get false
    // and deliver directly.
    if (!view_ || !view_->HasParentWindow() || !InWorkerThread()) return false;
    std::weak_ptr<TImageIO*> alive = alive_;
    PostedMessage posted;
    posted.Message = message;
    posted.Param = param;
    posted.Handler = [alive, deliver = std::move(deliver)](const PostedMessage&) {
        // If the object was destroyed before the queue runs this handler, the weak pointer is
        // expired and deliver is not called.
        if (alive.lock()) deliver();
    };
    MainMessageQueue().Post(std::move(posted));
    return true;
}

void TImageIO::ReportProgress(TImageIO* sender, int32_t percent) {
    if (!OnProgress) return;
    if (PostToView(kMsgProgress, percent, [this, sender, percent] {
            // Checked again at delivery, since the handler may have been cleared while the notice
            // waited in the queue.
            if (OnProgress) OnProgress(sender, percent);
        }))
        return;
    OnProgress(sender, percent);
}

void TImageIO::ReportFinish() {
    // Every finish is preceded by a 100 percent report.
    ReportProgress(this, 100);
    if (!OnFinishWork) return;
    if (PostToView(kMsgFinishWork, 0, [this] {
            if (OnFinishWork) OnFinishWork(this);
        }))
        return;
    OnFinishWork(this);
}

// =============================================================================================
// Acquisition

bool TImageIO::SelectAcquireSource(uint8_t apis) {
    AcquireSide* acquire = AcquireParams();
    return acquire && acquire->SelectSource(apis);
}

bool TImageIO::Acquire(bool resetParams) {
    // While an acquisition is in progress a nested call does nothing and reports success.
    if (acquiring_) return true;  // an acquisition is already open
    if (UseBackground()) {
        TIEIOThread::Start(*this, TIEIOThread::kFlag, [this, resetParams] { Acquire(resetParams); });
        return true;
    }
    CancelRequested = 0;
    AcquireSide* acquire = AcquireParams();
    if (!buffer_ || !acquire) {
        // The finish is reported even when nothing can be acquired, so listeners waiting for it
        // are not left waiting.
        ReportFinish();
        return false;
    }
    if (resetParams) params_->ResetParams();
    acquiring_ = true;
    bool acquired = false;
    try {
        acquired = acquire->AcquireInto(*buffer_, *params_, params_->NativePixelFormat,
                                        [this](TImageIO* sender, int32_t percent) { ReportProgress(sender, percent); });
    } catch (...) {
        // The flag is cleared and the finish reported before the exception goes on; on a worker,
        // Run then turns it into CancelRequested.
        acquiring_ = false;
        ReportFinish();
        throw;
    }
    acquiring_ = false;
    // TWAIN sources may scan with different horizontal and vertical resolutions.
    if (acquired && acquire->SelectedApi() == ApiTwain && AutoAdjustDPI)
        EqualizeResolution(*buffer_, *params_, FilteredAdjustDPI);
    // Both resolutions reach the view in one update bracket; the repaint is posted when on a
    // worker, otherwise done here.
    if (acquired && view_) {
        view_->BeginUpdate();
        view_->SetDpiX(params_->ResolutionX);
        view_->SetDpiY(params_->ResolutionY);
        view_->EndUpdate();
        if (!PostToView(kMsgUpdateView, 0, [view = view_] { view->Update(); })) view_->Update();
    }
    ReportFinish();
    return acquired;
}

// =============================================================================================
// PostScript documents

void TImageIO::BeginPsDocument(const std::filesystem::path& path, FileOpenMode creation) {
    CancelRequested = 0;
    // Beginning a second document completes the first rather than abandoning it.
    if (psState_ || psStream_) EndPsDocument();
    // Any mode other than OpenCreateNew is treated as OpenCreate.
    auto stream = std::make_unique<TIEWideFileStream>(path, creation == OpenCreateNew ? OpenCreateNew : OpenCreate);
    // The header is written before the members are set: if creating the file or writing the header
    // throws, the local stream closes the file and no document counts as open.
    psState_ = PsOpenDocument(*stream, *params_, DocumentDate());
    psStream_ = std::move(stream);
}

void TImageIO::AddPsPage() {
    if (!psState_ || !psStream_) return;
    // A page is skipped without notice when there is no buffer.
    if (!PrepareBuffer(0)) return;
    ProgressRecord progress = PreparePage();
    PsAppendPage(*psState_, *psStream_, *buffer_, *params_, progress);
}

void TImageIO::EndPsDocument() {
    // The state and the file are released in every case, also when the trailer cannot be written.
    std::unique_ptr<TIEWideFileStream> stream = std::move(psStream_);
    std::unique_ptr<PsDocState> state = std::move(psState_);
    if (state && stream) PsCloseDocument(state, *stream);
}

void TImageIO::AbandonPsDocument() {
    // No trailer is written; the stream's release closes the file as it stands.
    psState_.reset();
    psStream_.reset();
}

void TImageIO::SaveSinglePage(TStream& stream, SinglePageWriter writer) {
    CancelRequested = 0;
    struct Finish {
        TImageIO& io;
        // The destructor reports the finish on a normal return, on the early return below and on
        // an exception; its own exceptions are swallowed, since a throw during unwinding would end
        // the program.
        ~Finish() {
            try {
                io.ReportFinish();
            } catch (...) {
            }
        }
    } finish{*this};
    if (!PrepareBuffer(0)) return;
    ProgressRecord progress = PreparePage();
    writer(stream, *buffer_, *params_, progress);
}

void TImageIO::SavePsToStream(TStream& stream) {
    if (UseBackground()) {
        // The stream is captured by reference, so the caller must keep it alive until the worker
        // is done (OnFinishWork or WaitForWorkers).
        TIEIOThread::Start(*this, TIEIOThread::kStream, [this, &stream] { SavePsToStream(stream); });
        return;
    }
    SaveSinglePage(stream, PsWriteSinglePage);
}

void TImageIO::SaveToNewFile(const std::filesystem::path& path, SinglePageWriter writer, int32_t formatId) {
    {
        TIEWideFileStream file(path, OpenCreate);
        try {
            SaveSinglePage(file, writer);
        } catch (...) {
            // A document that could not be completed is not left behind half written (only a
            // regular file is removed: a device such as /dev/stdout stays).
            std::error_code ec;
            if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
            throw;
        }
    }
    // Reached only when the save did not throw, so SourcePath and FormatId name only files that
    // were written.
    params_->SourcePath = path;
    params_->FormatId = formatId;
}

void TImageIO::SavePsToFile(const std::filesystem::path& path) {
    if (UseBackground()) {
        TIEIOThread::Start(*this, TIEIOThread::kPath, [this, path] { SavePsToFile(path); });
        return;
    }
    SaveToNewFile(path, PsWriteSinglePage, iofmtPS);
}

// =============================================================================================
// Finished pages

void TImageIO::AddFinishedPage(const FinishedPage& page) {
    // Each document receives the page only when the page carries that kind's encoding, so one page
    // may go to both open documents.
    if (page.Pdf && pdfState_ && pdfStream_)
        PdfAppendPageImage(*pdfState_, *page.Pdf, params_->PdfMediaWidth, params_->PdfMediaHeight, page.Words,
                           page.QuarterTurns);
    if (page.PostScript && psState_ && psStream_)
        PsAppendPageImage(*psState_, *psStream_, *page.PostScript, params_->PsMediaWidth, params_->PsMediaHeight,
                          page.QuarterTurns);
}

// =============================================================================================
// PDF documents

void TImageIO::BeginPdfDocument(const std::filesystem::path& path, FileOpenMode creation) {
    CancelRequested = 0;
    // Beginning a second document completes the first rather than abandoning it.
    if (pdfState_ || pdfStream_) EndPdfDocument();
    auto stream = std::make_unique<TIEWideFileStream>(path, creation == OpenCreateNew ? OpenCreateNew : OpenCreate);
    // The file is created first: when that throws, no PDF state is made. The standard is fixed
    // here, so later changes to PdfStandard do not affect this document.
    pdfState_ = PdfOpenDocument(params_->PdfStandard);
    pdfStream_ = std::move(stream);
}

void TImageIO::AddPdfPage() {
    if (!pdfState_ || !pdfStream_) return;
    if (!PrepareBuffer(0)) return;
    ProgressRecord progress = PreparePage();
    PdfAppendImagePage(*pdfState_, *buffer_, *params_, progress);
}

void TImageIO::EndPdfDocument() {
    // Moved into locals first, so the members are empty, and the document closed, even when
    // writing throws.
    std::unique_ptr<TIEWideFileStream> stream = std::move(pdfStream_);
    std::unique_ptr<PdfDocState> state = std::move(pdfState_);
    if (state && stream) PdfCloseDocument(state, *stream, *params_, DocumentDate());
}

void TImageIO::AbandonPdfDocument() {
    pdfState_.reset();
    pdfStream_.reset();
}

void TImageIO::SavePdfToStream(TStream& stream) {
    if (UseBackground()) {
        TIEIOThread::Start(*this, TIEIOThread::kStream, [this, &stream] { SavePdfToStream(stream); });
        return;
    }
    SaveSinglePage(stream, PdfWriteSinglePage);
}

void TImageIO::SavePdfToFile(const std::filesystem::path& path) {
    if (UseBackground()) {
        TIEIOThread::Start(*this, TIEIOThread::kPath, [this, path] { SavePdfToFile(path); });
        return;
    }
    SaveToNewFile(path, PdfWriteSinglePage, iofmtPDF);
}

}  // namespace quirelle
