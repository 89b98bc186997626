/*
 * Shows a camera's folders and pictures and lets the user pick some. CameraReader runs one worker
 * thread over queues shared under one mutex, serving folder reads first, then wanted thumbnails,
 * then a change poll; each answer is queued back to the dialog, which caches folders and
 * thumbnails by path and rebuilds the tree and list from them. On its own the dialog opens the top
 * folder, then DCIM, then the folder holding the pictures, until the user picks a folder. The
 * reader is stopped and joined in done and in the destructor, and InstallWiaDialogs wires both
 * choosers into the back end.
 */
#include "gui/iewiadialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "gui/ieimageview.h"
#include "io/ieloadexplain.h"

namespace quirelle::gui {

namespace {

// Bounds both the list's icons and the scaled thumbnails; the placeholder is 120 by 90.
constexpr int kIconSize = 120;
// Tree items carry the folder path; list items carry the picture's index into the shown folder's
// Pictures, which Chosen and RequestVisibleThumbnails use to map a row back to its entry.
constexpr int kPathRole = Qt::UserRole;
constexpr int kIndexRole = Qt::UserRole + 1;

// The picture shown until (or instead of) a thumbnail: a frame with the file's extension.
QIcon PlaceholderIcon(const QString& name) {
    QPixmap pixmap(kIconSize, kIconSize * 3 / 4);
    pixmap.fill(QColor(236, 236, 236));
    QPainter painter(&pixmap);
    painter.setPen(QColor(150, 150, 150));
    painter.drawRect(pixmap.rect().adjusted(0, 0, -1, -1));
    // The text after the last dot is shown: "a.b.jpg" gives "JPG"; a name with no dot is shown
    // whole.
    const int dot = name.lastIndexOf('.');
    painter.drawText(pixmap.rect(), Qt::AlignCenter, dot >= 0 ? name.mid(dot + 1).toUpper() : name);
    return QIcon(pixmap);
}

QString SizeText(int64_t bytes) {
    // A negative size gives empty text. Below 1 MiB the size rounds up to whole KB (1 byte and
    // 1024 bytes both give 1 KB, 1536 gives 2 KB); from there it is MB with one decimal (1572864
    // gives 1.5 MB).
    if (bytes < 0) return QString();
    if (bytes < 1024 * 1024) return QObject::tr("%1 KB").arg((bytes + 1023) / 1024);
    return QObject::tr("%1 MB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

QString Join(const QString& folder, const std::string& name) {
    // The root must not get a second slash: Join("/", "DCIM") is "/DCIM" and Join("/DCIM",
    // "100CANON") is "/DCIM/100CANON".
    return (folder == "/" ? folder : folder + "/") + QString::fromStdString(name);
}

// This "folder/name" key indexes the thumbnail cache, the reader's fetching_ and the chosen sets.
QString KeyOf(const WiaPictureEntry& picture) { return Join(QString::fromStdString(picture.Folder), picture.Name); }

// A thumbnail's file data made small for the list, on the reader's thread; null when it has
// none or it cannot be decoded.
QImage SmallImage(const std::vector<uint8_t>& data) {
    if (data.empty()) return {};
    TImageIO io;
    // A non-empty explanation means the data did not load, so no image is returned.
    if (!LoadMemoryAndExplain(io, data.data(), static_cast<int64_t>(data.size()), "jpg").empty()) return {};
    const QImage image = TImageView::ToQImage(*io.Bitmap());
    if (image.isNull()) return {};
    // Scaling here, on the reader's thread, leaves the GUI thread only the icon to make.
    return image.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The folder to open by itself inside one that holds no pictures: a phone's "Camera", else the
// last (cameras number their folders up, so the newest pictures are in the last).
QString FolderInside(const QString& path, const WiaFolderContents& contents) {
    // Empty means stop opening by itself: the folder holds pictures to show or has nowhere to go.
    if (!contents.Pictures.empty() || contents.Folders.empty()) return {};
    for (const std::string& name : contents.Folders)
        if (QString::fromStdString(name).compare("Camera", Qt::CaseInsensitive) == 0) return Join(path, name);
    // The names are compared as strings, so of "100CANON" and "101CANON" the second is chosen.
    return Join(path, *std::max_element(contents.Folders.begin(), contents.Folders.end()));
}

}  // namespace

// The thread that asks the camera: folders first, then the thumbnails in view, then whether
// anything changed. Each answer goes to the dialog through its event queue.
class CameraReader {
public:
    CameraReader(WiaItemDialog* dialog, WiaUserInterface::ItemChoice& choice) : dialog_(dialog), choice_(choice) {
        // The thread starts in the body, after every member is built, so Run finds its mutex and
        // queues ready.
        thread_ = std::thread([this] { Run(); });
    }
    ~CameraReader() { Stop(); }

    void ReadFolder(const QString& path) {
        // Add runs the lambda before it returns, so capturing path by reference holds; a folder
        // already queued is not queued twice.
        Add([&] {
            if (std::find(folders_.begin(), folders_.end(), path) == folders_.end()) folders_.push_back(path);
        });
    }
    // The thumbnails wanted now, in order: they replace those wanted before and not fetched
    // yet (pictures scrolled out of view are not fetched). The one being fetched is not asked
    // for twice.
    void WantThumbnails(const std::vector<WiaPictureEntry>& pictures) {
        Add([&] {
            // The whole queue is replaced, so thumbnails asked for earlier and not yet fetched are
            // dropped.
            thumbnails_.clear();
            for (const WiaPictureEntry& p : pictures)
                if (KeyOf(p) != fetching_) thumbnails_.push_back(p);
        });
    }
    void Poll() {
        Add([&] { poll_ = true; });
    }
    bool Idle() const {
        std::lock_guard<std::mutex> hold(lock_);
        // Counting undelivered answers keeps Idle false until the dialog has run each posted
        // result.
        return !busy_ && folders_.empty() && thumbnails_.empty() && !poll_ && undelivered_ == 0;
    }
    // Waits for the question being asked (a camera call is not interrupted) and ends the thread.
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        // Joining waits for the camera call in progress; a second call finds the thread no longer
        // joinable and returns.
        if (thread_.joinable()) thread_.join();
    }

private:
    template <typename F>
    void Add(F change) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The change runs under the lock, and the worker is woken after the lock is released.
            change();
        }
        wake_.notify_all();
    }

