// Tmainform: the wizard window. Four stacked pages lead the user from the choice of the output
// kind, through the output folder, paper size and compression, to adding pages from files or
// acquisition devices, and back. Every document operation is a call on the I/O object of the
// preview view.
#pragma once

#include <QStringList>
#include <QWidget>
#include <array>
#include <string>

#include "io/iepapers.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QLineEdit;

namespace quirelle {

class TImageIO;
struct FinishedPage;
struct PageOptions;

namespace gui {
class PictureButton;
class ArtPicture;
class PageStrip;
class TImageView;
class WorkProgress;
}  // namespace gui

inline constexpr const char* kDefaultPdfName = "Quirelle_PDF.pdf";
inline constexpr const char* kDefaultPsName = "Quirelle_PS.ps";
// The help page the Help button opens.
std::string HelpPageAddress();

// Folder with a trailing separator: the role the backslash had on Windows is taken by "/".
std::string WithTrailingBackslash(const std::string& folder);
std::string NameWithoutExtension(const std::string& fileName);
// The path itself when nothing exists there, else the first free "stem(n).ext" for n = 1 ...
// 32767, else the name with 32768 (not tested).
std::string MakeUniqueFileName(const std::string& path);
// The user's documents folder for "Personal": XDG_DOCUMENTS_DIR (environment, then
// user-dirs.dirs), else $HOME, else "/".
std::string ReadShellFolder(const std::string& name);

class Tmainform : public QWidget {
    Q_OBJECT
public:
    explicit Tmainform(QWidget* parent = nullptr);
    ~Tmainform() override;

    // The page in front (1 to 4).
    int CurrentPage() const { return currentPage_; }
    gui::TImageView* ImageView() const { return ImageView1; }
    TImageIO& IO();
    bool PdfChosen() const;
    // The language pages are recognised in ("eng"), or empty when text is not made searchable.
    std::string OcrLanguages() const;

    // Event handlers, named after their control and event.
    void FormActivate();
    void btnChoosePDFClick();
    void btnChoosePSClick();
    void Page1NextClick();
    void Page2NextClick();
    void Page3NextClick();
    void Page4NextClick();
    void ButtonBrowseClick();
    void Button2Click();
    void Button3Click();
    void ButtonCloseClick();
    void ButtonHelpClick();
    // Makes the current image of the preview's buffer a page, with the compression choice
    // written into the parameter set, and appends it to the open document.
    void AddCurrentImageAsPage();
    // Each file becomes a page, in the order given, turned upright by its orientation; files that
    // cannot be loaded are reported together, by name, after the others were added. A progress bar
    // with Cancel appears when the work takes longer than half a second.
    void AddFilesAsPages(const QStringList& files);
    // Writes the held pages, in the strip's order and turned as shown, and completes the document.
    // A failure removes the file (no half document stays under its name), keeps the pages for
    // another try and raises the error; false when the user cancelled the writing.
    bool WriteDocument();
    // Enables "Make text searchable" for PDF when languages are installed, and its language
    // choice when it is checked.
    void UpdateOcrChoice();
    // The page's warnings from text recognition (it was added without text), as "NAME: ...".
    static QStringList RecognitionWarnings(const FinishedPage& page, const QString& name);

    // Components, named as in the form.
    QWidget* imgMainForm = nullptr;
    QFrame* Page1 = nullptr;
    QFrame* Page2 = nullptr;
    QFrame* Page3 = nullptr;
    QFrame* Page4 = nullptr;
    gui::PictureButton* Page1Next = nullptr;
    gui::PictureButton* Page2Next = nullptr;
    gui::PictureButton* Page3Next = nullptr;
    gui::PictureButton* Page4Next = nullptr;
    gui::PictureButton* ButtonClose = nullptr;
    gui::PictureButton* ButtonHelp = nullptr;
    gui::ArtPicture* img2 = nullptr;
    gui::PictureButton* btnChoosePDF = nullptr;
    gui::PictureButton* btnChoosePS = nullptr;
    gui::ArtPicture* imgPDF1 = nullptr;
    gui::ArtPicture* imgPDF2 = nullptr;
    gui::ArtPicture* imgPS1 = nullptr;
    gui::ArtPicture* imgPS2 = nullptr;
    gui::ArtPicture* imgTitle = nullptr;
    QLineEdit* EditFileName = nullptr;
    gui::PictureButton* ButtonBrowse = nullptr;
    QComboBox* cbb1 = nullptr;
    QComboBox* cbb2 = nullptr;
    QCheckBox* chkPdfA = nullptr;        // "Archival PDF (PDF/A-1b)", shown when PDF is chosen
    QCheckBox* chkStraighten = nullptr;  // "Straighten pages": deskew
    QCheckBox* chkSkipBlank = nullptr;   // "Leave out blank pages"
    // "Make text searchable" in the language chosen beside it (installed languages only); off
    // by default, disabled for PostScript.
    QCheckBox* chkOcr = nullptr;
    QComboBox* cbbOcrLanguage = nullptr;
    gui::TImageView* ImageView1 = nullptr;
    gui::PictureButton* Button2 = nullptr;
    gui::PictureButton* Button3 = nullptr;
    gui::ArtPicture* Image1 = nullptr;
    // The pages added so far, held until page 3's Next writes the document, and the buttons of its
    // actions.
    gui::PageStrip* PageStrip1 = nullptr;
    QWidget* StripTools = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    // Files dropped onto the window while pages are being added become pages.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Closing while pages wait to be written asks first, then writes them.
    void closeEvent(QCloseEvent* event) override;

private:
    // The options every page of the document is made with: the chosen kind, paper and coding
    // (written into the parameter set too, as the document's pages are made with it).
    PageOptions ChosenPageOptions();
    void ShowPage(int page);
    // Creates the document's file at the chosen name (or the next free one) and begins it.
    void BeginDocumentFile();
    // Holds a page MakePage made from the image in the I/O object's buffer, with its preview.
    void HoldPage(FinishedPage page);
    // Adds the held pages to the open document and completes it; raises on failure.
    void WriteHeldPages(gui::WorkProgress* progress);
    // Shows the selected page of the strip large.
    void ShowHeldPage(int row);
    std::string DefaultPath(bool pdf) const;
    std::string documentPath_;  // the file the open document is written to
    bool closeConfirmed_ = false;
    bool activated_ = false;
    int currentPage_ = 1;
};

}  // namespace quirelle
