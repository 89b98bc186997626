/*
 * Runs the four-step wizard window that turns images into one PDF or PostScript document, plus the
 * path helpers it relies on. Four same-sized frames sit at one spot and ShowPage makes one of them
 * visible. The output kind is kept only as the enabled state of the two choice buttons, and
 * PdfChosen reads it back. Leaving step 2 creates the document file at once through the I/O object
 * that ImageView1 owns. Step 3 turns files, scans and camera pictures into finished pages held in
 * PageStrip1, and leaving step 3, closing the window or destroying it writes those held pages into
 * the open document and ends it.
 */
#include "app/umain.h"

#include <sys/stat.h>

#include <QApplication>
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QToolButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QShowEvent>
#include <QUrl>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "acquire/iexAcquire.h"
#include "gui/ieacquireform.h"
#include "gui/iedialogs.h"
#include "gui/ieimageview.h"
#include "gui/iewiadialog.h"
#include "gui/iepagestrip.h"
#include "gui/iepicturebutton.h"
#include "gui/ieworkprogress.h"
#include "io/ieengine.h"
#include "io/iepage.h"
#include "io/imageio.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"
#include "platform/ieversion.h"
#include "recognise/ocrengine.h"
#include "recognise/ocrlanguages.h"

namespace quirelle {

namespace {
// The sources "New Page from Scanner..." offers: TWAIN scanners, WIA cameras and camera folders.
constexpr uint8_t kScannerButtonApis = AcquireApiSet(ApiTwain) | AcquireApiSet(ApiWia) | AcquireApiSet(ApiCameraFolder);
// The user stopped the writing of the document.
struct WritingCancelled {};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

std::string WithTrailingBackslash(const std::string& folder) {
    // The Windows separator's role is taken by "/".
    if (!folder.empty() && folder.back() == '/') return folder;
    // An empty folder yields "/" and "docs" becomes "docs/", while "docs/" is returned unchanged.
    return folder + "/";
}

std::string NameWithoutExtension(const std::string& fileName) {
    // Only the last dot counts: "scan.tar.gz" gives "scan.tar", a name with no dot comes back
    // whole, and ".hidden" gives "".
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return fileName;
    return fileName.substr(0, dot);
}

namespace {

bool Exists(const std::string& path) {
    // lstat does not follow symbolic links, so a dangling link or any other entry under the name
    // counts as existing and is never reused.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Expands "$HOME" and "${HOME}" at the start of a user-dirs.dirs value.
std::string ExpandHome(std::string value, const std::string& home) {
    // rfind(x, 0) == 0 is a prefix test. With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs"
    // (5 characters replaced), and "${HOME}/Docs" gives the same (7 replaced).
    if (value.rfind("$HOME", 0) == 0)
        value = home + value.substr(5);
    else if (value.rfind("${HOME}", 0) == 0)
        value = home + value.substr(7);
    return value;
}

std::string XdgDocumentsFromUserDirs(const std::string& home) {
    // XDG_CONFIG_HOME wins when set and non-empty; otherwise home + "/.config" is used, and with
    // neither, "" is returned without reading anything.
    std::string configHome;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
        configHome = c;
    else if (!home.empty())
        configHome = home + "/.config";
    if (configHome.empty()) return "";
    // A missing or unreadable file makes the first getline fail, so the loop does not run and ""
    // is returned.
    std::ifstream in(configHome + "/user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        // Leading blanks and tabs are skipped. Any line not starting with the key, comments
        // included, is passed over, and the first matching line wins.
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        // A quoted value loses its quotes: "\"$HOME/Docs\"" becomes "$HOME/Docs". With no closing
        // quote, everything after the opening quote is kept.
        if (value.size() >= 2 && value.front() == '"') {
            const size_t close = value.find('"', 1);
            value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        }
        return ExpandHome(value, home);
    }
    return "";
}

}  // namespace

// A name that is still free is returned as given. Otherwise a number is tried before the
// extension: "/d/Quirelle_PDF.pdf" becomes "/d/Quirelle_PDF(1).pdf", then "(2)" and onward, and
// the first free candidate is returned.
std::string MakeUniqueFileName(const std::string& path) {
    if (!Exists(path)) return path;
    const size_t slash = path.rfind('/');
    // The folder part keeps its closing "/", and a bare name has none, so candidates for a bare
    // name stay relative.
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string stem = NameWithoutExtension(name);
    // The extension keeps its dot, so "notes" with no dot yields "notes(1)".
    const std::string extension = name.substr(stem.size());
    const std::string base = folder.empty() ? "" : WithTrailingBackslash(folder);
    int n = 1;
    std::string candidate;
    // The loop tries numbers 1 to 0x7FFF. When all of them exist, the name with the next number is
    // returned without another check.
    for (; n < 0x8000; ++n) {
        candidate = base + stem + "(" + std::to_string(n) + ")" + extension;
        if (!Exists(candidate)) return candidate;
    }
    return base + stem + "(" + std::to_string(n) + ")" + extension;
}

// Only "Personal" consults the documents settings, in this order: the XDG_DOCUMENTS_DIR variable,
// then user-dirs.dirs, then the home folder. Every other name, and every fallback, gives HOME, or
// "/" when HOME is unset.
std::string ReadShellFolder(const std::string& name) {
    const char* homeEnv = std::getenv("HOME");
    const std::string home = homeEnv ? homeEnv : "";
    if (name == "Personal") {
        if (const char* env = std::getenv("XDG_DOCUMENTS_DIR"); env && *env) return ExpandHome(env, home);
        const std::string fromFile = XdgDocumentsFromUserDirs(home);
        if (!fromFile.empty()) return fromFile;
    }
    return home.empty() ? "/" : home;
}

std::string HelpPageAddress() {
    // The help page installed with the program (the build tree has the same layout).
    const QString page = QCoreApplication::applicationDirPath() + "/../share/doc/quirelle/help.html";
    if (QFile::exists(page)) return QUrl::fromLocalFile(QDir::cleanPath(page)).toString().toStdString();
    // When no local help page exists, the public help address on the web is returned instead.
    return "https://quirelle.org/help/";
}

// ---------------------------------------------------------------------------------------------
// The form

namespace {

// The background artwork of the window.
class ArtBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        // The artwork is painted afresh at the widget's current size on every repaint, so nothing
        // is cached between paints.
        QPainter p(this);
        gui::PaintWindowBackground(p, size());
    }
};

QFrame* MakePage(const QString& name, QWidget* parent) {
    // Every frame gets the same geometry, so the four wizard steps lie exactly on top of one
    // another. The filled Window colour makes each frame opaque over the artwork, and ShowPage
    // picks which one is seen.
    auto* page = new QFrame(parent);
    page->setObjectName(name);
    page->setFrameShape(QFrame::NoFrame);
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, gui::kPageColor);
    page->setPalette(palette);
    page->setGeometry(40, 112, 785, 337);
    return page;
}

}  // namespace