    // Hands a result to the dialog on the GUI thread (dropped with the dialog). Counted until
    // the dialog has taken it, so that Idle also means every answer was handled.
    template <typename F>
    void Post(F deliver) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++undelivered_;
        }
        // The functor runs on the dialog's thread; the count drops only after deliver has run
        // there.
        QMetaObject::invokeMethod(
            dialog_,
            [this, deliver = std::move(deliver)] {
                deliver();
                std::lock_guard<std::mutex> hold(lock_);
                --undelivered_;
            },
            Qt::QueuedConnection);
    }

    void Run() {
        std::unique_lock<std::mutex> hold(lock_);
        while (true) {
            // The wait wakes for stop or any work; the branches below then pick folders before
            // thumbnails before the poll.
            wake_.wait(hold, [&] { return stop_ || !folders_.empty() || !thumbnails_.empty() || poll_; });
            if (stop_) return;
            busy_ = true;
            if (!folders_.empty()) {
                const QString path = folders_.front();
                folders_.pop_front();
                // The lock is released for the camera call, so the GUI can queue requests and set
                // stop_ meanwhile; stop_ is looked at again only at the top of the loop.
                hold.unlock();
                // Without a ListFolder callback empty contents are still posted, so the dialog
                // shows the folder as empty.
                WiaFolderContents contents =
                    choice_.ListFolder ? choice_.ListFolder(path.toStdString()) : WiaFolderContents{};
                WiaItemDialog* dialog = dialog_;
                Post([dialog, path, contents = std::move(contents)] { dialog->FolderRead(path, contents); });
            } else if (!thumbnails_.empty()) {
                const WiaPictureEntry picture = thumbnails_.front();
                thumbnails_.pop_front();
                const QString key = KeyOf(picture);
                // Set under the lock so WantThumbnails leaves out the picture now in flight.
                fetching_ = key;
                hold.unlock();
                const QImage image =
                    SmallImage(choice_.Thumbnail ? choice_.Thumbnail(picture) : std::vector<uint8_t>{});
                WiaItemDialog* dialog = dialog_;
                Post([dialog, key, image] { dialog->ThumbnailRead(key, image); });
                hold.lock();
                fetching_.clear();
                hold.unlock();
            } else {
                // Cleared before the call, so a Poll that arrives during it causes another round.
                poll_ = false;
                hold.unlock();
                std::vector<std::string> changed =
                    choice_.ChangedFolders ? choice_.ChangedFolders() : std::vector<std::string>{};
                WiaItemDialog* dialog = dialog_;
                // An empty list of changes is not posted at all.
                if (!changed.empty()) Post([dialog, changed = std::move(changed)] { dialog->FoldersChanged(changed); });
            }
            // Relocked for busy_ and for the wait at the top of the loop.
            hold.lock();
            busy_ = false;
        }
    }

    WiaItemDialog* dialog_;
    WiaUserInterface::ItemChoice& choice_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<QString> folders_;
    std::deque<WiaPictureEntry> thumbnails_;
    QString fetching_;
    bool poll_ = false;
    bool busy_ = false;
    int undelivered_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

