// The open-image dialog: Qt's file dialog (not the desktop's, so that it can carry a preview
// pane) with the filter built from the format registry and a preview of the selected file.
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "gui/iedialogs.h"
#include "gui/ieimageview.h"
#include "io/ieloadexplain.h"
#include "io/imageio.h"

namespace quirelle::gui {

namespace {

// Turns the engine's filter text ("Description (*.a;*.b)|*.a;*.b|...") into Qt name filters.
QStringList QtNameFilters(const QString& filter) {
    // For example, "Images (*.png;*.jpg)|*.png;*.jpg" becomes "Images (*.png *.jpg)". The
    // description's own parenthesised list is cut off and replaced by the pattern part, so the
    // text Qt shows and the patterns it matches come from the same field.
    const QStringList parts = filter.split('|');
    QStringList filters;
    // Parts are read in description and pattern pairs, and an unpaired last part is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        const int open = description.lastIndexOf(" (");
        if (open >= 0) description = description.left(open);
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        filters << QStringLiteral("%1 (%2)").arg(description.trimmed(), patterns);
    }
    return filters;
}

class PreviewPane : public QWidget {
public:
    explicit PreviewPane(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("preview"));
        auto* layout = new QVBoxLayout(this);
        picture_ = new QLabel(this);
        // The picture box has a fixed size, so previews of different images never resize the
        // dialog.
        picture_->setFixedSize(200, 200);
        picture_->setAlignment(Qt::AlignCenter);
        picture_->setFrameShape(QFrame::StyledPanel);
        caption_ = new QLabel(this);
        caption_->setAlignment(Qt::AlignCenter);
        caption_->setWordWrap(true);
        caption_->setFixedWidth(200);
        layout->addWidget(picture_);
        layout->addWidget(caption_);
        layout->addStretch();
    }

    void Show(const QString& path) {
        picture_->clear();
        caption_->clear();
        const QFileInfo info(path);
        // A cleared selection, a folder or a path that is not a file leaves the pane empty.
        if (path.isEmpty() || !info.isFile()) return;
        // Each selection loads the whole file into a fresh TImageIO that has no view.
        TImageIO io;
        // A non-empty reason means the load failed, and the pane shows that reason instead of a
        // picture.
        const std::string reason = LoadAndExplain(io, path.toStdString(), LoadBy::Content);
        if (!reason.empty()) {
            caption_->setText(QString::fromStdString(reason));
            return;
        }
        const QImage image = TImageView::ToQImage(*io.Bitmap());
        const qreal dpr = devicePixelRatioF();
        // The image is scaled in device pixels and then tagged with the ratio. On a display with
        // ratio 2 the 200-pixel box holds a 400-pixel image, which stays sharp.
        QPixmap pixmap = QPixmap::fromImage(image.scaled(QSize(200, 200) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(dpr);
        picture_->setPixmap(pixmap);
        caption_->setText(tr("%1 x %2 pixels").arg(io.Bitmap()->Width()).arg(io.Bitmap()->Height()));
    }

private:
    QLabel* picture_;
    QLabel* caption_;
};

}  // namespace

namespace {

QStringList RunOpenDialog(QWidget* owner, const QString& engineFilter, bool several) {
    QFileDialog dialog(owner, several ? QObject::tr("Open images") : QObject::tr("Open image"));
    dialog.setObjectName(QStringLiteral("OpenImageDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setNameFilters(QtNameFilters(engineFilter));
    auto* preview = new PreviewPane(&dialog);
    // The pane becomes a new column spanning every row of the dialog's grid. If the layout is not
    // a QGridLayout, the pane is not placed in any layout.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
    // currentChanged fires as the highlighted entry moves, so the preview follows browsing before
    // anything is accepted.
    QObject::connect(&dialog, &QFileDialog::currentChanged, preview, [preview](const QString& path) { preview->Show(path); });
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

QString EngineFilter(const QString& filter) {
    // An empty filter stands for the format registry's filter.
    return filter.isEmpty() ? QString::fromStdString(TImageIO::OpenDialogFilter(false)) : filter;
}

}  // namespace

QString ExecuteOpenDialog(QWidget* owner, const QString& filter) {
    const QString engineFilter = EngineFilter(filter);
    // The hook receives the resolved filter, not the caller's possibly empty one.
    if (DialogHooks().OpenImage) return DialogHooks().OpenImage(engineFilter);
    const QStringList chosen = RunOpenDialog(owner, engineFilter, false);
    return chosen.isEmpty() ? QString() : chosen.first();
}

QStringList ExecuteOpenDialogFiles(QWidget* owner, const QString& filter) {
    const QString engineFilter = EngineFilter(filter);
    if (DialogHooks().OpenImages) return DialogHooks().OpenImages(engineFilter);
    // With only the single-file hook set, its one answer is wrapped in a list, and an empty answer
    // becomes an empty list, as a cancel does.
    if (DialogHooks().OpenImage) {
        const QString one = DialogHooks().OpenImage(engineFilter);
        return one.isEmpty() ? QStringList() : QStringList{one};
    }
    return RunOpenDialog(owner, engineFilter, true);
}

}  // namespace quirelle::gui
