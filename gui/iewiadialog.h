// The camera dialogs: the picture chooser shown before a camera transfer and the camera chooser.
// InstallWiaDialogs makes the WIA back end use them.
//
// The picture chooser reads nothing before it is shown, and never on the GUI thread: a thread of
// its own asks the camera for the folders the user opens (the top folder and DCIM first, then the
// folder that holds the pictures) and for the thumbnails of the pictures in view, and hands each
// answer back to the dialog as it comes. Every two seconds it asks the open camera which of the
// folders shown changed; it never looks for devices.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "acquire/iewia.h"

class QLabel;
class QListWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace quirelle::gui {

class CameraReader;

class WiaItemDialog : public QDialog {
    Q_OBJECT
public:
    WiaItemDialog(QWidget* parent, WiaUserInterface::ItemChoice& choice, bool singleImage);
    ~WiaItemDialog() override;

    // The chosen pictures of the folder shown, in list order.
    std::vector<WiaPictureEntry> Chosen() const;
    // The pictures of the folder shown, the folder tree and the line that says what is going on.
    QListWidget* List() const { return list_; }
    QTreeWidget* Folders() const { return tree_; }
    QLabel* Status() const { return status_; }
    // The folder whose pictures are shown ("/DCIM/100CANON"); empty until one was read.
    QString ShownFolder() const { return shown_; }
    // Shows a folder's pictures, reading the folder first unless it was read.
    void OpenFolder(const QString& path);
    // Asks the camera which of the folders read so far changed (also done every two seconds).
    void PollCamera();
    // Nothing is being asked of the camera and nothing is waiting to be: what was asked has been
    // handed to the dialog's event queue.
    bool Idle() const;

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class CameraReader;
    void FolderRead(const QString& path, const WiaFolderContents& contents);
    void ThumbnailRead(const QString& key, const QImage& image);
    void FoldersChanged(const std::vector<std::string>& folders);
    // Shows a folder read before, with the pictures of these keys ("folder/name") chosen.
    void ShowFolder(const QString& path, const std::set<QString>& chosen = {});
    void ReadFolder(const QString& path);
    void SetCurrentFolder(const QString& path);
    void RequestVisibleThumbnails();
    QTreeWidgetItem* TreeItem(const QString& path) const;
    void SetTreeChildren(QTreeWidgetItem* item, const std::vector<std::string>& folders);
    void StopReader();

    WiaUserInterface::ItemChoice& choice_;
    std::unique_ptr<CameraReader> reader_;
    QTreeWidget* tree_;
    QListWidget* list_;
    QLabel* status_;
    QTimer* poll_;
    // The folders read so far, by path.
    std::map<QString, WiaFolderContents> folders_;
    QString shown_;
    // The folder to show once it is read.
    QString pendingOpen_;
    // The tree's current item is being set by the dialog, not by the user.
    bool navigating_ = false;
    // The folder the dialog opens by itself (DCIM, then the folder of its pictures) until the
    // user opens one.
    QString autoOpen_;
    // The thumbnails that came (a null image: the camera has none), by "folder/name".
    std::map<QString, QImage> thumbnails_;
};

// Sets WiaUi().ChooseItems and ChooseDevice to these dialogs (parented to the window the back
// end passes, else to parent).
void InstallWiaDialogs(QWidget* parent);

}  // namespace quirelle::gui