WiaItemDialog::WiaItemDialog(QWidget* parent, WiaUserInterface::ItemChoice& choice, bool singleImage)
    : QDialog(parent), choice_(choice) {
    setObjectName(QStringLiteral("WiaItemDialog"));
    setWindowTitle(tr("Select Picture"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(tr("Choose a picture from %1:").arg(QString::fromStdString(choice.DeviceName)), this);
    layout->addWidget(label);

    auto* splitter = new QSplitter(this);
    tree_ = new QTreeWidget(splitter);
    tree_->setObjectName(QStringLiteral("folders"));
    tree_->setHeaderHidden(true);
    // The top item shows an expand indicator before anything is read, so it can be opened.
    auto* top = new QTreeWidgetItem(tree_, {QString::fromStdString(choice.DeviceName)});
    top->setData(0, kPathRole, QStringLiteral("/"));
    top->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    list_ = new QListWidget(splitter);
    list_->setObjectName(QStringLiteral("pictures"));
    list_->setViewMode(QListView::IconMode);
    list_->setIconSize(QSize(kIconSize, kIconSize));
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Static);
    list_->setSpacing(6);
    list_->setUniformItemSizes(true);
    // A single-image transfer allows one picture; otherwise extended selection allows many.
    list_->setSelectionMode(singleImage ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    layout->addWidget(splitter, 1);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // OK accepts only when Chosen yields pictures, not merely when rows are selected.
        if (!Chosen().empty()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this, ok] { ok->setEnabled(!list_->selectedItems().isEmpty()); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] {
        if (!Chosen().empty()) accept();
    });
    // Opening a folder in the tree reads it; choosing one shows its pictures.
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        const QString path = item->data(0, kPathRole).toString();
        // Expanding reads a folder only once; its children come from FolderRead.
        if (!folders_.count(path)) ReadFolder(path);
    });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // Changes the dialog makes itself are ignored; a change by the user ends the automatic
        // opening.
        if (navigating_ || !item) return;
        autoOpen_.clear();
        OpenFolder(item->data(0, kPathRole).toString());
    });
    // Thumbnails are asked for as pictures come into view.
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { RequestVisibleThumbnails(); });
    connect(list_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { RequestVisibleThumbnails(); });
    resize(720, 480);

    poll_ = new QTimer(this);
    // Polled every 2000 ms, and only when the back end gives a ChangedFolders callback.
    poll_->setInterval(2000);
    connect(poll_, &QTimer::timeout, this, &WiaItemDialog::PollCamera);
    if (choice_.ChangedFolders) poll_->start();

    // The reader's first request is the top folder, asked for by OpenFolder below.
    reader_ = std::make_unique<CameraReader>(this, choice_);
    // The top folder first, then DCIM inside it.
    autoOpen_ = QStringLiteral("/");
    OpenFolder(QStringLiteral("/"));
}

