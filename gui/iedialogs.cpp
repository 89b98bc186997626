/*
 * Each public function first checks the matching member of the shared DialogOverrides and, when it
 * is set, returns that member's answer without showing anything. Otherwise it builds a Qt dialog,
 * runs it modally and turns its result into the function's return convention. ShowApplicationError
 * goes through ShowMessageBox, so a message-box hook also answers error displays.
 */
#include "gui/iedialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>

namespace quirelle::gui {

// A function-local static is built on the first call, and every caller after that reads and writes
// the same set of hooks.
DialogOverrides& DialogHooks() {
    static DialogOverrides hooks;
    return hooks;
}

int ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, int flags) {
    if (DialogHooks().MessageBox) return DialogHooks().MessageBox(text, caption, flags);
    QMessageBox box(owner);
    box.setWindowTitle(caption);
    box.setText(text);
    // Masking with 0x70 keeps bits 4-6, the icon. For example, MB_OKCANCEL | MB_ICONQUESTION is
    // 0x21, which masks to 0x20 and gives the Question icon. A value outside the four cases, such
    // as 0x50, shows no icon.
    switch (flags & 0x70) {
        case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
        case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
        case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
        case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
        default: break;
    }
    if ((flags & 0x0F) == MB_OKCANCEL) {
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // Closing the box any way but OK, whether by Cancel, Escape or the window's close button,
    // counts as IDCANCEL.
    return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
}

bool BrowseForFolder(QWidget* owner, std::string& folder, const QString& title) {
    if (DialogHooks().BrowseForFolder) return DialogHooks().BrowseForFolder(folder, title);
    QFileDialog dialog(owner, title, QString::fromStdString(folder));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // On cancel or an empty selection folder is not written, so the caller keeps the value it
    // passed in.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const QString chosen = dialog.selectedFiles().first();
    if (chosen.isEmpty()) return false;
    folder = chosen.toStdString();
    return true;
}

bool OpenUrl(const QString& address) {
    if (DialogHooks().OpenUrl) return DialogHooks().OpenUrl(address);
    return QDesktopServices::openUrl(QUrl::fromUserInput(address));
}

void ShowApplicationError(QWidget* owner, const std::exception& error) {
    ShowMessageBox(owner, QString::fromUtf8(error.what()), QApplication::applicationName(), MB_OK | MB_ICONERROR);
}

}  // namespace quirelle::gui