// Every child is placed at absolute pixel positions inside the fixed 861 x 563 window, so moving
// one widget can make it overlap others. The choices made here are reset by FormActivate on the
// first show.
Tmainform::Tmainform(QWidget* parent) : QWidget(parent) {
    using gui::ButtonStyle;
    using gui::Glyph;
    using gui::Picture;
    using gui::ArtPicture;
    using gui::PictureButton;

    setObjectName(QStringLiteral("mainform"));
    setWindowTitle(QStringLiteral("Quirelle " QUIRELLE_VERSION));
    setFixedSize(861, 563);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(gui::ArtFont(11));
    setAcceptDrops(true);

    // Created first so that every later sibling stacks above it.
    imgMainForm = new ArtBackground(this);
    imgMainForm->setObjectName(QStringLiteral("imgMainForm"));
    imgMainForm->setGeometry(0, 0, 861, 563);

    Page1 = MakePage(QStringLiteral("Page1"), this);
    Page2 = MakePage(QStringLiteral("Page2"), this);
    Page3 = MakePage(QStringLiteral("Page3"), this);
    Page4 = MakePage(QStringLiteral("Page4"), this);

    Page1Next = new PictureButton(QStringLiteral("Page1Next"), tr("Next"), ButtonStyle::Primary, Glyph::Arrow, this);
    Page2Next = new PictureButton(QStringLiteral("Page2Next"), tr("Next"), ButtonStyle::Primary, Glyph::Arrow, this);
    Page3Next = new PictureButton(QStringLiteral("Page3Next"), tr("Next"), ButtonStyle::Primary, Glyph::Arrow, this);
    Page4Next =
        new PictureButton(QStringLiteral("Page4Next"), tr("Another!"), ButtonStyle::Primary, Glyph::Arrow, this);
    // All four Next buttons share one spot; ShowPage shows only the one for the current step.
    for (PictureButton* next : {Page1Next, Page2Next, Page3Next, Page4Next}) next->setGeometry(680, 496, 168, 52);
    ButtonClose =
        new PictureButton(QStringLiteral("ButtonClose"), tr("Close"), ButtonStyle::Secondary, Glyph::Close, this);
    ButtonClose->setGeometry(37, 504, 122, 45);
    ButtonHelp = new PictureButton(QStringLiteral("ButtonHelp"), tr("Help"), ButtonStyle::Secondary, Glyph::Help, this);
    ButtonHelp->setGeometry(741, 32, 102, 44);

    // Page 1: the output kind.
    img2 = new ArtPicture(QStringLiteral("img2"), Picture::SelectFormatHeading, Page1);
    img2->move(16, 16);
    btnChoosePDF =
        new PictureButton(QStringLiteral("btnChoosePDF"), tr("Adobe PDF"), ButtonStyle::Choice, Glyph::Pdf, Page1);
    btnChoosePDF->setGeometry(60, 80, 264, 74);
    btnChoosePS = new PictureButton(QStringLiteral("btnChoosePS"), tr("PostScript"), ButtonStyle::Choice,
                                    Glyph::PostScript, Page1);
    btnChoosePS->setGeometry(60, 208, 261, 69);
    imgPDF1 = new ArtPicture(QStringLiteral("imgPDF1"), Picture::PdfLogo, Page1);
    imgPDF1->move(344, 96);
    imgPDF2 = new ArtPicture(QStringLiteral("imgPDF2"), Picture::PdfDescription, Page1);
    imgPDF2->move(472, 120);
    imgPS1 = new ArtPicture(QStringLiteral("imgPS1"), Picture::PsLogo, Page1);
    imgPS1->move(344, 232);
    imgPS2 = new ArtPicture(QStringLiteral("imgPS2"), Picture::PsDescription, Page1);
    imgPS2->move(472, 128);

    // Page 2: output file, paper and compression.
    imgTitle = new ArtPicture(QStringLiteral("imgTitle"), Picture::OutputLabels, Page2);
    imgTitle->move(96, 48);
    EditFileName = new QLineEdit(QString::fromLatin1(kDefaultPdfName), Page2);
    EditFileName->setObjectName(QStringLiteral("EditFileName"));
    EditFileName->setGeometry(336, 61, 329, 21);
    // The name is set only by the choice buttons and by Browse, never typed.
    EditFileName->setReadOnly(true);
    ButtonBrowse =
        new PictureButton(QStringLiteral("ButtonBrowse"), tr("Browse..."), ButtonStyle::Browse, Glyph::None, Page2);
    ButtonBrowse->setGeometry(672, 50, 107, 44);
    cbb1 = new QComboBox(Page2);
    cbb1->setObjectName(QStringLiteral("cbb1"));
    cbb1->setGeometry(336, 152, 145, 21);
    // The items follow PaperSizes in order, because Page2Next uses the combo index directly as an
    // index into PaperSizes.
    for (const PaperSize& paper : PaperSizes) cbb1->addItem(QString::fromLatin1(paper.Name));
    cbb2 = new QComboBox(Page2);
    cbb2->setObjectName(QStringLiteral("cbb2"));
    cbb2->setGeometry(336, 240, 145, 21);
    // The index of the chosen item also picks the coding from PdfCodingForChoice and
    // PsCodingForChoice in ChosenPageOptions, so those tables must stay in this order.
    for (const char* item : CompressionChoices) cbb2->addItem(QString::fromLatin1(item));
    chkPdfA = new QCheckBox(tr("Archival PDF (PDF/A-1b)"), Page2);
    chkPdfA->setObjectName(QStringLiteral("chkPdfA"));
    chkPdfA->setGeometry(336, 284, 300, 21);
    chkPdfA->setToolTip(tr("A PDF for archives, courts and public offices: PDF/A-1b, ISO 19005-1"));
    chkStraighten = new QCheckBox(tr("Straighten pages"), Page2);
    chkStraighten->setObjectName(QStringLiteral("chkStraighten"));
    chkStraighten->setGeometry(336, 336, 300, 21);
    chkStraighten->setToolTip(tr("Pages scanned at a slant are turned straight"));
    chkSkipBlank = new QCheckBox(tr("Leave out blank pages"), Page2);
    chkSkipBlank->setObjectName(QStringLiteral("chkSkipBlank"));
    chkSkipBlank->setGeometry(336, 362, 300, 21);
    chkSkipBlank->setToolTip(tr("Empty sheets (the backs of one-sided pages) are not added"));
    chkOcr = new QCheckBox(tr("Make text searchable"), Page2);
    chkOcr->setObjectName(QStringLiteral("chkOcr"));
    chkOcr->setGeometry(336, 309, 180, 21);
    cbbOcrLanguage = new QComboBox(Page2);
    cbbOcrLanguage->setObjectName(QStringLiteral("cbbOcrLanguage"));
    cbbOcrLanguage->setGeometry(520, 309, 200, 21);
    // The shown text is the readable language name; the item data holds the code, which
    // OcrLanguages returns.
    for (const std::string& code : OcrInstalledLanguages())
        cbbOcrLanguage->addItem(QString::fromStdString(OcrLanguageName(code)), QString::fromStdString(code));
    // English is preselected when installed; otherwise the combo keeps its first item, and with no
    // languages installed it stays empty.
    if (const int english = cbbOcrLanguage->findData(QStringLiteral("eng")); english >= 0)
        cbbOcrLanguage->setCurrentIndex(english);
    // The tooltip is chosen once, from the languages found at construction.
    chkOcr->setToolTip(
        cbbOcrLanguage->count() > 0
            ? tr("Recognise the text of every page and lay it invisibly over the page, so that it can be "
                 "searched, selected and copied; pages are also turned upright by their text")
            : tr("No text recognition languages are installed (Debian's tesseract-ocr-LANG packages)"));
    // Toggling the box enables or disables the language combo.
    connect(chkOcr, &QCheckBox::toggled, this, [this] { UpdateOcrChoice(); });

    // Page 3: the pages added so far, the selected one large, and the two ways to add a page.
    PageStrip1 = new gui::PageStrip(QStringLiteral("PageStrip1"), Page3);
    PageStrip1->setGeometry(8, 6, 124, 325);
    ImageView1 = new gui::TImageView(QStringLiteral("ImageView1"), Page3);
    ImageView1->setGeometry(140, 36, 325, 293);
    ImageView1->SetBackground(gui::kPageColor);
    Button2 = new PictureButton(QStringLiteral("Button2"), tr("New Page from File..."), ButtonStyle::Action,
                                Glyph::File, Page3);
    Button2->setGeometry(476, 64, 230, 78);
    Button3 = new PictureButton(QStringLiteral("Button3"), tr("New Page from Scanner..."), ButtonStyle::Action,
                                Glyph::Scanner, Page3);
    Button3->setGeometry(476, 184, 257, 78);
    StripTools = new QWidget(Page3);
    StripTools->setObjectName(QStringLiteral("StripTools"));
    StripTools->setGeometry(476, 284, 305, 32);
    auto* tools = new QHBoxLayout(StripTools);
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(2);
    // Each action's button shows a sign; its tooltip names it and its shortcut.
    const std::pair<QAction*, const char*> signs[] = {
        {PageStrip1->actTurnLeft, "\u27F2"},   {PageStrip1->actTurnRight, "\u27F3"},
        {PageStrip1->actTurn180, "\u21C5"},    {PageStrip1->actRemove, "\u2715"},
        {PageStrip1->actMoveUp, "\u25B2"},     {PageStrip1->actMoveDown, "\u25BC"},
        {PageStrip1->actUndo, "\u21B6"},       {PageStrip1->actRedo, "\u21B7"},
        {PageStrip1->actInterleave, "\u2A69"}, {PageStrip1->actReverse, "\u21C4"}};
    // Each button takes the action's name with its first three characters replaced by "btn". Its
    // default action makes a click trigger the action, and the button follows the action's enabled
    // state and tooltip.
    for (const auto& [action, sign] : signs) {
        action->setIconText(QString::fromUtf8(sign));
        auto* button = new QToolButton(StripTools);
        button->setObjectName(QStringLiteral("btn") + action->objectName().mid(3));
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setFixedSize(28, 28);
        // Without focus, a click leaves keyboard focus on the strip, whose keys arrange the pages.
        button->setFocusPolicy(Qt::NoFocus);
        tools->addWidget(button);
    }
    tools->addStretch();
    // A change of selection in the strip shows that page's preview in the large view, and row -1
    // clears it.
    connect(PageStrip1, &gui::PageStrip::ShownPageChanged, this, [this](int row) { ShowHeldPage(row); });

    // Page 4: done.
    Image1 = new ArtPicture(QStringLiteral("Image1"), Picture::Finish, Page4);
    Image1->move(152, 80);

    // Each click handler runs inside gui::Protect with this window, so an exception a handler
    // throws, such as the EIEException from a page that failed, goes there instead of escaping
    // into Qt's event loop.
    auto bind = [this](gui::PictureButton* button, void (Tmainform::*handler)()) {
        connect(button, &QAbstractButton::clicked, this,
                [this, handler] { gui::Protect(this, [&] { (this->*handler)(); }); });
    };
    bind(btnChoosePDF, &Tmainform::btnChoosePDFClick);
    bind(btnChoosePS, &Tmainform::btnChoosePSClick);
    bind(Page1Next, &Tmainform::Page1NextClick);
    bind(Page2Next, &Tmainform::Page2NextClick);
    bind(Page3Next, &Tmainform::Page3NextClick);
    bind(Page4Next, &Tmainform::Page4NextClick);
    bind(ButtonBrowse, &Tmainform::ButtonBrowseClick);
    bind(Button2, &Tmainform::Button2Click);
    bind(Button3, &Tmainform::Button3Click);
    bind(ButtonClose, &Tmainform::ButtonCloseClick);
    bind(ButtonHelp, &Tmainform::ButtonHelpClick);

    // The preview's I/O object acquires through the acquisition front end, which reports
    // through this window and shows its forms over it; a camera shows its pictures for the user
    // to pick one.
    AttachAcquisition(IO());
    gui::InstallAcquireUi(this);
    gui::InstallWiaDialogs(this);

    // Centred on the desktop.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// Runs without a progress bar, so nothing can cancel the write, and every exception is swallowed
// because a destructor must not throw.
Tmainform::~Tmainform() {
    // Pages still held join the open document, which the I/O object completes as it goes;
    // nothing can be reported from here.
    if (PageStrip1->PageCount() > 0 && (IO().PdfDocumentOpen() || IO().PsDocumentOpen())) {
        try {
            WriteHeldPages(nullptr);
        } catch (...) {
        }
    }
    // The acquisition and camera dialog hooks installed in the constructor are taken away so that
    // they no longer refer to this window.
    gui::RemoveAcquireUi(this);
    WiaUi() = {};
}

// The preview's I/O object is the one engine for the whole window. Pages are made in its bitmap
// and its parameter set, and the document is written through it.
TImageIO& Tmainform::IO() { return ImageView1->IO(); }

bool Tmainform::PdfChosen() const {
    // The output kind is the enabled state of the choice buttons: an enabled PDF button means
    // PostScript is chosen.
    return !btnChoosePDF->isEnabled();
}

// Example: with a documents folder "/home/u/Documents", this returns "/home/u/Documents/" followed
// by the default PDF or PostScript name.
std::string Tmainform::DefaultPath(bool pdf) const {
    return WithTrailingBackslash(ReadShellFolder("Personal")) + (pdf ? kDefaultPdfName : kDefaultPsName);
}

void Tmainform::ShowPage(int page) {
    // page must be 1 to 4, since pages[page - 1] and nexts[page - 1] are read unchecked.
    QFrame* pages[4] = {Page1, Page2, Page3, Page4};
    gui::PictureButton* nexts[4] = {Page1Next, Page2Next, Page3Next, Page4Next};
    // Drag and drop read currentPage_ so that files are accepted only on step 3.
    currentPage_ = page;
    // The page in front is raised; the ones behind are hidden too, so that keyboard focus never
    // lands on a button nobody can see.
    for (int i = 0; i < 4; ++i) {
        pages[i]->setVisible(i + 1 == page);
        nexts[i]->setVisible(i + 1 == page);
    }
    pages[page - 1]->raise();
    nexts[page - 1]->raise();
    // On the page-adding step the keys select and arrange the pages.
    if (page == 3) PageStrip1->setFocus();
}

void Tmainform::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // showEvent runs on every show, including after a minimize, so the activated_ flag limits the
    // setup to the first one.
    if (!activated_) FormActivate();
}