// Stopping here joins the thread before the dialog's members go.
WiaItemDialog::~WiaItemDialog() { StopReader(); }

void WiaItemDialog::StopReader() {
    // Safe to reach twice, from done and then from the destructor.
    if (reader_) reader_->Stop();
    if (poll_) poll_->stop();
}

void WiaItemDialog::done(int result) {
    // The camera is the caller's again once the dialog closes.
    StopReader();
    QDialog::done(result);
}

// With no reader there is nothing to wait for.
bool WiaItemDialog::Idle() const { return !reader_ || reader_->Idle(); }

void WiaItemDialog::ReadFolder(const QString& path) {
    if (reader_) reader_->ReadFolder(path);
}

void WiaItemDialog::SetCurrentFolder(const QString& path) {
    QTreeWidgetItem* item = TreeItem(path);
    // Nothing happens when the folder has no tree item yet or is current already, so no change
    // signal is raised.
    if (!item || tree_->currentItem() == item) return;
    navigating_ = true;
    tree_->setCurrentItem(item);
    // Expanding the ancestors raises itemExpanded for each, which reads those not read yet.
    for (QTreeWidgetItem* up = item->parent(); up; up = up->parent()) up->setExpanded(true);
    navigating_ = false;
}

void WiaItemDialog::OpenFolder(const QString& path) {
    SetCurrentFolder(path);
    // A folder read before is shown from the cache without asking the camera again.
    if (folders_.count(path)) return ShowFolder(path);
    status_->setText(tr("Reading %1 ...").arg(path));
    ReadFolder(path);
    // Until it is read, the list shows what it showed.
    pendingOpen_ = path;
}

void WiaItemDialog::FolderRead(const QString& path, const WiaFolderContents& contents) {
    // The pictures chosen stay chosen when the folder shown is read again.
    std::set<QString> chosen;
    // Selections are kept only when the shown folder itself is read again, as after a change poll.
    if (path == shown_)
        for (QListWidgetItem* item : list_->selectedItems()) chosen.insert(Join(shown_, item->text().toStdString()));
    folders_[path] = contents;
    // A folder with no tree item only updates the cache.
    if (QTreeWidgetItem* item = TreeItem(path)) SetTreeChildren(item, contents.Folders);
    // For example: "/" holds DCIM, so "/DCIM" is opened next; "/DCIM" holds only 100CANON and
    // 101CANON, so "/DCIM/101CANON" is opened; that one holds pictures, so the chain ends and it
    // is shown as the pending folder.
    if (path == autoOpen_) {
        // The dialog's own way in: DCIM in the top folder, then the folder of its pictures.
        const QString next = path == "/" ? [&] {
            const std::string dcim = WiaStartFolder(contents.Folders);
            return dcim.empty() ? QString() : Join(path, dcim);
        }()
                                         : FolderInside(path, contents);
        // An error in the contents stops the chain, so the failing folder is shown with its error.
        if (!next.isEmpty() && contents.Error.empty()) {
            autoOpen_ = next;
            // Returning skips showing the folder passed through on the way in.
            return OpenFolder(next);
        }
        autoOpen_.clear();
    }
    // The shown folder is refreshed when read again, keeping the pictures collected above chosen.
    if (path == pendingOpen_ || path == shown_) {
        pendingOpen_.clear();
        ShowFolder(path, chosen);
    }
}

