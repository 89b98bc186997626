/*
 * Provides the Qt side of the acquisition interface: a modal form that lists sources with
 * owner-drawn items, an application-wide event filter that drops input to the owner window while a
 * source works, and the callbacks that InstallAcquireUi stores in AcquireUi(). Each list item
 * keeps its source's raw string under Qt::UserRole; the delegate decodes that string to pick an
 * icon, and ChosenSource hands it back. ChooseWhileListing runs the device listing on a worker
 * thread and shows the form filled or busy depending on whether the listing ends within 250 ms.
 * RemoveAcquireUi clears the callbacks and deletes the shared filter that InstallAcquireUi
 * created.
 */
#include "gui/ieacquireform.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "acquire/iexAcquire.h"
#include "gui/ieartwork.h"
#include "gui/iedialogs.h"

namespace quirelle::gui {

namespace {

// Draws each item as its kind's icon and its text (the name people know the device by).
class SourceDelegate : public QStyledItemDelegate {
public:
    // Parented to the form, so the delegate is deleted with it; it keeps form_ only to reach the
    // form's icons.
    explicit SourceDelegate(TiexAcquireForm* form) : QStyledItemDelegate(form), form_(form) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The raw string is decoded again on every paint, so the icon always follows the kind
        // encoded in the item's own data.
        const TIEAcquireSource source = AcquireSourceFromRaw(index.data(Qt::UserRole).toString().toStdString());
        painter->save();
        const bool selected = option.state & QStyle::State_Selected;
        painter->fillRect(option.rect, selected ? option.palette.highlight() : option.palette.base());
        painter->setPen(selected ? option.palette.highlightedText().color() : option.palette.text().color());
        int x = option.rect.left() + 2;
        // A source whose Api is ApiNone gets no icon, but its text still starts 20 px in, so all
        // names line up.
        if (source.Api != ApiNone) {
            // Camera maps to 1, drive to 2, and any other kind to 0 (the scanner), matching the
            // order of imlDevices.
            const int icon = source.Kind == KindCamera ? 1 : source.Kind == KindDrive ? 2 : 0;
            // The 16 px icon is centred vertically: in an 18 px row it lands at top + 1.
            painter->drawPixmap(x, option.rect.top() + (option.rect.height() - 16) / 2, form_->imlDevices[icon]);
        }
        x += 20;
        painter->drawText(QRect(x, option.rect.top(), option.rect.right() - x, option.rect.height()),
                          Qt::AlignVCenter | Qt::AlignLeft, index.data(Qt::DisplayRole).toString());
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Every row is 18 px high and 20 px wider than the default, to fit the icon column;
        // setUniformItemSizes in the constructor relies on every row having this same height.
        return QSize(QStyledItemDelegate::sizeHint(option, index).width() + 20, 18);
    }

private:
    TiexAcquireForm* form_;
};

// Holds the owner window's input while a source works, without disabling the window (which
// would disable the source's dialog over it too).
class InputHold : public QObject {
public:
    // owner_ is a QPointer, so once the owner is destroyed the filter lets every event through.
    explicit InputHold(QWidget* owner) : owner_(owner) {}
    bool active = false;

protected:
    // The filter is installed on qApp, so it sees events for every object; returning true drops
    // the event.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!active || !owner_) return false;
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::Wheel:
            case QEvent::Shortcut: {
                auto* widget = qobject_cast<QWidget*>(watched);
                // Input is dropped only for widgets whose top-level window is the owner; widgets
                // in other top-level windows, such as a dialog shown over it, still get their
                // input.
                return widget && widget->window() == owner_;
            }
            // Closing the owner is refused while the hold is active, so the window cannot go away
            // under a working source.
            case QEvent::Close: return watched == owner_;
            default: return false;
        }
    }

private:
    QPointer<QWidget> owner_;
};

