// The dialog of a scanner source: the device's main settings (mode, resolution, scan area and
// paper source) read from its SANE options and written back when the user presses Scan. It is
// shown window-modal over the application and never blocks the caller: the source manager hears
// of the user's choice through a callback.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>
#include <functional>
#include <vector>

#include "twaindsm/sourcedialog.h"

namespace {

using Device = const QuirelleSaneOptions*;

const SANE_Option_Descriptor* Descriptor(Device h, SANE_Int i) {
    return h->descriptor(h->device, i);
}

SANE_Status ControlOption(Device h, SANE_Int i, SANE_Action action, void* value, SANE_Int* info) {
    return h->control(h->device, i, action, value, info);
}

int OptionIndex(Device h, const char* name) {
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor* d = Descriptor(h, i);
        if (!d) return -1;
        if (d->name && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) return i;
    }
}

QString GetString(Device h, int i) {
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    std::vector<char> value(static_cast<size_t>(std::max(d->size, 1)) + 1, 0);
    ControlOption(h, i, SANE_ACTION_GET_VALUE, value.data(), nullptr);
    return QString::fromUtf8(value.data());
}

double GetNumber(Device h, int i) {
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    std::vector<SANE_Word> value(
        static_cast<size_t>(std::max<SANE_Int>(d->size, sizeof(SANE_Word))) / sizeof(SANE_Word), 0);
    ControlOption(h, i, SANE_ACTION_GET_VALUE, value.data(), nullptr);
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(value[0]) : value[0];
}

void SetString(Device h, const char* name, const QString& text) {
    const int i = OptionIndex(h, name);
    if (i < 0) return;
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    const QByteArray bytes = text.toUtf8();
    std::vector<char> value(static_cast<size_t>(std::max<SANE_Int>(d->size, static_cast<SANE_Int>(bytes.size()) + 1)),
                            0);
    std::memcpy(value.data(), bytes.constData(), static_cast<size_t>(bytes.size()));
    ControlOption(h, i, SANE_ACTION_SET_VALUE, value.data(), nullptr);
}

void SetNumber(Device h, const char* name, double number) {
    const int i = OptionIndex(h, name);
    if (i < 0) return;
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    if (!SANE_OPTION_IS_SETTABLE(d->cap)) return;
    std::vector<SANE_Word> value(
        static_cast<size_t>(std::max<SANE_Int>(d->size, sizeof(SANE_Word))) / sizeof(SANE_Word),
        d->type == SANE_TYPE_FIXED ? SANE_FIX(number) : static_cast<SANE_Word>(number + 0.5));
    ControlOption(h, i, SANE_ACTION_SET_VALUE, value.data(), nullptr);
}