void Tmainform::FormActivate() {
    if (activated_) return;
    activated_ = true;
    // Sets the first-show state: the frames back in place, the default paper, the first
    // compression, PDF as the output kind (which also fills in the file name), and step 1.
    for (QFrame* page : {Page1, Page2, Page3, Page4}) page->move(40, 112);
    cbb1->setCurrentIndex(kDefaultPaperIndex);
    cbb2->setCurrentIndex(0);
    btnChoosePDFClick();
    ShowPage(1);
}

void Tmainform::btnChoosePDFClick() {
    // Disabling this button is what records the choice, so UpdateOcrChoice, which reads PdfChosen,
    // has to run after it.
    btnChoosePDF->setEnabled(false);
    btnChoosePS->setEnabled(true);
    imgPDF1->setVisible(true);
    imgPDF2->setVisible(true);
    imgPS1->setVisible(false);
    imgPS2->setVisible(false);
    chkPdfA->setVisible(true);
    UpdateOcrChoice();
    // Choosing a kind resets the name to the documents folder, which drops any folder picked with
    // Browse.
    EditFileName->setText(QString::fromStdString(DefaultPath(true)));
}

void Tmainform::UpdateOcrChoice() {
    // PostScript has no invisible text.
    const bool available = PdfChosen() && cbbOcrLanguage->count() > 0;
    chkOcr->setEnabled(available);
    cbbOcrLanguage->setEnabled(available && chkOcr->isChecked());
}