// One filter is shared by every InstallAcquireUi call; it is created on the first call and keeps
// that call's owner.
InputHold* g_hold = nullptr;

}  // namespace

// Shapes are drawn on a 16-unit grid and scaled to size, so size 32 doubles every coordinate; any
// index other than 1 or 2 draws the scanner.
QPixmap DeviceIcon(int index, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);
    p.setPen(QPen(kInk, 1));
    if (index == 1) {  // camera: body, viewfinder bump, lens
        p.setBrush(QColor(90, 96, 104));
        // Half-unit offsets such as 1.5 and 4.5 put the 1-unit pen on pixel centres at 16 px,
        // which keeps the outlines sharp.
        p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 1.5, 1.5);
        p.drawRect(QRectF(5.5, 2.5, 5, 2));
        p.setBrush(QColor(160, 200, 235));
        p.drawEllipse(QPointF(8, 9), 3, 3);
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(7, 8), 0.8, 0.8);
    } else if (index == 2) {  // drive: a card with its contacts and a light
        p.setBrush(QColor(200, 204, 210));
        p.drawRoundedRect(QRectF(1.5, 4.5, 13, 8), 1.5, 1.5);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(60, 180, 90));
        p.drawEllipse(QPointF(12, 10), 1.1, 1.1);
        p.setBrush(QColor(120, 126, 134));
        for (int i = 0; i < 4; ++i) p.drawRect(QRectF(3 + i * 2, 6, 1, 2));
    } else {  // scanner: a flat box, the lid above it, the light bar
        p.setBrush(QColor(225, 228, 232));
        p.drawRect(QRectF(1.5, 7.5, 13, 6));
        p.setBrush(kAccent);
        p.drawRect(QRectF(1.5, 4.5, 13, 2.5));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(90, 200, 250));
        p.drawRect(QRectF(3, 9.5, 10, 1.5));
    }
    return pixmap;
}

TiexAcquireForm::TiexAcquireForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("TiexAcquireForm"));
    setWindowTitle(QStringLiteral("Select Acquire Device"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setModal(true);
    // The icons are built before the delegate is installed, because the delegate reads imlDevices
    // on every paint.
    for (int i = 0; i < 3; ++i) imlDevices[i] = DeviceIcon(i);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    Label1 = new QLabel(QStringLiteral("Select an acquisition device:"), this);
    layout->addWidget(Label1);
    lbxSources = new QListWidget(this);
    lbxSources->setObjectName(QStringLiteral("lbxSources"));
    lbxSources->setItemDelegate(new SourceDelegate(this));
    lbxSources->setUniformItemSizes(true);
    lbxSources->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(lbxSources, 1);
    Busy = new QProgressBar(this);
    Busy->setObjectName(QStringLiteral("Busy"));
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator.
    Busy->setRange(0, 0);
    Busy->setTextVisible(false);
    Busy->setVisible(false);
    layout->addWidget(Busy);

    ButtonPanel = new QWidget(this);
    auto* buttons = new QHBoxLayout(ButtonPanel);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    btnOK = new QPushButton(QStringLiteral("OK"), ButtonPanel);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    // OK starts disabled; UpdateOk enables it once a row is selected and the form is not busy.
    btnOK->setEnabled(false);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), ButtonPanel);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    layout->addWidget(ButtonPanel, 0, Qt::AlignRight);

    connect(lbxSources, &QListWidget::itemSelectionChanged, this, [this] { UpdateOk(); });
    connect(lbxSources, &QListWidget::itemDoubleClicked, this, [this] {
        // A double click accepts only when a row is selected.
        if (ChosenIndex() >= 0) accept();
    });
    connect(btnOK, &QPushButton::clicked, this, [this] {
        // With nothing selected the form stays open.
        if (ChosenIndex() >= 0) accept();
    });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    resize(314, 266);
    // With no primary screen the form keeps Qt's default position.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// Each name is decoded from its raw string. A preselected value outside 0..count-1, including -1,
