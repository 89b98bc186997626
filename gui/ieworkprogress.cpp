/*
 * Shows a delayed, window-modal progress dialog for work that runs on the GUI thread. Watch
 * replaces a TImageIO's OnProgress handler with one that calls Report, and the destructor puts the
 * old handler back and deletes the dialog. Step relabels the dialog and resets it to zero. Report
 * creates the dialog only after showAfterMs has passed since construction. It then processes
 * events so Cancel can be pressed, and passes a cancel on to the watched io through
 * CancelRequested.
 */
#include "gui/ieworkprogress.h"

#include <QApplication>
#include <QProgressDialog>
#include <algorithm>

#include "io/imageio.h"

namespace quirelle::gui {

// A shared, writable default, so a test can set it to 0 before constructing a WorkProgress.
int& WorkProgress::DefaultShowAfterMs() {
    static int ms = 500;
    return ms;
}

WorkProgress::WorkProgress(QWidget* owner, int showAfterMs) : owner_(owner), showAfterMs_(showAfterMs) { clock_.start(); }

WorkProgress::~WorkProgress() {
    if (io_) io_->OnProgress = std::move(previousHandler_);
    delete dialog_.data();
}

void WorkProgress::Watch(TImageIO& io) {
    io_ = &io;
    previousHandler_ = std::move(io.OnProgress);
    io.OnProgress = [this](TImageIO*, int32_t percent) { Report(percent); };
}

void WorkProgress::Step(const QString& label) {
    label_ = label;
    if (dialog_) {
        dialog_->setLabelText(label_);
        dialog_->setValue(0);
    }
    Report(0);
}

void WorkProgress::Report(int percent) {
    if (cancelled_) return;
    if (!dialog_) {
        if (clock_.elapsed() < showAfterMs_) return;
        dialog_ = new QProgressDialog(label_, QObject::tr("Cancel"), 0, 100, owner_);
        dialog_->setObjectName(QStringLiteral("WorkProgress"));
        dialog_->setWindowTitle(QApplication::applicationName());
        dialog_->setWindowModality(Qt::WindowModal);
        dialog_->setMinimumDuration(0);
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        QObject::connect(dialog_, &QProgressDialog::canceled, [this] {
            cancelled_ = true;
            if (io_) io_->CancelRequested = 1;
        });
        dialog_->show();
    }
    // Capped at 99 so the bar never reads complete while the step is still running.
    dialog_->setValue(std::clamp(percent, 0, 99));
    // The work runs on this thread: let the dialog paint and its Cancel button be pressed.
    QCoreApplication::processEvents();
    if (dialog_ && dialog_->wasCanceled()) cancelled_ = true;
    if (cancelled_ && io_) io_->CancelRequested = 1;
}

}  // namespace quirelle::gui