std::string Tmainform::OcrLanguages() const {
    // Returns "" when no recognition is wanted, and callers use the empty string to skip the
    // progress bar and the recognition step. Otherwise it returns the chosen code, such as "eng".
    if (!PdfChosen() || !chkOcr->isChecked() || cbbOcrLanguage->count() == 0) return {};
    return cbbOcrLanguage->currentData().toString().toStdString();
}

void Tmainform::btnChoosePSClick() {
    btnChoosePDF->setEnabled(true);
    btnChoosePS->setEnabled(false);
    imgPDF1->setVisible(false);
    imgPDF2->setVisible(false);
    imgPS1->setVisible(true);
    imgPS2->setVisible(true);
    // Hiding the box does not untick it; Page2Next reads chkPdfA only when PDF is chosen.
    chkPdfA->setVisible(false);
    UpdateOcrChoice();
    EditFileName->setText(QString::fromStdString(DefaultPath(false)));
}

void Tmainform::Page1NextClick() { ShowPage(2); }

void Tmainform::ButtonBrowseClick() {
    std::string folder;
    // A cancelled folder dialog leaves the current name unchanged.
    if (!gui::BrowseForFolder(this, folder, tr("Please select a folder"))) return;
    EditFileName->setText(
        QString::fromStdString(WithTrailingBackslash(folder) + (PdfChosen() ? kDefaultPdfName : kDefaultPsName)));
}