// leaves nothing selected.
void TiexAcquireForm::SetSources(const std::vector<std::string>& rawSources, int preselected) {
    lbxSources->clear();
    for (const std::string& raw : rawSources) {
        auto* item = new QListWidgetItem(QString::fromStdString(AcquireSourceFromRaw(raw).Name), lbxSources);
        item->setData(Qt::UserRole, QString::fromStdString(raw));
    }
    if (preselected >= 0 && preselected < lbxSources->count()) lbxSources->setCurrentRow(preselected);
    UpdateOk();
}

void TiexAcquireForm::SetSources(const std::vector<TIEAcquireSource>& sources, int preselected) {
    lbxSources->clear();
    for (const TIEAcquireSource& source : sources) {
        auto* item = new QListWidgetItem(QString::fromStdString(source.Shown()), lbxSources);
        // The item stores the source re-encoded with AcquireSourceToRaw, so both overloads keep
        // the same kind of raw string under Qt::UserRole, which the delegate and ChosenSource
        // read.
        item->setData(Qt::UserRole, QString::fromStdString(AcquireSourceToRaw(source)));
        item->setToolTip(QString::fromStdString(source.Name));
    }
    if (preselected >= 0 && preselected < lbxSources->count()) lbxSources->setCurrentRow(preselected);
    UpdateOk();
}

void TiexAcquireForm::SetBusy(bool busy) {
    // The busy flag is a dynamic property so that UpdateOk can read it without a member field.
    setProperty("busy", busy);
    Label1->setText(busy ? tr("Looking for acquisition devices...") : QStringLiteral("Select an acquisition device:"));
    Busy->setVisible(busy);
    // The list is disabled while busy, so no selection can be made until the sources are in.
    lbxSources->setEnabled(!busy);
    UpdateOk();
}

int TiexAcquireForm::ChosenIndex() const {
    const QList<QListWidgetItem*> selected = lbxSources->selectedItems();
    // The selection mode is single, so at most one item is selected; with none the result is -1.
    return selected.isEmpty() ? -1 : lbxSources->row(selected.front());
}

std::string TiexAcquireForm::ChosenSource() const {
    const int index = ChosenIndex();
    return index < 0 ? std::string() : lbxSources->item(index)->data(Qt::UserRole).toString().toStdString();
}

void TiexAcquireForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // OK is checked again on show, because the selection or the busy flag may have changed before
    // the form appeared.
    UpdateOk();
}

void TiexAcquireForm::UpdateOk() {
    // An unset "busy" property reads as false, so a form on which SetBusy was never called enables
    // OK as soon as a row is selected.
    btnOK->setEnabled(ChosenIndex() >= 0 && !property("busy").toBool());
}