class SourceDialog : public QDialog {
public:
    SourceDialog(QWidget* parent, Device handle, const QString& title, bool settingsOnly,
                 QuirelleSourceDialogDone done, void* context)
        : QDialog(parent), handle_(handle), done_(done), context_(context) {
        setObjectName(QStringLiteral("QuirelleSourceDialog"));
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        auto* form = new QFormLayout;
        layout->addLayout(form);

        mode_ = StringCombo(SANE_NAME_SCAN_MODE, QStringLiteral("mode"));
        if (mode_) form->addRow(tr("Mode:"), mode_);
        const int res = OptionIndex(handle_, SANE_NAME_SCAN_RESOLUTION);
        if (res >= 0) {
            const SANE_Option_Descriptor* d = Descriptor(handle_, res);
            resolution_ = NumberBox(res, QStringLiteral("resolution"));
            if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
                resolutionList_ = new QComboBox(this);
                resolutionList_->setObjectName(QStringLiteral("resolution"));
                for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k) {
                    const SANE_Word w = d->constraint.word_list[k];
                    const double v = d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : w;
                    resolutionList_->addItem(QString::number(v), v);
                    if (v == GetNumber(handle_, res)) resolutionList_->setCurrentIndex(resolutionList_->count() - 1);
                }
                delete resolution_;
                resolution_ = nullptr;
                form->addRow(tr("Resolution (dpi):"), resolutionList_);
            } else {
                form->addRow(tr("Resolution (dpi):"), resolution_);
            }
        }
        const char* area[4] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y};
        const QString areaLabels[4] = {tr("Left (mm):"), tr("Top (mm):"), tr("Right (mm):"), tr("Bottom (mm):")};
        for (int k = 0; k < 4; ++k) {
            const int i = OptionIndex(handle_, area[k]);
            if (i < 0) continue;
            area_[k] = NumberBox(i, QString::fromLatin1(area[k]));
            form->addRow(areaLabels[k], area_[k]);
        }
        source_ = StringCombo(SANE_NAME_SCAN_SOURCE, QStringLiteral("source"));
        if (source_) form->addRow(tr("Paper source:"), source_);

        auto* buttons = new QDialogButtonBox(this);
        QPushButton* scan = buttons->addButton(settingsOnly ? tr("OK") : tr("Scan"), QDialogButtonBox::AcceptRole);
        scan->setObjectName(QStringLiteral("Scan"));
        scan->setDefault(true);
        QPushButton* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
        cancel->setObjectName(QStringLiteral("Cancel"));
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(this, &QDialog::finished, this, [this](int result) { Finish(result == QDialog::Accepted); });
    }

    // Ends the dialog without telling the source manager (it is closing the source).
    void Dismiss() {
        done_ = nullptr;
        hide();
        deleteLater();
    }

private:
    QComboBox* StringCombo(const char* name, const QString& object) {
        const int i = OptionIndex(handle_, name);
        if (i < 0) return nullptr;
        const SANE_Option_Descriptor* d = Descriptor(handle_, i);
        if (d->type != SANE_TYPE_STRING || d->constraint_type != SANE_CONSTRAINT_STRING_LIST) return nullptr;
        auto* box = new QComboBox(this);
        box->setObjectName(object);
        for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) box->addItem(QString::fromUtf8(*s));
        box->setCurrentText(GetString(handle_, i));
        box->setEnabled(SANE_OPTION_IS_SETTABLE(d->cap));
        return box;
    }
    QDoubleSpinBox* NumberBox(int i, const QString& object) {
        const SANE_Option_Descriptor* d = Descriptor(handle_, i);
        auto* box = new QDoubleSpinBox(this);
        box->setObjectName(object);
        box->setDecimals(d->type == SANE_TYPE_FIXED ? 1 : 0);
        box->setRange(0, 100000);
        if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
            const SANE_Range* r = d->constraint.range;
            auto value = [&](SANE_Word w) {
                return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w);
            };
            box->setRange(value(r->min), value(r->max));
        }
        box->setValue(GetNumber(handle_, i));
        box->setEnabled(SANE_OPTION_IS_SETTABLE(d->cap));
        return box;
    }

    void Apply() {
        // The source first: it can change the extent of the scan area.
        if (source_) SetString(handle_, SANE_NAME_SCAN_SOURCE, source_->currentText());
        if (mode_) SetString(handle_, SANE_NAME_SCAN_MODE, mode_->currentText());
        if (resolution_) SetNumber(handle_, SANE_NAME_SCAN_RESOLUTION, resolution_->value());
        if (resolutionList_) SetNumber(handle_, SANE_NAME_SCAN_RESOLUTION, resolutionList_->currentData().toDouble());
        const char* area[4] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y};
        for (int k = 0; k < 4; ++k)
            if (area_[k]) SetNumber(handle_, area[k], area_[k]->value());
    }

    void Finish(bool scan) {
        if (scan) Apply();
        QuirelleSourceDialogDone done = done_;
        done_ = nullptr;
        if (done) done(context_, scan ? 1 : 0);
        deleteLater();
    }

    Device handle_;
    QuirelleSourceDialogDone done_;
    void* context_;
    QComboBox* mode_ = nullptr;
    QComboBox* source_ = nullptr;
    QComboBox* resolutionList_ = nullptr;
    QDoubleSpinBox* resolution_ = nullptr;
    QDoubleSpinBox* area_[4] = {};
};