void Tmainform::Page2NextClick() {
    // Step 3 is shown before the file is created. If BeginDocumentFile throws, the error goes to
    // gui::Protect while step 3 is showing, and documentPath_ stays empty.
    ShowPage(3);
    // An index of -1 (no selection) is clamped to 0; at() throws on any index beyond the table.
    const PaperSize& paper = PaperSizes.at(static_cast<size_t>(std::max(0, cbb1->currentIndex())));
    TImageIO& io = IO();
    const bool pdf = PdfChosen();
    if (pdf) {
        io.Params().PdfMediaWidth = paper.Width;
        io.Params().PdfMediaHeight = paper.Height;
        io.Params().PdfStandard = chkPdfA->isChecked() ? PdfConformance::PdfA1b : PdfConformance::Plain;
    } else {
        io.Params().PsMediaWidth = paper.Width;
        io.Params().PsMediaHeight = paper.Height;
    }
    // Pages left from an earlier document are dropped before the new file is opened.
    PageStrip1->ClearPages();
    BeginDocumentFile();
    ImageView1->Clear();
}

void Tmainform::BeginDocumentFile() {
    TImageIO& io = IO();
    const bool pdf = PdfChosen();
    // Cleared first, so a failed attempt leaves no path for WriteDocument or closeEvent to act on.
    documentPath_.clear();
    // The document is always a new file: it is created only where nothing exists, so no file,
    // link, pipe or device is ever overwritten or followed, even when something takes the free
    // name between the look and the creation (then the next free name is used).
    const std::string wanted = EditFileName->text().toStdString();
    // OpenCreateNew makes the I/O object fail rather than open an existing name, which is how the
    // rule above is kept.
    std::string path = MakeUniqueFileName(wanted);
    for (;;) {
        try {
            if (pdf)
                io.BeginPdfDocument(path, OpenCreateNew);
            else
                io.BeginPsDocument(path, OpenCreateNew);
            break;
        } catch (const EIEFileError&) {
            struct stat info {};
            const std::string next = MakeUniqueFileName(wanted);
            // The failure is passed on when the path is still absent, meaning the cause was
            // something else such as a missing folder, or when no other name is free. Example:
            // "X.pdf" is free when checked but is taken before it can be created; lstat now finds
            // it, and the next try uses "X(1).pdf".
            if (::lstat(path.c_str(), &info) != 0 || next == path) throw;
            path = next;
        }
    }
    // documentPath_ is set only after the document has been opened successfully.
    documentPath_ = path;
}

