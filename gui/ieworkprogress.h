// A progress bar with Cancel for work the wizard does while the user waits (loading a file,
// adding a page). It appears only when the work has taken longer than a moment, so quick work
// never flickers a window.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <functional>

class QProgressDialog;
class QWidget;

namespace quirelle {

class TImageIO;

namespace gui {

class WorkProgress {
public:
    // Shown once the work has run for showAfterMs (half a second for people; tests ask for 0).
    explicit WorkProgress(QWidget* owner, int showAfterMs = DefaultShowAfterMs());
    ~WorkProgress();
    WorkProgress(const WorkProgress&) = delete;
    WorkProgress& operator=(const WorkProgress&) = delete;

    // Routes io's progress reports here until the object goes; Cancel in the dialog sets io's
    // CancelRequested, which stops the engine's work.
    void Watch(TImageIO& io);
    // Starts the next step of the work ("Loading photo.jpg (2 of 5)").
    void Step(const QString& label);
    // A progress report in percent of the current step; shows the dialog when the work has run
    // long enough, and lets it (and the window) answer the user.
    void Report(int percent);
    bool Cancelled() const { return cancelled_; }

    static int& DefaultShowAfterMs();

private:
    QWidget* owner_;
    int showAfterMs_;
    QElapsedTimer clock_;
    QPointer<QProgressDialog> dialog_;
    QString label_;
    TImageIO* io_ = nullptr;
    std::function<void(TImageIO*, int32_t)> previousHandler_;
    bool cancelled_ = false;
};

}  // namespace gui
}  // namespace quirelle