void InstallAcquireUi(QWidget* owner) {
    if (!g_hold) {
        g_hold = new InputHold(owner);
        qApp->installEventFilter(g_hold);
    }
    AcquireUserInterface& ui = AcquireUi();
    // Each callback captures the owner pointer by value; RemoveAcquireUi clears them all.
    ui.ShowError = [owner](const std::string& text) {
        ShowMessageBox(owner, QString::fromStdString(text), QApplication::applicationName(), MB_OK | MB_ICONERROR);
    };
    ui.ChooseSource = [owner](const std::vector<std::string>& sources, int preselected) {
        TiexAcquireForm form(owner);
        form.SetSources(sources, preselected);
        // The callback returns the chosen row, or -1 when the form is cancelled or closed.
        return form.exec() == QDialog::Accepted ? form.ChosenIndex() : -1;
    };
    ui.ChooseWhileListing = [owner](const std::function<AcquireSourceList()>& list) {
        // The devices are looked for on a thread of their own. A quick look (most are) fills the
        // form before it shows; a slow one shows it with a busy indicator until the list is made.
        AcquireSourceList result;
        // done is atomic because the worker writes it while the GUI thread polls it; result is
        // read only after join.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result = list();
            done = true;
        });
        // The pause ends either when the 10 ms poll sees done or when the 250 ms single shot
        // fires. ExcludeUserInputEvents keeps clicks from arriving meanwhile. For example, a
        // listing that takes 40 ms ends the pause at the next poll, about 40 to 50 ms in, and the
        // form is filled before it is shown.
        QEventLoop wait;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
            if (done) wait.quit();
        });
        QTimer::singleShot(250, &wait, &QEventLoop::quit);
        poll.start();
        wait.exec(QEventLoop::ExcludeUserInputEvents);
        TiexAcquireForm form(owner);
        bool empty = false;
        // fill joins the worker first, so result is complete. An empty list rejects the form and
        // sets empty, which leads to the no-devices message further down.
        auto fill = [&] {
            worker.join();
            if (result.Sources.empty()) {
                empty = true;
                form.reject();
                return;
            }
            form.SetSources(result.Sources, result.Preselected);
            form.SetBusy(false);
        };
        int chosen = -1;
        // In this branch the form has not been shown yet. If fill rejected it, exec is skipped and
        // chosen stays -1.
        if (done) {
            fill();
            if (!empty) chosen = form.exec() == QDialog::Accepted ? form.ChosenIndex() : -1;
        } else {
            form.SetBusy(true);
            QTimer listing;
            listing.setInterval(20);
            // The check on joinable makes fill run at most once: after fill has joined the worker,
            // later ticks return at once.
            QObject::connect(&listing, &QTimer::timeout, &form, [&] {
                if (!done || !worker.joinable()) return;
                listing.stop();
                fill();
            });
            listing.start();
            // exec ends on OK, on Cancel, or on the reject that fill issues when the list comes
            // back empty.
            const bool accepted = form.exec() == QDialog::Accepted;
            chosen = accepted ? form.ChosenIndex() : -1;
            // Cancelled while the devices were looked for: the look ends first (it uses what
            // this function holds), with the window alive meanwhile.
            if (worker.joinable()) {
                // If the worker is still joinable here, fill never ran, so the form was closed
                // before the listing finished. The loop waits for the worker without user input
                // and then joins it. That join must happen before the function returns, because
                // the worker writes result and done through references, and destroying a
                // std::thread that is still joinable calls std::terminate.
                QEventLoop rest;
                QTimer restPoll;
                restPoll.setInterval(10);
                QObject::connect(&restPoll, &QTimer::timeout, &rest, [&] {
                    if (done) rest.quit();
                });
                restPoll.start();
                if (!done) rest.exec(QEventLoop::ExcludeUserInputEvents);
                worker.join();
                empty = false;
            }
        }
        // The message is shown only when a completed listing found no sources, not after a cancel.
        if (empty) {
            ShowMessageBox(owner, QString::fromLatin1(kNoAcquireDevicesText), QApplication::applicationName(),
                           MB_OK | MB_ICONERROR);
            return -1;
        }
        return chosen;
    };
    // Unlike KeepAlive, this loop also delivers user input for the given number of milliseconds.
    ui.ProcessEvents = [](int milliseconds) {
        QEventLoop loop;
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    };
    // Processes the events already pending once, leaving out user input.
    ui.KeepAlive = [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };
    ui.EnableWindows = [](bool enabled) {
        // EnableWindows(false) activates the hold and EnableWindows(true) lifts it; the call does
        // nothing before the filter exists.
        if (g_hold) g_hold->active = !enabled;
    };
    ui.ParentWindow = [owner]() -> void* { return owner; };
}

void RemoveAcquireUi(QWidget*) {
    // Assigning a default-constructed value empties every callback that InstallAcquireUi set.
    AcquireUi() = {};
    if (g_hold) {
        qApp->removeEventFilter(g_hold);
        delete g_hold;
        g_hold = nullptr;
    }
}

}  // namespace quirelle::gui