PageOptions Tmainform::ChosenPageOptions() {
    // The same combo index selects both the parameter-set coding and the codings passed with the
    // page; -1 is clamped to 0.
    const size_t choice = static_cast<size_t>(std::max(0, cbb2->currentIndex()));
    TImageIO& io = IO();
    // The coding is written into the parameter set before every page, as the document's pages
    // are made with it.
    PageOptions options;
    if (PdfChosen()) {
        io.Params().PdfImageCoding = CodingCode(PdfCodingForChoice.at(choice));
        options.Document = DocumentKind::Pdf;
        // The paper size comes from the parameter set that Page2Next filled, not from the paper
        // combo again.
        options.PaperWidth = io.Params().PdfMediaWidth;
        options.PaperHeight = io.Params().PdfMediaHeight;
    } else {
        io.Params().PsImageCoding = CodingCode(PsCodingForChoice.at(choice));
        options.Document = DocumentKind::PostScript;
        options.PaperWidth = io.Params().PsMediaWidth;
        options.PaperHeight = io.Params().PsMediaHeight;
    }
    // The wizard's four codings, never passing data through; the extension says the format.
    options.Coding = {false, PdfCodingForChoice.at(choice), PsCodingForChoice.at(choice)};
    options.JpegQuality = io.Params().JpegQualityLevel;
    options.DetectBy = LoadBy::Extension;
    // The straightening and blank-page choices are read anew for every page, so changing them on
    // step 2 and coming back affects later pages only.
    options.Clean.Deskew = chkStraighten->isChecked();
    options.Clean.SkipBlank = chkSkipBlank->isChecked();
    options.OcrLanguages = OcrLanguages();
    return options;
}

void Tmainform::AddCurrentImageAsPage() {
    TImageIO& io = IO();
    // The page is made from whatever image the I/O object currently holds, such as the picture a
    // camera just delivered.
    PageSource source = PageSource::Image("the current image", *io.Bitmap(), io.Params());
    PageOptions options = ChosenPageOptions();
    // Recognising a page's text takes seconds: a progress bar with Cancel.
    std::optional<gui::WorkProgress> progress;
    if (!options.OcrLanguages.empty()) {
        progress.emplace(this);
        progress->Watch(io);
        // The lambda holds progress by reference; this is valid because MakePage calls it only
        // before returning inside this method.
        options.OnStep = [&](PageStep step) {
            if (step == PageStep::Recognise) progress->Step(tr("Recognising the text of the page"));
        };
    }
    PageResult page = MakePage(source, options, io);
    if (!page) {
        // Cancelling the recognition adds no page and shows nothing.
        if (page.Failure->Cause == PageFailureCause::Cancelled) return;
        // Shown by the application's error display, as the engine gave it.
        throw EIEException(page.Failure->Reason);
    }
    if (page.Page->LeftOut) {
        gui::ShowMessageBox(this, tr("The page is blank and was left out."), QApplication::applicationName(),
                            gui::MB_OK | gui::MB_ICONINFORMATION);
        return;
    }
    // The warnings are collected before HoldPage moves the page away.
    const QStringList warnings = RecognitionWarnings(*page.Page, tr("The page"));
    HoldPage(std::move(*page.Page));
    if (!warnings.isEmpty())
        gui::ShowMessageBox(this, warnings.join('\n'), QApplication::applicationName(),
                            gui::MB_OK | gui::MB_ICONWARNING);
}

QStringList Tmainform::RecognitionWarnings(const FinishedPage& page, const QString& name) {
    QStringList out;
    // Only warnings starting with "text recognition" are passed on, each prefixed with the page's
    // name, for example "The page: text recognition ...". All other warnings are dropped.
    for (const std::string& warning : page.Warnings)
        if (warning.rfind("text recognition", 0) == 0) out << tr("%1: %2").arg(name, QString::fromStdString(warning));
    return out;
}

void Tmainform::HoldPage(FinishedPage page) {
    // The strip keeps a small picture of the page as it was made (the buffer after the page
    // road), and the large view shows that.
    PageStrip1->AddPage(std::move(page), gui::PageStrip::MakePreview(*IO().Bitmap()));
    // Focus moves back to the strip so that its keys act on the new page.
    PageStrip1->setFocus();
}

void Tmainform::ShowHeldPage(int row) {
    // A negative row means that nothing is selected, for example after the strip has been emptied.
    if (row < 0) {
        ImageView1->Clear();
        return;
    }
    ImageView1->ShowPicture(PageStrip1->Preview(row));
}

void Tmainform::Button2Click() {
    // A cancelled dialog returns an empty list, and then nothing is added.
    const QStringList files = gui::ExecuteOpenDialogFiles(this, QString());
    if (!files.isEmpty()) AddFilesAsPages(files);
}

