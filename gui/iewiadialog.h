// The camera dialogs: the picture chooser shown before a camera transfer (with the camera's
// thumbnails where it has them) and the camera chooser. InstallWiaDialogs makes the WIA back
// end use them.
#pragma once

#include <QDialog>
#include <vector>

#include "acquire/iewia.h"

class QListWidget;
class QTimer;

namespace quirelle::gui {

class WiaItemDialog : public QDialog {
    Q_OBJECT
public:
    WiaItemDialog(QWidget* parent, WiaUserInterface::ItemChoice& choice, bool singleImage);
    // The chosen pictures' indexes into the choice's list, in list order.
    std::vector<size_t> Chosen() const;
    QListWidget* List() const { return list_; }
    // Asks the camera for added or removed pictures (also done every second while shown).
    void PollCamera();

private:
    void Fill();
    void LoadNextThumbnail();

    WiaUserInterface::ItemChoice& choice_;
    QListWidget* list_;
    QTimer* thumbnails_;
    QTimer* poll_;
    int nextThumbnail_ = 0;
};

// Sets WiaUi().ChooseItems and ChooseDevice to these dialogs (parented to the window the back
// end passes, else to parent).
void InstallWiaDialogs(QWidget* parent);

}  // namespace quirelle::gui
