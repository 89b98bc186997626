// The acquisition source form ("Select Acquire Device"): the sources of the acquisition back ends
// in an owner-drawn list, each with the icon of its kind, and the Qt side of the acquisition user
// interface (message boxes, the form, the event loop sources' dialogs run on, the application's
// windows held still while a source works).
#pragma once

#include <QDialog>
#include <QPixmap>
#include <string>
#include <vector>

#include "acquire/iexAcquire.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QWidget;

namespace quirelle::gui {

class TiexAcquireForm : public QDialog {
    Q_OBJECT
public:
    explicit TiexAcquireForm(QWidget* owner = nullptr);

    // Fills the list with raw source strings, one of them selected (-1: none).
    void SetSources(const std::vector<std::string>& rawSources, int preselected);
    // Fills the list with sources: each shown by the name people know it by, its device name as
    // its tooltip.
    void SetSources(const std::vector<TIEAcquireSource>& sources, int preselected);
    // While the sources are being looked for: a busy indicator instead of the list (the form's
    // "busy" property is true meanwhile).
    void SetBusy(bool busy);
    // The chosen item's raw string (empty when none is selected).
    std::string ChosenSource() const;
    int ChosenIndex() const;

    QLabel* Label1 = nullptr;
    QListWidget* lbxSources = nullptr;
    QWidget* ButtonPanel = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QProgressBar* Busy = nullptr;
    // 16 x 16 icons: 0 scanner or unknown kind, 1 camera, 2 drive.
    QPixmap imlDevices[3];

protected:
    void showEvent(QShowEvent* event) override;

private:
    void UpdateOk();
};

// Draws the device icon of an image-list index at the given size.
QPixmap DeviceIcon(int index, int size = 16);

// Makes owner the acquisition user interface's window: errors in its message boxes, sources
// chosen in TiexAcquireForm, sources' dialogs over it and its input held while a source works.
void InstallAcquireUi(QWidget* owner);
// Removes it again (when the window goes).
void RemoveAcquireUi(QWidget* owner);

}  // namespace quirelle::gui