void Tmainform::AddFilesAsPages(const QStringList& files) {
    TImageIO& io = IO();
    // One progress bar covers all the files, and its Cancel is checked after each file.
    gui::WorkProgress progress(this);
    progress.Watch(io);
    QStringList failures, leftOut;
    int number = 0;
    for (const QString& path : files) {
        ++number;
        const QString name = QFileInfo(path).fileName();
        progress.Step(files.size() == 1 ? tr("Loading %1").arg(name)
                                        : tr("Loading %1 (%2 of %3)").arg(name).arg(number).arg(files.size()));
        PageSource source = PageSource::File(path.toStdString());
        // Read for each file because ChosenPageOptions also writes the coding into the parameter
        // set before every page.
        PageOptions options = ChosenPageOptions();
        options.OnStep = [&](PageStep step) {
            if (step == PageStep::Recognise) progress.Step(tr("Recognising the text of %1").arg(name));
            if (step == PageStep::Encode) progress.Step(tr("Adding %1 as a page").arg(name));
        };
        // A file that cannot be loaded is reported and adds no page (rather than appending
        // whatever the buffer held before).
        PageResult page = MakePage(source, options, io);
        // A cancel stops at the current file. Pages already held stay, and the messages collected
        // so far are still shown.
        if (progress.Cancelled()) break;
        if (!page) {
            // An error of the engine itself (a temporary file that cannot be made) ends the work
            // and is shown as it was raised; a file that cannot be read is named with the others.
            if (page.Failure->Cause == PageFailureCause::Failed) throw EIEException(page.Failure->Reason);
            failures << tr("Cannot load %1").arg(QString::fromStdString(page.Failure->Text));
            continue;
        }
        if (page.Page->LeftOut) {
            leftOut << tr("%1: blank, left out").arg(path);
            continue;
        }
        // Recognition warnings join the load failures, so their presence turns the summary's icon
        // into the error icon.
        failures << RecognitionWarnings(*page.Page, path);
        HoldPage(std::move(*page.Page));
    }
    // Example: with three files where the second cannot be read, pages 1 and 3 are held and one
    // error box says "Cannot load" followed by that file's name.
    if (!failures.isEmpty() || !leftOut.isEmpty())
        gui::ShowMessageBox(this, (failures + leftOut).join('\n'), QApplication::applicationName(),
                            gui::MB_OK | (failures.isEmpty() ? gui::MB_ICONINFORMATION : gui::MB_ICONERROR));
}

void Tmainform::dragEnterEvent(QDragEnterEvent* event) {
    // Only local files on step 3 are accepted; an ignored event makes the pointer show that a drop
    // is not possible here.
    if (currentPage_ != 3 || !event->mimeData()->hasUrls()) return;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) {
            event->acceptProposedAction();
            return;
        }
}

void Tmainform::dropEvent(QDropEvent* event) {
    if (currentPage_ != 3) return;
    QStringList files;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
    if (files.isEmpty()) return;
    event->acceptProposedAction();
    // Drops do not pass through bind, so the same exception handling is applied here directly.
    gui::Protect(this, [&] { AddFilesAsPages(files); });
}

void Tmainform::Button3Click() {
    TImageIO& io = IO();
    // A false result means that no source was chosen.
    if (!io.SelectAcquireSource(kScannerButtonApis)) return;
    auto* acquire = dynamic_cast<TIEAcquireParams*>(io.AcquireParams());
    // Anything other than a TWAIN scanner, including a source whose parameters are not
    // TIEAcquireParams, delivers one picture into the I/O object's bitmap.
    if (!acquire || acquire->SelectedApi() != ApiTwain) {
        // A camera gives the one picture the user picked.
        if (!io.Acquire(false)) return;
        ImageView1->Update();
        AddCurrentImageAsPage();
        return;
    }
    // A scanner: every sheet of a feeder becomes a page as it arrives.
    const PageOptions options = ChosenPageOptions();
    std::string pageFailure;
    int leftOut = 0;
    QStringList warnings;
    // Returning false stops the feeder, which happens on any failed page, including a cancelled
    // one. A blank sheet is counted and scanning goes on.
    const auto onSheet = [&](TIEBitmap& bitmap, TIOParamsVals& params) {
        // Sources may scan with different horizontal and vertical resolutions.
        if (io.AutoAdjustDPI) EqualizeResolution(bitmap, params, io.FilteredAdjustDPI);
        PageSource source = PageSource::Image("the scanned page", bitmap, params);
        PageResult page = MakePage(source, options, io);
        if (!page) {
            if (page.Failure->Cause != PageFailureCause::Cancelled) pageFailure = page.Failure->Reason;
            return false;
        }
        if (page.Page->LeftOut) {
            ++leftOut;
            return true;
        }
        // The sheet number is taken before HoldPage, so with two pages already held, the next
        // sheet is called "Sheet 3".
        warnings << RecognitionWarnings(*page.Page, tr("Sheet %1").arg(PageStrip1->PageCount() + 1));
        HoldPage(std::move(*page.Page));
        // Lets the strip and the view repaint between sheets while clicks and keys wait, so
        // nothing can change the pages in the middle of a scan.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        return true;
    };
    // Clears a cancel left over from earlier work before the batch starts.
    io.CancelRequested = 0;
    const bool scanned =
        acquire->AcquirePages(*io.Bitmap(), io.Params(), io.Params().NativePixelFormat, nullptr, onSheet);
    // A failed page ends the method before the warnings and the blank-page count are shown; the
    // pages held before it stay.
    if (!pageFailure.empty()) throw EIEException(pageFailure);
    if (!scanned) {
        // A failure says why (the sheets before it stay); a cancel by the user says nothing.
        const std::string failure = acquire->LastFailure();
        if (!failure.empty()) {
            // The installed acquisition UI shows the error when it provides a handler; otherwise a
            // plain message box does.
            if (AcquireUi().ShowError)
                AcquireUi().ShowError(failure);
            else
                gui::ShowMessageBox(this, QString::fromStdString(failure), QApplication::applicationName(),
                                    gui::MB_OK | gui::MB_ICONERROR);
        }
    }
    if (!warnings.isEmpty())
        gui::ShowMessageBox(this, warnings.join('\n'), QApplication::applicationName(),
                            gui::MB_OK | gui::MB_ICONWARNING);
    if (leftOut > 0)
        gui::ShowMessageBox(
            this,
            leftOut == 1 ? tr("The page is blank and was left out.") : tr("%1 blank pages were left out.").arg(leftOut),
            QApplication::applicationName(), gui::MB_OK | gui::MB_ICONINFORMATION);
}