void WiaItemDialog::ShowFolder(const QString& path, const std::set<QString>& chosen) {
    // at() needs the folder in the cache; every caller makes sure it is.
    const WiaFolderContents& contents = folders_.at(path);
    shown_ = path;
    SetCurrentFolder(path);
    // Clearing drops the selection, which is why FolderRead gathers the chosen keys first.
    list_->clear();
    for (size_t i = 0; i < contents.Pictures.size(); ++i) {
        const WiaPictureEntry& p = contents.Pictures[i];
        const QString name = QString::fromStdString(p.Name), key = KeyOf(p);
        auto it = thumbnails_.find(key);
        // A cached null thumbnail, like a missing one, gets the placeholder.
        const QIcon icon = it != thumbnails_.end() && !it->second.isNull() ? QIcon(QPixmap::fromImage(it->second))
                                                                           : PlaceholderIcon(name);
        auto* item = new QListWidgetItem(icon, name, list_);
        item->setData(kIndexRole, static_cast<qulonglong>(i));
        item->setToolTip(key + "\n" + SizeText(p.Size));
        if (chosen.count(key)) item->setSelected(true);
    }
    if (!contents.Error.empty())
        status_->setText(QString::fromStdString(contents.Error));
    else if (contents.Pictures.empty())
        status_->setText(tr("No pictures in %1").arg(path));
    else
        status_->setText(tr("%n picture(s) in %1", nullptr, static_cast<int>(contents.Pictures.size())).arg(path));
    // Once laid out, the pictures in view get their thumbnails.
    QTimer::singleShot(0, this, [this] { RequestVisibleThumbnails(); });
}

void WiaItemDialog::RequestVisibleThumbnails() {
    // Nothing is asked without a reader, a Thumbnail callback or a read folder shown.
    if (!reader_ || !choice_.Thumbnail || shown_.isEmpty() || !folders_.count(shown_)) return;
    const WiaFolderContents& contents = folders_.at(shown_);
    // The items' places are needed now, not when the list next lays itself out.
    list_->doItemsLayout();
    const QRect view = list_->viewport()->rect();
    std::vector<WiaPictureEntry> wanted;
    for (int row = 0; row < list_->count(); ++row) {
        QListWidgetItem* item = list_->item(row);
        const size_t index = item->data(kIndexRole).toULongLong();
        // Rows whose rect misses the viewport are not asked for.
        if (index >= contents.Pictures.size() || !list_->visualItemRect(item).intersects(view)) continue;
        // Cached thumbnails, null ones included, are never asked for again.
        if (!thumbnails_.count(KeyOf(contents.Pictures[index]))) wanted.push_back(contents.Pictures[index]);
    }
    // Even an empty list is sent, so thumbnails queued for pictures scrolled out of view are
    // dropped.
    reader_->WantThumbnails(wanted);
}

void WiaItemDialog::ThumbnailRead(const QString& key, const QImage& image) {
    // A null image is cached too, marking the picture as having none.
    thumbnails_[key] = image;
    if (image.isNull()) return;
    for (int row = 0; row < list_->count(); ++row) {
        QListWidgetItem* item = list_->item(row);
        // Only items of the shown folder whose rebuilt key matches get the icon; other folders'
        // thumbnails are just cached.
        if (Join(shown_, item->text().toStdString()) == key) item->setIcon(QIcon(QPixmap::fromImage(image)));
    }
}

void WiaItemDialog::PollCamera() {
    if (reader_ && choice_.ChangedFolders) reader_->Poll();
}

void WiaItemDialog::FoldersChanged(const std::vector<std::string>& folders) {
    // Each changed folder is read again; FolderRead then updates its tree item and, when shown,
    // the list.
    for (const std::string& folder : folders) ReadFolder(QString::fromStdString(folder));
}