// The source's progress window while a scan runs: what is being scanned, how much of it, Cancel.
class ProgressWindow : public QDialog {
public:
    ProgressWindow(QWidget* parent, const QString& title, std::function<void()> cancel)
        : QDialog(parent), cancel_(std::move(cancel)) {
        setObjectName(QStringLiteral("QuirelleScanProgress"));
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        text_ = new QLabel(tr("Scanning"), this);
        text_->setObjectName(QStringLiteral("text"));
        bar_ = new QProgressBar(this);
        bar_->setObjectName(QStringLiteral("progress"));
        bar_->setRange(0, 0);
        button_ = new QPushButton(tr("Cancel"), this);
        button_->setObjectName(QStringLiteral("Cancel"));
        layout->addWidget(text_);
        layout->addWidget(bar_);
        layout->addWidget(button_, 0, Qt::AlignRight);
        connect(button_, &QPushButton::clicked, this, [this] { Cancel(); });
        setMinimumWidth(320);
    }
    void Show(const QString& text, int percent) {
        if (!cancelled_) text_->setText(text);
        if (percent < 0) {
            bar_->setRange(0, 0);
        } else {
            bar_->setRange(0, 100);
            bar_->setValue(percent);
        }
    }

protected:
    void reject() override { Cancel(); }  // Escape and the window's close button cancel too

private:
    void Cancel() {
        if (cancelled_) return;
        cancelled_ = true;
        text_->setText(tr("Cancelling..."));
        button_->setEnabled(false);
        cancel_();
    }

    std::function<void()> cancel_;
    QLabel* text_;
    QProgressBar* bar_;
    QPushButton* button_;
    bool cancelled_ = false;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int QuirelleSourceWait(void* parent, const char* title, int showProgress,
                                                              int (*status)(void*, char*, int, int*),
                                                              void (*cancel)(void*), void* context) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return -1;
    char text[256] = {0};
    int percent = -1;
    if (status(context, text, sizeof text, &percent)) return 0;
    QEventLoop loop;
    QPointer<ProgressWindow> window;
    if (showProgress) {
        window = new ProgressWindow(static_cast<QWidget*>(parent), QString::fromUtf8(title),
                                    [cancel, context] { cancel(context); });
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        window->Show(QString::fromUtf8(text), percent);
        window->show();
    }
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        text[0] = 0;
        if (status(context, text, sizeof text, &percent)) {
            loop.quit();
            return;
        }
        if (window) window->Show(QString::fromUtf8(text), percent);
    });
    timer.start();
    // Without a window of its own the wait takes no user input: the application cannot be used
    // for something else half way through a scan.
    loop.exec(showProgress ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    timer.stop();
    if (window) window->close();
    return 0;
}


__attribute__((visibility("default"))) void* QuirelleSourceDialogOpen(void* parent, const QuirelleSaneOptions* options,
                                                                      const char* title, int settingsOnly,
                                                                      QuirelleSourceDialogDone done, void* context) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !options) return nullptr;
    auto* dialog = new SourceDialog(static_cast<QWidget*>(parent), options, QString::fromUtf8(title),
                                    settingsOnly != 0, done, context);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->show();
    return dialog;
}

__attribute__((visibility("default"))) void QuirelleSourceDialogClose(void* dialog) {
    if (dialog) static_cast<SourceDialog*>(dialog)->Dismiss();
}

__attribute__((visibility("default"))) int QuirelleSourceSelect(void* parent, const char* const* names,
                                                                const char* const* titles, int count, int preselected) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || count <= 0) return count > 0 ? 0 : -1;
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << QStringLiteral("%1 (%2)").arg(QString::fromUtf8(titles[i]), QString::fromUtf8(names[i]));
    bool ok = false;
    const QString chosen = QInputDialog::getItem(static_cast<QWidget*>(parent), QObject::tr("Select Source"),
                                                 QObject::tr("Sources:"), items, preselected, false, &ok);
    return ok ? static_cast<int>(items.indexOf(chosen)) : -1;
}
}