void Tmainform::Page3NextClick() {
    // After a cancel or an error the wizard stays on step 3 with its pages.
    if (WriteDocument()) ShowPage(4);
}

void Tmainform::WriteHeldPages(gui::WorkProgress* progress) {
    TImageIO& io = IO();
    // The kind is taken from whichever document is open, not from the buttons, so the destructor
    // writes correctly whatever the buttons now show.
    const bool pdf = io.PdfDocumentOpen();
    // A copy, so the strip's own list is left untouched while the pages are written.
    const std::vector<FinishedPage> pages = PageStrip1->Pages();
    size_t number = 0;
    for (const FinishedPage& page : pages) {
        ++number;
        if (progress) {
            progress->Step(tr("Writing page %1 of %2").arg(number).arg(pages.size()));
            progress->Report(0);
            // Cancel is checked before each page. After a cancel, WriteDocument abandons the
            // document and removes its file.
            if (progress->Cancelled()) throw WritingCancelled();
        }
        io.AddFinishedPage(page);
    }
    if (progress) progress->Step(tr("Completing the document"));
    // The document is ended even if Cancel is pressed meanwhile; the check below then still
    // throws, and the finished file is removed.
    if (pdf)
        io.EndPdfDocument();
    else
        io.EndPsDocument();
    if (progress && progress->Cancelled()) throw WritingCancelled();
}

bool Tmainform::WriteDocument() {
    TImageIO& io = IO();
    const bool pdf = PdfChosen();
    // No open document means that nothing was begun or that an earlier try abandoned its file.
    // With a path recorded, a new file is created, and since the removed name is free again, it
    // usually gets the same name.
    if (!(pdf ? io.PdfDocumentOpen() : io.PsDocumentOpen())) {
        // Nothing was begun; or an earlier try failed and removed its file: the file again.
        if (documentPath_.empty()) return true;
        BeginDocumentFile();
    }
    try {
        gui::WorkProgress progress(this);
        progress.Watch(io);
        WriteHeldPages(&progress);
    } catch (...) {
        // No half document stays under the chosen name; the pages stay for another try.
        if (pdf)
            io.AbandonPdfDocument();
        else
            io.AbandonPsDocument();
        std::error_code ignored;
        // Removal errors are ignored, because the write failure is the one to report.
        std::filesystem::remove(documentPath_, ignored);
        // The current exception is thrown again to tell the cases apart: a cancel returns false,
        // and any other exception leaves the method with the file already removed.
        try {
            throw;
        } catch (const WritingCancelled&) {
            return false;
        }
    }
    // Only a complete document empties the strip; the recognition engines are released as well.
    PageStrip1->ClearPages();
    documentPath_.clear();
    // The recognition engines hold their language data (tens of megabytes) until the next
    // document needs them.
    ReleaseOcrEngines();
    return true;
}

// Returning to step 1 keeps the earlier choices; only FormActivate resets them, on the first show.
void Tmainform::Page4NextClick() { ShowPage(1); }

void Tmainform::ButtonCloseClick() {
    const QString title = QApplication::applicationName();
    if (gui::ShowMessageBox(this, QStringLiteral("Are you sure you want to exit ") + title + QStringLiteral("?"), title,
                            gui::MB_OKCANCEL | gui::MB_ICONQUESTION) == gui::IDOK) {
        // The flag is set only around close(), so closeEvent does not ask a second time for this
        // close.
        closeConfirmed_ = true;
        close();
        closeConfirmed_ = false;
    }
}

void Tmainform::closeEvent(QCloseEvent* event) {
    const QString title = QApplication::applicationName();
    // The window asks and writes only when pages are held and a document is open or has a path;
    // otherwise it closes at once.
    if (PageStrip1->PageCount() > 0 && (IO().PdfDocumentOpen() || IO().PsDocumentOpen() || !documentPath_.empty())) {
        if (!closeConfirmed_ &&
            gui::ShowMessageBox(this, QStringLiteral("Are you sure you want to exit ") + title + QStringLiteral("?"),
                                title, gui::MB_OKCANCEL | gui::MB_ICONQUESTION) != gui::IDOK) {
            event->ignore();
            return;
        }
        // The pages waiting are written before the window goes.
        QString failure;
        try {
            // A cancelled write keeps the window open with its pages.
            if (!WriteDocument()) {
                event->ignore();
                return;
            }
        } catch (const std::exception& e) {
            // The error text is shown with a choice to close anyway; closing then loses the pages
            // that were not written.
            failure = QString::fromUtf8(e.what());
        }
        if (!failure.isEmpty() &&
            gui::ShowMessageBox(this, failure + tr("\n\nClose anyway? The pages not written are lost."), title,
                                gui::MB_OKCANCEL | gui::MB_ICONERROR) != gui::IDOK) {
            event->ignore();
            return;
        }
    }
    QWidget::closeEvent(event);
}

// Opens the local help page when it is installed, otherwise the web address.
void Tmainform::ButtonHelpClick() { gui::OpenUrl(QString::fromStdString(HelpPageAddress())); }

}  // namespace quirelle