QTreeWidgetItem* WiaItemDialog::TreeItem(const QString& path) const {
    // Walks every item in the tree, depth first, and returns the first with the path.
    for (QTreeWidgetItemIterator it(tree_); *it; ++it)
        if ((*it)->data(0, kPathRole).toString() == path) return *it;
    return nullptr;
}

void WiaItemDialog::SetTreeChildren(QTreeWidgetItem* item, const std::vector<std::string>& folders) {
    const QString path = item->data(0, kPathRole).toString();
    // Guarded because removing the current item can move the tree's current item.
    navigating_ = true;
    std::set<QString> names;
    for (const std::string& f : folders) names.insert(QString::fromStdString(f));
    // Folders that went away go; the others keep their items (and what was read below them).
    for (int i = item->childCount() - 1; i >= 0; --i)
        if (!names.count(item->child(i)->text(0))) delete item->takeChild(i);
    for (size_t i = 0; i < folders.size(); ++i) {
        const QString name = QString::fromStdString(folders[i]);
        QTreeWidgetItem* child = nullptr;
        for (int c = 0; c < item->childCount() && !child; ++c)
            if (item->child(c)->text(0) == name) child = item->child(c);
        if (!child) {
            child = new QTreeWidgetItem({name});
            child->setData(0, kPathRole, Join(path, folders[i]));
            // Whether it holds folders is known once it is read.
            child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            // New folders go in at their position in the camera's list, clamped to the end: with
            // children A and C and folders A, B, C, B goes in at 1.
            item->insertChild(static_cast<int>(std::min<size_t>(i, static_cast<size_t>(item->childCount()))), child);
        }
    }
    // Once read, the indicator shows only when the folder really holds folders.
    item->setChildIndicatorPolicy(folders.empty() ? QTreeWidgetItem::DontShowIndicator
                                                  : QTreeWidgetItem::ShowIndicator);
    navigating_ = false;
}

std::vector<WiaPictureEntry> WiaItemDialog::Chosen() const {
    std::vector<WiaPictureEntry> out;
    auto it = folders_.find(shown_);
    if (it == folders_.end()) return out;
    for (int row = 0; row < list_->count(); ++row) {
        QListWidgetItem* item = list_->item(row);
        const size_t index = item->data(kIndexRole).toULongLong();
        // Rows whose stored index lies outside the shown folder's pictures are skipped.
        if (item->isSelected() && index < it->second.Pictures.size()) out.push_back(it->second.Pictures[index]);
    }
    return out;
}

void WiaItemDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Showing and resizing change which pictures are in view.
    RequestVisibleThumbnails();
}

void WiaItemDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    RequestVisibleThumbnails();
}

void InstallWiaDialogs(QWidget* parent) {
    WiaUi().ChooseItems = [parent](void* window, WiaUserInterface::ItemChoice& choice, bool singleImage) {
        // The back end's window comes as a void pointer and is taken as a QWidget; without one the
        // dialog belongs to parent.
        WiaItemDialog dialog(window ? static_cast<QWidget*>(window) : parent, choice, singleImage);
        if (dialog.exec() != QDialog::Accepted) return std::vector<WiaPictureEntry>{};
        return dialog.Chosen();
    };
    WiaUi().ChooseDevice = [parent](void* window, const std::vector<std::string>& names) {
        QStringList items;
        for (const std::string& n : names) items << QString::fromStdString(n);
        bool ok = false;
        QWidget* owner = window ? static_cast<QWidget*>(window) : parent;
        const QString chosen = QInputDialog::getItem(owner, QObject::tr("Select Camera"),
                                                     QObject::tr("Choose a camera:"), items, 0, false, &ok);
        // Cancelling gives -1; otherwise the index of the chosen name in the list built from
        // names, in their order.
        return ok ? static_cast<int>(items.indexOf(chosen)) : -1;
    };
}

}  // namespace quirelle::gui
