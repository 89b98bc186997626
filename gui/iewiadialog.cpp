#include "gui/iewiadialog.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/ieimageview.h"
#include "io/ieloadexplain.h"

namespace quirelle::gui {

namespace {

constexpr int kIconSize = 120;

// The picture shown until (or instead of) a thumbnail: a frame with the file's extension.
QIcon PlaceholderIcon(const QString& name) {
    QPixmap pixmap(kIconSize, kIconSize * 3 / 4);
    pixmap.fill(QColor(236, 236, 236));
    QPainter painter(&pixmap);
    painter.setPen(QColor(150, 150, 150));
    painter.drawRect(pixmap.rect().adjusted(0, 0, -1, -1));
    const int dot = name.lastIndexOf('.');
    painter.drawText(pixmap.rect(), Qt::AlignCenter, dot >= 0 ? name.mid(dot + 1).toUpper() : name);
    return QIcon(pixmap);
}

QString SizeText(int64_t bytes) {
    if (bytes < 0) return QString();
    if (bytes < 1024 * 1024) return QObject::tr("%1 KB").arg((bytes + 1023) / 1024);
    return QObject::tr("%1 MB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

}  // namespace

WiaItemDialog::WiaItemDialog(QWidget* parent, WiaUserInterface::ItemChoice& choice, bool singleImage)
    : QDialog(parent), choice_(choice) {
    setObjectName(QStringLiteral("WiaItemDialog"));
    setWindowTitle(tr("Select Picture"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(tr("Choose a picture from %1:").arg(QString::fromStdString(choice.DeviceName)), this);
    layout->addWidget(label);
    list_ = new QListWidget(this);
    list_->setViewMode(QListView::IconMode);
    list_->setIconSize(QSize(kIconSize, kIconSize));
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Static);
    list_->setSpacing(6);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(singleImage ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
    layout->addWidget(list_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (!Chosen().empty()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this, ok] { ok->setEnabled(!list_->selectedItems().isEmpty()); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { accept(); });
    resize(640, 480);

    // Thumbnails come one at a time from the camera, so the dialog answers at once.
    thumbnails_ = new QTimer(this);
    thumbnails_->setInterval(0);
    connect(thumbnails_, &QTimer::timeout, this, &WiaItemDialog::LoadNextThumbnail);
    poll_ = new QTimer(this);
    poll_->setInterval(1000);
    connect(poll_, &QTimer::timeout, this, &WiaItemDialog::PollCamera);
    if (choice_.Poll) poll_->start();
    Fill();
}

void WiaItemDialog::Fill() {
    list_->clear();
    for (size_t i = 0; i < choice_.Pictures.size(); ++i) {
        const WiaPictureEntry& p = choice_.Pictures[i];
        const QString name = QString::fromStdString(p.Name);
        auto* item = new QListWidgetItem(PlaceholderIcon(name), name, list_);
        item->setData(Qt::UserRole, static_cast<qulonglong>(i));
        item->setToolTip(QString::fromStdString(p.Folder + "/" + p.Name) + "\n" + SizeText(p.Size));
    }
    if (list_->count() > 0) list_->setCurrentRow(0, QItemSelectionModel::NoUpdate);
    nextThumbnail_ = 0;
    if (choice_.Thumbnail) thumbnails_->start();
}

void WiaItemDialog::LoadNextThumbnail() {
    if (nextThumbnail_ >= list_->count()) {
        thumbnails_->stop();
        return;
    }
    QListWidgetItem* item = list_->item(nextThumbnail_++);
    const size_t index = item->data(Qt::UserRole).toULongLong();
    const std::vector<uint8_t> data = choice_.Thumbnail(index);
    if (data.empty()) return;
    TImageIO io;
    if (!LoadMemoryAndExplain(io, data.data(), static_cast<int64_t>(data.size()), "jpg").empty()) return;
    const QImage image = TImageView::ToQImage(*io.Bitmap());
    if (image.isNull()) return;
    const QImage small = image.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    item->setIcon(QIcon(QPixmap::fromImage(small)));
}

void WiaItemDialog::PollCamera() {
    if (!choice_.Poll || !choice_.Poll() || !choice_.Refresh) return;
    // Keep the selection on the same pictures where they are still there.
    std::vector<std::string> selected;
    for (size_t index : Chosen())
        selected.push_back(choice_.Pictures[index].Folder + "/" + choice_.Pictures[index].Name);
    choice_.Refresh();
    Fill();
    for (int row = 0; row < list_->count(); ++row) {
        const WiaPictureEntry& p = choice_.Pictures[list_->item(row)->data(Qt::UserRole).toULongLong()];
        if (std::find(selected.begin(), selected.end(), p.Folder + "/" + p.Name) != selected.end())
            list_->item(row)->setSelected(true);
    }
}

std::vector<size_t> WiaItemDialog::Chosen() const {
    std::vector<size_t> out;
    for (int row = 0; row < list_->count(); ++row)
        if (list_->item(row)->isSelected()) out.push_back(list_->item(row)->data(Qt::UserRole).toULongLong());
    return out;
}

void InstallWiaDialogs(QWidget* parent) {
    WiaUi().ChooseItems = [parent](void* window, WiaUserInterface::ItemChoice& choice, bool singleImage) {
        WiaItemDialog dialog(window ? static_cast<QWidget*>(window) : parent, choice, singleImage);
        if (dialog.exec() != QDialog::Accepted) return std::vector<size_t>{};
        return dialog.Chosen();
    };
    WiaUi().ChooseDevice = [parent](void* window, const std::vector<std::string>& names) {
        QStringList items;
        for (const std::string& n : names) items << QString::fromStdString(n);
        bool ok = false;
        QWidget* owner = window ? static_cast<QWidget*>(window) : parent;
        const QString chosen =
            QInputDialog::getItem(owner, QObject::tr("Select Camera"), QObject::tr("Choose a camera:"), items, 0, false, &ok);
        return ok ? static_cast<int>(items.indexOf(chosen)) : -1;
    };
}

}  // namespace quirelle::gui
