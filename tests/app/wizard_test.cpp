// The wizard driven through its real widgets on the offscreen platform. The platform dialogs are
// answered through their hooks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "acquire/iexAcquire.h"
#include "acquire/ietwain.h"
#include "app/umain.h"
#include "codecs/jpegfilt.h"
#include "io/ieengine.h"
#include "io/imageio.h"
#include "recognise/cleanup.h"
#include "gui/ieacquireform.h"
#include "gui/iedialogs.h"
#include "gui/ieimageview.h"
#include "gui/iemessagequeue_qt.h"
#include "gui/iepagestrip.h"
#include "gui/iepicturebutton.h"
#include "gui/iewiadialog.h"
#include "gui/ieworkprogress.h"
#include "platform/iesystem.h"
#include "platform/ieversion.h"
#include "recognise/ocrengine.h"
#include "tests/acquire/fakedsm.h"
#include "tests/app/windowwatch.h"
#include "tests/support/render.h"
#include "tests/support/sanetest.h"
#include "tests/support/testsupport.h"
#include "tests/support/textpages.h"

namespace quirelle {
namespace {

using test::OnWindow;
using test::ScratchDir;

// Environment of one test: a home folder of its own, dialogs answered by the test.
class Wizard : public ::testing::Test {
protected:
    // Gives each test a fresh scratch folder as HOME and unsets both XDG variables, so the
    // documents folder falls back to HOME and the default document is Docs() +
    // "/Quirelle_PDF.pdf". The dialog hooks are emptied and then refilled, so no hook set by an
    // earlier test, such as OpenImage, carries over.
    void SetUp() override {
        home_ = std::make_unique<ScratchDir>();
        setenv("HOME", home_->Path().c_str(), 1);
        unsetenv("XDG_DOCUMENTS_DIR");
        unsetenv("XDG_CONFIG_HOME");
        messages_.clear();
        // DialogHooks() returns the one shared set of hooks, so the assignment resets every hook
        // before this fixture installs its own.
        gui::DialogHooks() = {};
        // Each message box is recorded into the three parallel vectors, one entry per call at the
        // same index. The box then answers with answer_, so a test picks the button pressed by
        // setting answer_ before the click.
        gui::DialogHooks().MessageBox = [this](const QString& text, const QString& caption, int flags) {
            messages_.push_back(text.toStdString());
            captions_.push_back(caption.toStdString());
            flags_.push_back(flags);
            return answer_;
        };
        // Help links are recorded, not opened, and reported as opened.
        gui::DialogHooks().OpenUrl = [this](const QString& address) {
            opened_ = address.toStdString();
            return true;
        };
    }
    // The hooks capture this, so they are emptied before the fixture goes away. The form is
    // destroyed here, while HOME and the scratch folder still exist, because destroying it can
    // still finish a document (see ClosingWithAnOpenDocumentCompletesIt).
    void TearDown() override {
        gui::DialogHooks() = {};
        form_.reset();
    }
    // The form is built lazily on the first call, so a test can set environment variables such as
    // XDG_DOCUMENTS_DIR before the form reads them. It also waits until the window is exposed, so
    // visibility and geometry checks see the shown state.
    Tmainform& Form() {
        if (!form_) {
            form_ = std::make_unique<Tmainform>();
            form_->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
        }
        return *form_;
    }
    // A synchronous left click: the slot runs inside this call, including any modal loop it opens,
    // which is why windows it opens are answered through OnWindow watchers registered beforehand.
    static void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }
    std::string Docs() const { return home_->Path().string(); }
    // The whole file as a string, so tests can search the written PDF or PostScript for markers.
    std::string Text(const std::filesystem::path& p) const {
        const auto b = test::ReadFileBytes(p);
        return std::string(b.begin(), b.end());
    }

    std::unique_ptr<ScratchDir> home_;
    std::unique_ptr<Tmainform> form_;
    // Parallel records of the message boxes shown: text, caption and flags, one entry per call.
    std::vector<std::string> messages_, captions_;
    std::vector<int> flags_;
    // What every message box returns; IDOK unless a test changes it.
    int answer_ = gui::IDOK;
    std::string opened_;
};

// The form's initial state: page 1, PDF chosen, the path in the documents folder, A4 and RLE
// selected.
TEST_F(Wizard, StartsOnPageOneWithPdfA4AndRle) {
    Tmainform& f = Form();
    EXPECT_EQ(f.CurrentPage(), 1);
    EXPECT_TRUE(f.Page1->isVisible());
    EXPECT_FALSE(f.btnChoosePDF->isEnabled());  // the chosen kind's button is the disabled one
    EXPECT_TRUE(f.btnChoosePS->isEnabled());
    EXPECT_TRUE(f.PdfChosen());
    EXPECT_TRUE(f.imgPDF1->isVisible());
    EXPECT_FALSE(f.imgPS1->isVisible());
    EXPECT_EQ(f.EditFileName->text().toStdString(), Docs() + "/Quirelle_PDF.pdf");
    EXPECT_TRUE(f.EditFileName->isReadOnly());
    // Index 4 is A4 in the paper list A0, A1, A2, A3, A4, … checked in the next test.
    EXPECT_EQ(f.cbb1->currentIndex(), 4);
    EXPECT_EQ(f.cbb1->currentText(), "A4");
    EXPECT_EQ(f.cbb2->currentText(), "RLE");
    // The title is built from the version macro at compile time.
    EXPECT_EQ(f.windowTitle(), "Quirelle " QUIRELLE_VERSION);
    EXPECT_EQ(f.size(), QSize(861, 563));
}

// Pins the fixed layout: every listed widget's object name and exact geometry, a few image
// positions, the preview background and the items of both combo boxes.
TEST_F(Wizard, ComponentsSitWhereTheLayoutPutsThem) {
    Tmainform& f = Form();
    struct Place {
        QWidget* widget;
        const char* name;
        QRect geometry;
    };
    const std::vector<Place> places = {
        {f.Page1, "Page1", {40, 112, 785, 337}},
        {f.Page4, "Page4", {40, 112, 785, 337}},
        {f.Page1Next, "Page1Next", {680, 496, 168, 52}},
        {f.ButtonClose, "ButtonClose", {37, 504, 122, 45}},
        {f.ButtonHelp, "ButtonHelp", {741, 32, 102, 44}},
        {f.btnChoosePDF, "btnChoosePDF", {60, 80, 264, 74}},
        {f.btnChoosePS, "btnChoosePS", {60, 208, 261, 69}},
        {f.EditFileName, "EditFileName", {336, 61, 329, 21}},
        {f.ButtonBrowse, "ButtonBrowse", {672, 50, 107, 44}},
        {f.cbb1, "cbb1", {336, 152, 145, 21}},
        {f.cbb2, "cbb2", {336, 240, 145, 21}},
        {f.PageStrip1, "PageStrip1", {8, 6, 124, 325}},
        {f.ImageView1, "ImageView1", {140, 36, 325, 293}},
        {f.Button2, "Button2", {476, 64, 230, 78}},
        {f.Button3, "Button3", {476, 184, 257, 78}},
    };
    // The object name is checked first, so a Place pointing at the wrong widget is caught; the
    // name is streamed on a geometry failure.
    for (const Place& p : places) {
        EXPECT_EQ(p.widget->objectName().toStdString(), p.name);
        EXPECT_EQ(p.widget->geometry(), p.geometry) << p.name;
    }
    EXPECT_EQ(f.img2->pos(), QPoint(16, 16));
    EXPECT_EQ(f.imgPDF1->pos(), QPoint(344, 96));
    EXPECT_EQ(f.imgPS2->pos(), QPoint(472, 128));
    EXPECT_EQ(f.Image1->pos(), QPoint(152, 80));
    EXPECT_EQ(f.ImageView1->Background(), QColor(217, 234, 247));
    QStringList papers, compressions;
    for (int i = 0; i < f.cbb1->count(); ++i) papers << f.cbb1->itemText(i);
    for (int i = 0; i < f.cbb2->count(); ++i) compressions << f.cbb2->itemText(i);
    // This order gives the indices other tests use: cbb1 index 8 is letter, and cbb2 indices 0 to
    // 3 are RLE, G3Fax, G4Fax and Jpeg.
    EXPECT_EQ(papers.join("|").toStdString(),
              "A0|A1|A2|A3|A4|A5|A6|B5|letter (8.5\"x11\")|Legal (8.5\"x14\")|ledger (17\"x11\")|11\"x17\"");
    EXPECT_EQ(compressions.join("|").toStdString(), "RLE|G3Fax|G4Fax|Jpeg");
}

// The documents folder is resolved in this order: XDG_DOCUMENTS_DIR from the environment, then
// XDG_DOCUMENTS_DIR from HOME/.config/user-dirs.dirs with $HOME expanded, then HOME, then "/" when
// HOME is unset.
TEST(WizardPaths, DocumentsFolderFromXdgThenHome) {
    ScratchDir home;
    setenv("HOME", home.Path().c_str(), 1);
    // XDG_CONFIG_HOME is unset so that the user-dirs file is looked for under HOME/.config.
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_DOCUMENTS_DIR", "/data/docs", 1);
    EXPECT_EQ(ReadShellFolder("Personal"), "/data/docs");
    unsetenv("XDG_DOCUMENTS_DIR");
    std::filesystem::create_directories(home / ".config");
    // The comment line and the desktop entry show that only the documents key is taken from the
    // file.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                       << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(ReadShellFolder("Personal"), home.Path().string() + "/Dokumente");
    std::filesystem::remove(home / ".config" / "user-dirs.dirs");
    EXPECT_EQ(ReadShellFolder("Personal"), home.Path().string());
    // With neither the variable, the file nor HOME available, the result is the root folder.
    unsetenv("HOME");
    EXPECT_EQ(ReadShellFolder("Personal"), "/");
    // This is a plain TEST without the fixture's SetUp, so HOME is put back for what runs after
    // it.
    setenv("HOME", home.Path().c_str(), 1);
}

// WithTrailingBackslash appends "/" only when it is missing, so "/" stays "/".
// NameWithoutExtension drops only the last extension. MakeUniqueFileName returns the path itself
// when free, or else inserts the first free "(n)" before the extension, starting at 1.
TEST(WizardPaths, SeparatorsNamesAndUniqueFileNames) {
    EXPECT_EQ(WithTrailingBackslash("/home/ann/Documents"), "/home/ann/Documents/");
    EXPECT_EQ(WithTrailingBackslash("/home/ann/Documents/"), "/home/ann/Documents/");
    EXPECT_EQ(WithTrailingBackslash("/"), "/");
    EXPECT_EQ(NameWithoutExtension("Quirelle_PDF.pdf"), "Quirelle_PDF");
    EXPECT_EQ(NameWithoutExtension("archive.tar.gz"), "archive.tar");
    EXPECT_EQ(NameWithoutExtension("README"), "README");
    ScratchDir dir;
    const std::string path = (dir / "Quirelle_PDF.pdf").string();
    EXPECT_EQ(MakeUniqueFileName(path), path);
    test::WriteFileBytes(path, {1});
    EXPECT_EQ(MakeUniqueFileName(path), (dir / "Quirelle_PDF(1).pdf").string());
    test::WriteFileBytes(dir / "Quirelle_PDF(1).pdf", {1});
    test::WriteFileBytes(dir / "Quirelle_PDF(2).pdf", {1});
    // With the base name, (1) and (2) all taken, the search reaches n = 3.
    EXPECT_EQ(MakeUniqueFileName(path), (dir / "Quirelle_PDF(3).pdf").string());
    test::WriteFileBytes(dir / "noext", {1});
    // Without an extension the counter goes at the end of the name.
    EXPECT_EQ(MakeUniqueFileName((dir / "noext").string()), (dir / "noext(1)").string());
}

// Whatever holds a name, the name is taken: a pipe, a link (also one that leads nowhere) or a
// folder is never chosen for a new document.
TEST(WizardPaths, UniqueFileNamesSkipEveryKindOfEntry) {
    // Each case puts one kind of entry at the base name, expects "(1)" and then removes it, so the
    // cases start from the same folder. file.pdf is the target of the link case.
    ScratchDir dir;
    test::WriteFileBytes(dir / "file.pdf", {1});
    const std::string path = (dir / "Quirelle_PDF.pdf").string();
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a dangling link", [&] { std::filesystem::create_symlink(dir / "nowhere.pdf", path); }},
        {"a link to a file", [&] { std::filesystem::create_symlink(dir / "file.pdf", path); }},
        {"a folder", [&] { std::filesystem::create_directory(path); }},
    };
    for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(MakeUniqueFileName(path), (dir / "Quirelle_PDF(1).pdf").string()) << c.what;
        // For the links this removes the link itself, not its target, and the folder case leaves
        // an empty folder that can be removed.
        std::filesystem::remove(path);
    }
}

// The documents folder is given with a trailing "/" and the path still has a single separator.
// Choosing PostScript renames the document, Browse replaces the folder with "/" and keeps the
// name, a cancelled Browse changes nothing, and choosing a kind again goes back to the documents
// folder.
TEST_F(Wizard, ChoosingAKindSetsItsPathAndBrowseKeepsOneSeparator) {
    setenv("XDG_DOCUMENTS_DIR", (Docs() + "/").c_str(), 1);  // a folder value ending with "/"
    Tmainform& f = Form();
    EXPECT_EQ(f.EditFileName->text().toStdString(), Docs() + "/Quirelle_PDF.pdf");
    Click(f.btnChoosePS);
    EXPECT_FALSE(f.PdfChosen());
    EXPECT_FALSE(f.btnChoosePS->isEnabled());
    EXPECT_TRUE(f.imgPS2->isVisible());
    EXPECT_EQ(f.EditFileName->text().toStdString(), Docs() + "/Quirelle_PS.ps");
    Click(f.Page1Next);
    EXPECT_EQ(f.CurrentPage(), 2);
    // The hook fills the folder and returns true, as a confirmed folder dialog would.
    gui::DialogHooks().BrowseForFolder = [](std::string& folder, const QString& title) {
        EXPECT_EQ(title.toStdString(), "Please select a folder");
        folder = "/";
        return true;
    };
    Click(f.ButtonBrowse);
    // "/" joined with the name gives "/Quirelle_PS.ps", not "//Quirelle_PS.ps".
    EXPECT_EQ(f.EditFileName->text().toStdString(), "/Quirelle_PS.ps");
    gui::DialogHooks().BrowseForFolder = [](std::string&, const QString&) { return false; };  // cancelled
    Click(f.ButtonBrowse);
    EXPECT_EQ(f.EditFileName->text().toStdString(), "/Quirelle_PS.ps");
    // The click handler is called directly while the wizard is on page 2.
    f.btnChoosePDFClick();  // choosing a kind discards the folder chosen with Browse
    EXPECT_EQ(f.EditFileName->text().toStdString(), Docs() + "/Quirelle_PDF.pdf");
}

// Writes a small colour PPM file.
std::filesystem::path MakePpm(const std::filesystem::path& dir, const std::string& name) {
    // A binary PPM of 40 × 30 pixels: red is i % 256 and green and blue are the fixed 100 and 200.
    // For example pixel 300 is (44, 100, 200). Because red varies, the Jpeg test skips red when it
    // checks this page.
    std::string data = "P6 40 30 255\n";
    for (int i = 0; i < 40 * 30; ++i) data += std::string{char(i % 256), char(100), char(200)};
    test::WriteFileBytes(dir / name, std::vector<uint8_t>(data.begin(), data.end()));
    return dir / name;
}

// Checks the structure with qpdf and compares the page count it prints, such as "2\n". Without
// qpdf the check is skipped silently, so callers still pass.
void QpdfPages(const std::filesystem::path& file, int pages) {
    if (!test::HaveProgram("qpdf")) return;
    std::string out;
    EXPECT_EQ(test::RunCommand("qpdf --check " + test::ShellQuote(file.string()), &out), 0) << out;
    EXPECT_EQ(test::RunCommand("qpdf --show-npages " + test::ShellQuote(file.string()), &out), 0);
    EXPECT_EQ(out, std::to_string(pages) + "\n") << file;
}

// Letter paper and G3Fax make a two-page PDF. Then "Another!" gives a PostScript document with
// G4Fax, and a third run gives an empty PDF under the next free name.
TEST_F(Wizard, AddingPagesFromFilesWithTheChosenCompression) {
    Tmainform& f = Form();
    Click(f.Page1Next);
    f.cbb1->setCurrentIndex(8);  // letter
    f.cbb2->setCurrentIndex(1);  // G3Fax
    Click(f.Page2Next);
    EXPECT_EQ(f.CurrentPage(), 3);
    // Letter is 8.5 × 11 inches; at 72 points per inch that is 612 × 792, the numbers checked in
    // the MediaBox below.
    EXPECT_EQ(f.IO().Params().PdfMediaWidth, 612);
    EXPECT_EQ(f.ImageView1->Bitmap().Width(), 1);  // the preview was cleared
    const auto image = MakePpm(home_->Path(), "photo.ppm");
    gui::DialogHooks().OpenImage = [&](const QString& filter) {
        EXPECT_TRUE(filter.contains("*.ppm"));
        return QString::fromStdString(image.string());
    };
    // Each click of Button2 asks OpenImage for one file and adds it as a page, so two clicks make
    // two pages.
    Click(f.Button2);
    Click(f.Button2);
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(f.IO().Params().PdfImageCoding, 3);                             // G3Fax is PDF code 3
    EXPECT_EQ(f.ImageView1->Bitmap().Width(), 40);                            // the preview shows the page
    gui::DialogHooks().OpenImage = [](const QString&) { return QString(); };  // cancelled
    Click(f.Button2);
    // Page3Next writes and closes the document and moves to page 4.
    Click(f.Page3Next);
    EXPECT_EQ(f.CurrentPage(), 4);
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 2);
    EXPECT_NE(Text(home_->Path() / "Quirelle_PDF.pdf").find("/MediaBox [0 0 612 792 ]"), std::string::npos);

    // "Another!" and the same settings: the next document gets the next free name, PostScript
    // this time with G4Fax (PostScript code 1).
    Click(f.Page4Next);
    EXPECT_EQ(f.CurrentPage(), 1);
    Click(f.btnChoosePS);
    Click(f.Page1Next);
    f.cbb2->setCurrentIndex(2);
    Click(f.Page2Next);
    gui::DialogHooks().OpenImage = [&](const QString&) { return QString::fromStdString(image.string()); };
    Click(f.Button2);
    EXPECT_EQ(f.IO().Params().PsImageCoding, 1);
    Click(f.Page3Next);
    // The page count in the PostScript header is followed by padding spaces.
    EXPECT_NE(Text(home_->Path() / "Quirelle_PS.ps").find("%%Pages: 1     "), std::string::npos);
    Click(f.Page4Next);
    Click(f.btnChoosePDF);
    Click(f.Page1Next);
    Click(f.Page2Next);
    // Quirelle_PDF.pdf already exists, so this document becomes Quirelle_PDF(1).pdf and has no
    // pages.
    Click(f.Page3Next);  // no pages: an empty document
    QpdfPages(home_->Path() / "Quirelle_PDF(1).pdf", 0);
}

// "Archival PDF (PDF/A-1b)" is offered for PDF only, off by default; checked, the document is
// PDF/A-1b (its XMP metadata, output intent and identifier); the next document follows the box
// again.
TEST_F(Wizard, ArchivalPdfCheckBoxMakesPdfADocuments) {
    // The PDF/A box sits on page 2, is hidden while PostScript is chosen, and decides per document
    // whether the PDF/A markers are written.
    Tmainform& f = Form();
    EXPECT_EQ(f.chkPdfA->text().toStdString(), "Archival PDF (PDF/A-1b)");
    EXPECT_EQ(f.chkPdfA->parentWidget(), f.Page2);
    EXPECT_FALSE(f.chkPdfA->isChecked());
    EXPECT_FALSE(f.chkPdfA->isHidden());
    Click(f.btnChoosePS);
    EXPECT_TRUE(f.chkPdfA->isHidden());
    Click(f.btnChoosePDF);
    EXPECT_FALSE(f.chkPdfA->isHidden());
    const auto image = MakePpm(home_->Path(), "photo.ppm");
    gui::DialogHooks().OpenImage = [&](const QString&) { return QString::fromStdString(image.string()); };
    // First round checked, written to Quirelle_PDF.pdf; second round unchecked, written to
    // Quirelle_PDF(1).pdf. Page4Next returns to page 1, so each round starts the same way.
    for (bool archival : {true, false}) {
        Click(f.Page1Next);
        f.chkPdfA->setChecked(archival);
        Click(f.Page2Next);
        Click(f.Button2);
        Click(f.Page3Next);
        Click(f.Page4Next);
        const auto file = home_->Path() / (archival ? "Quirelle_PDF.pdf" : "Quirelle_PDF(1).pdf");
        QpdfPages(file, 1);
        const std::string pdf = Text(file);
        // The identification schema, the PDF/A output intent and the file identifier are each
        // present exactly when the box was checked.
        EXPECT_EQ(pdf.find("<pdfaid:part>1</pdfaid:part>") != std::string::npos, archival);
        EXPECT_EQ(pdf.find("/S /GTS_PDFA1") != std::string::npos, archival);
        EXPECT_EQ(pdf.find("/ID [<") != std::string::npos, archival);
    }
    EXPECT_TRUE(messages_.empty());
}

// Page 2's clean-up choices: a skewed scan becomes a straight page, a blank one is left out
// with a note.
TEST_F(Wizard, StraightenPagesAndLeaveOutBlankPages) {
    // Builds a skewed text-like page and a blank page, adds both with straightening and blank
    // skipping on, and checks that only the straightened page reaches the PDF. The result is
    // measured again with FindSkew.
    if (!test::HaveProgram("pdfimages")) GTEST_SKIP() << "poppler-utils is missing";
    Tmainform& f = Form();
    EXPECT_EQ(f.chkStraighten->text().toStdString(), "Straighten pages");
    EXPECT_EQ(f.chkSkipBlank->text().toStdString(), "Leave out blank pages");
    EXPECT_EQ(f.chkStraighten->parentWidget(), f.Page2);
    EXPECT_EQ(f.chkSkipBlank->parentWidget(), f.Page2);
    EXPECT_FALSE(f.chkStraighten->isChecked());
    EXPECT_FALSE(f.chkSkipBlank->isChecked());
    // A scan of bars (lines of "text") rising by 4 degrees, and an empty gray scan.
    const int w = 600, h = 800;
    std::string skewed = "P5 600 800 255\n", blank = skewed;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The bars are tilted by shifting the row coordinate with x: tan 4° ≈ 0.0699, so at x
            // = 0 row ≈ y − 21 and at x = 600 row ≈ y + 21.
            const double row = y + (x - w / 2.0) * std::tan(4 * 3.14159265358979 / 180);
            // Ink lies inside a 40-pixel margin wherever row mod 20 < 6, which gives 6-pixel bars
            // every 20 rows.
            const bool ink = x > 40 && x < w - 40 && row > 40 && row < h - 40 && std::fmod(row, 20.0) < 6;
            skewed += char(ink ? 20 : 240);
            // The blank scan is a uniform 235 with no ink at all.
            blank += char(235);
        }
    test::WriteFileBytes(home_->Path() / "skewed.pgm", std::vector<uint8_t>(skewed.begin(), skewed.end()));
    test::WriteFileBytes(home_->Path() / "blank.pgm", std::vector<uint8_t>(blank.begin(), blank.end()));
    const QString a = QString::fromStdString((home_->Path() / "skewed.pgm").string());
    const QString b = QString::fromStdString((home_->Path() / "blank.pgm").string());
    // OpenImages returns both files at once, so one click of Button2 adds them in this order.
    gui::DialogHooks().OpenImages = [&](const QString&) { return QStringList{a, b}; };
    Click(f.Page1Next);
    f.chkStraighten->setChecked(true);
    f.chkSkipBlank->setChecked(true);
    Click(f.Page2Next);
    Click(f.Button2);
    // Exactly one information box, naming the blank file; the skewed page makes no message.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], b.toStdString() + ": blank, left out");
    EXPECT_EQ(flags_[0], gui::MB_OK | gui::MB_ICONINFORMATION);
    Click(f.Page3Next);
    const auto pdf = home_->Path() / "Quirelle_PDF.pdf";
    // Only one image of the original 600 × 800 size is in the PDF, so the blank page was left out
    // and straightening kept the page size.
    ASSERT_EQ(test::PdfImageSizes(pdf), (std::vector<std::string>{"600x800"}));
    test::ScratchDir images;
    ASSERT_EQ(test::RunCommand("pdfimages " + test::ShellQuote(pdf.string()) + " " +
                               test::ShellQuote((images / "p").string())),
              0);
    const auto files = test::FilesMatching(images.Path(), "p-", "");
    ASSERT_EQ(files.size(), 1u);
    const test::RgbImage page = test::ReadPnmImage(files[0]);
    TIEBitmap straight(page.width, ie8g, page.height);
    // The extracted image is copied into an 8-bit bitmap from its green channel, so FindSkew can
    // measure what is left of the 4° tilt.
    for (int32_t y = 0; y < page.height; ++y)
        for (int32_t x = 0; x < page.width; ++x) straight.SetPixel8(x, y, page.At(x, y)[1]);
    EXPECT_LT(std::abs(FindSkew(straight).Angle), 0.1);
}

// "Make text searchable" is offered for PDF only, off by default, with the installed languages
// to choose from (English first chosen); its language is chosen once the box is checked.
TEST_F(Wizard, MakeTextSearchableIsOfferedForPdfWithTheInstalledLanguages) {
    // The OCR language list mirrors OcrInstalledLanguages in order. The box is enabled only when
    // some language is installed, the language combo follows the box, and choosing PostScript
    // disables both and clears the chosen languages.
    Tmainform& f = Form();
    EXPECT_EQ(f.chkOcr->text().toStdString(), "Make text searchable");
    EXPECT_EQ(f.chkOcr->parentWidget(), f.Page2);
    EXPECT_FALSE(f.chkOcr->isChecked());
    const std::vector<std::string> installed = OcrInstalledLanguages();
    ASSERT_EQ(f.cbbOcrLanguage->count(), static_cast<int>(installed.size()));
    for (int i = 0; i < f.cbbOcrLanguage->count(); ++i)
        EXPECT_EQ(f.cbbOcrLanguage->itemData(i).toString().toStdString(), installed[static_cast<size_t>(i)]);
    EXPECT_EQ(f.chkOcr->isEnabled(), !installed.empty());
    EXPECT_FALSE(f.cbbOcrLanguage->isEnabled());
    EXPECT_EQ(f.OcrLanguages(), "");
    // With no languages installed there is nothing more to choose, so the test ends here.
    if (installed.empty()) return;
    if (std::find(installed.begin(), installed.end(), "eng") != installed.end()) {
        EXPECT_EQ(f.cbbOcrLanguage->currentText().toStdString(), "English");
    }
    f.chkOcr->setChecked(true);
    EXPECT_TRUE(f.cbbOcrLanguage->isEnabled());
    // Once checked, OcrLanguages is the item data (the language code) of the current combo entry.
    EXPECT_EQ(f.OcrLanguages(), f.cbbOcrLanguage->currentData().toString().toStdString());
    Click(f.btnChoosePS);
    EXPECT_FALSE(f.chkOcr->isEnabled());
    EXPECT_FALSE(f.cbbOcrLanguage->isEnabled());
    EXPECT_EQ(f.OcrLanguages(), "");
    // Back on PDF the box is still checked, so both controls are enabled again.
    Click(f.btnChoosePDF);
    EXPECT_TRUE(f.chkOcr->isEnabled());
    EXPECT_TRUE(f.cbbOcrLanguage->isEnabled());

    // A page of English turned upside down becomes an upright page whose words are found.
    if (std::find(installed.begin(), installed.end(), "eng") == installed.end()) return;
    // RenderTextPages writes letter.tif and letter.words into the folder; the specification string
    // is passed through as given.
    if (!test::RenderTextPages(home_->Path(), {"letter:plain:g4:180"}))
        GTEST_SKIP() << "Pillow or the fonts are missing";
    f.cbbOcrLanguage->setCurrentIndex(f.cbbOcrLanguage->findData(QStringLiteral("eng")));
    const std::string page = (home_->Path() / "letter.tif").string();
    gui::DialogHooks().OpenImage = [&](const QString&) { return QString::fromStdString(page); };
    Click(f.Page1Next);
    Click(f.Page2Next);
    Click(f.Button2);
    Click(f.Page3Next);
    EXPECT_TRUE(messages_.empty());
    const auto words = test::PdfWords(home_->Path() / "Quirelle_PDF.pdf");
    ASSERT_EQ(words.size(), 1u);
    // The single page's words must match the rendered truth to at least 97% accuracy.
    EXPECT_GE(test::WordAccuracy(test::ReadTextPageTruth(home_->Path() / "letter.words").words, words[0]), 0.97);
}

// A truncated PPM header and a file with an unknown extension each give one "Cannot load <path>:
// …" box with the application's caption and add no page.
TEST_F(Wizard, AFileThatCannotBeLoadedIsReportedAndAddsNoPage) {
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    test::WriteFileBytes(home_->Path() / "broken.ppm", {'P', '6', ' ', '9'});
    test::WriteFileBytes(home_->Path() / "notes.xyz", {'h', 'i'});
    for (const char* name : {"broken.ppm", "notes.xyz"}) {
        const std::string path = (home_->Path() / name).string();
        // The lambda captures path by reference, and path is rebuilt on every round, so the hook
        // returns the current file.
        gui::DialogHooks().OpenImage = [&](const QString&) { return QString::fromStdString(path); };
        messages_.clear();
        Click(f.Button2);
        ASSERT_EQ(messages_.size(), 1u) << name;
        // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the reason after it
        // is not fixed here.
        EXPECT_EQ(messages_[0].rfind("Cannot load " + path + ": ", 0), 0u) << messages_[0];
        EXPECT_EQ(captions_[0], "Quirelle");
    }
    Click(f.Page3Next);
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 0);
}

// A P5 gray PGM of w × h pixels whose values are i * 5 kept to a byte.
std::filesystem::path MakePgm(const std::filesystem::path& dir, const std::string& name, int w, int h) {
    std::string data = "P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    for (int i = 0; i < w * h; ++i) data += char(i * 5);
    test::WriteFileBytes(dir / name, std::vector<uint8_t>(data.begin(), data.end()));
    return dir / name;
}

// Five names in one selection, with a duplicate, a damaged file and a missing file. The good ones
// become pages in selection order (7x11, 40x30, 7x11), and both failures are reported together in
// one message at the end.
TEST_F(Wizard, SeveralFilesAtOnceBecomePagesInOrderAndFailuresAreNamed) {
    if (!test::HaveProgram("pdfimages")) GTEST_SKIP() << "poppler-utils is missing";
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    const QString a = QString::fromStdString(MakePpm(home_->Path(), "a.ppm").string());
    const QString b = QString::fromStdString(MakePgm(home_->Path(), "b.pgm", 7, 11).string());
    test::WriteFileBytes(home_->Path() / "broken.ppm", {'P', '6', ' ', '9'});
    const QString broken = QString::fromStdString((home_->Path() / "broken.ppm").string());
    const QString missing = QString::fromStdString((home_->Path() / "gone.ppm").string());
    gui::DialogHooks().OpenImages = [&](const QString&) { return QStringList{b, broken, a, missing, b}; };
    Click(f.Button2);
    // One message naming both failures, after the others became pages.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("Cannot load " + broken.toStdString() + ": damaged or truncated image"),
              std::string::npos)
        << messages_[0];
    EXPECT_NE(messages_[0].find("Cannot load " + missing.toStdString() + ": no such file"), std::string::npos)
        << messages_[0];
    Click(f.Page3Next);
    EXPECT_EQ(test::PdfImageSizes(home_->Path() / "Quirelle_PDF.pdf"),
              (std::vector<std::string>{"7x11", "40x30", "7x11"}));
}

// Writes a JPEG file of one colour with our encoder: gray (one component) or colour, baseline or
// progressive.
std::filesystem::path MakeJpegFile(const std::filesystem::path& dir, const std::string& name, uint8_t r, uint8_t g,
                                   uint8_t b, bool gray, bool progressive = false) {
    // The bytes of each 24-bit row are stored as blue, green, red, so the requested r, g and b
    // land in p[2], p[1] and p[0].
    TIEBitmap picture;
    EXPECT_TRUE(picture.Allocate(40, 30, ie24RGB));
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x) {
            uint8_t* p = picture.RowAddress(y) + 3 * x;
            p[0] = b, p[1] = g, p[2] = r;
        }
    TIOParamsVals params;
    // The colour model is 1 for gray and 2 for colour; the progressive flag selects a progressive
    // scan.
    params.JpegColorModel = gray ? 1 : 2;
    params.JpegProgressiveScan = progressive;
    ProgressRecord progress;
    TMemoryStream jpeg;
    SaveJpegToStream(jpeg, picture, params, progress);
    test::WriteFileBytes(dir / name, jpeg.Bytes());
    return dir / name;
}

// The wizard's one I/O object loads every page: a gray JPEG file leaves nothing behind for the
// colour pages after it, in either kind of document.
TEST_F(Wizard, EachJpegPageIsCodedFromItsOwnImage) {
    // Alternating gray and colour inputs, coded as Jpeg, in a PDF and then a PostScript document.
    // The kind of each page's image is checked, and Ghostscript renders each page to check its
    // colour, so no page picks up the previous page's gray setting.
    if (!test::HaveProgram("pdfimages") || !test::HaveProgram("gs")) GTEST_SKIP() << "poppler-utils or gs is missing";
    const QStringList files = {
        QString::fromStdString(MakeJpegFile(home_->Path(), "gray.jpg", 90, 90, 90, true).string()),
        QString::fromStdString(MakePpm(home_->Path(), "colour.ppm").string()),
        QString::fromStdString(MakeJpegFile(home_->Path(), "red.jpg", 200, 30, 30, false, true).string()),
        QString::fromStdString(MakeJpegFile(home_->Path(), "gray2.jpg", 90, 90, 90, true).string()),
        QString::fromStdString(MakeJpegFile(home_->Path(), "green.jpg", 20, 200, 30, false).string()),
    };
    Tmainform& f = Form();
    // The first round keeps the default PDF; Page4Next at the end of a round returns to page 1 for
    // the next.
    for (const bool pdf : {true, false}) {
        SCOPED_TRACE(pdf ? "PDF" : "PostScript");
        if (!pdf) Click(f.btnChoosePS);
        Click(f.Page1Next);
        f.cbb2->setCurrentIndex(3);  // Jpeg
        Click(f.Page2Next);
        // AddFilesAsPages is called directly with the list instead of going through a dialog hook.
        f.AddFilesAsPages(files);
        Click(f.Page3Next);
        EXPECT_TRUE(messages_.empty());
        const std::filesystem::path document = home_->Path() / (pdf ? "Quirelle_PDF.pdf" : "Quirelle_PS.ps");
        if (pdf) {
            EXPECT_EQ(test::PdfImageColors(document), (std::vector<std::string>{"gray", "rgb", "rgb", "gray", "rgb"}));
        } else {
            const std::string ps = Text(document);
            std::vector<std::string> colours;
            // Each image in the PostScript follows a line starting "false ". The character after
            // those 7 bytes ("\nfalse " is 7 characters long) is '1' for a one-component image and
            // anything else for colour.
            for (size_t at = ps.find("\nfalse "); at != std::string::npos; at = ps.find("\nfalse ", at + 1))
                colours.push_back(ps[at + 7] == '1' ? "gray" : "rgb");
            EXPECT_EQ(colours, (std::vector<std::string>{"gray", "rgb", "rgb", "gray", "rgb"}));
        }
        // The pages show their own colours: the picture fills the page's width at its top.
        const std::vector<test::RgbImage> pages = test::RenderWithGhostscript(document, 595, 842, 18);
        ASSERT_EQ(pages.size(), 5u);
        // A value of −1 skips a channel: the PPM page's red changes along x, while its green and
        // blue stay 100 and 200.
        const int expected[5][3] = {{90, 90, 90}, {-1, 100, 200}, {200, 30, 30}, {90, 90, 90}, {20, 200, 30}};
        for (size_t page = 0; page < pages.size(); ++page) {
            for (int c = 0; c < 3; ++c) {
                if (expected[page][c] < 0) continue;
                EXPECT_NEAR(pages[page].At(10, 20)[c], expected[page][c], 12) << "page " << page + 1;
            }
        }
        Click(f.Page4Next);
    }
}

// The documents the wizard makes from the samples and the mixed inputs of tests/data/pages, for
// each of its four codings in both kinds, are the documents it made when the page road was
// introduced: their digests are the "wizard-" lines of tests/data/pages/digests.txt. With
// QUIRELLE_PAGE_DIGESTS set to a file name, the test writes its digests there instead
// (tools/page-digests.sh does that).
TEST_F(Wizard, DocumentsOfEveryCodingAreAsTheyWere) {
    // Makes the same 18-file document in every coding and both kinds and compares their SHA-256
    // digests with the recorded "wizard-" lines, or writes the digests instead when
    // QUIRELLE_PAGE_DIGESTS is set.
    if (!test::HaveProgram("sha256sum")) GTEST_SKIP() << "sha256sum is missing";
    const std::filesystem::path data = test::SourceDir() / "tests" / "data" / "pages";
    QStringList files;
    for (const char* name : {"hibiscus.jpeg", "scanned-letter.pbm", "drawing.png"})
        files << QString::fromStdString((test::SourceDir() / "samples" / name).string());
    for (const char* name :
         {"photo.jpg", "gray.jpg", "progressive.jpg", "cmyk.jpg", "phone.jpg", "rgb.png", "bilevel.png", "palette.png",
          "alpha.png", "fax-g4.tif", "lzw.tif", "pages.tif", "anim.gif", "picture.bmp", "palette.bmp"})
        files << QString::fromStdString((data / name).string());
    // SOURCE_DATE_EPOCH and TZ are fixed so that any time written into the documents is the same
    // on every run; tzset makes the time zone take effect.
    setenv("SOURCE_DATE_EPOCH", "1796823902", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    std::string digests;
    Tmainform& f = Form();
    for (const bool pdf : {true, false}) {
        for (int choice = 0; choice < 4; ++choice) {
            // For example, PDF with choice 2 is named "wizard-G4Fax.pdf"; the coding name is taken
            // from the combo item itself.
            const std::string name =
                std::string("wizard-") + f.cbb2->itemText(choice).toStdString() + (pdf ? ".pdf" : ".ps");
            const std::filesystem::path folder = home_->Path() / name;
            std::filesystem::create_directories(folder);
            // Each run gets its own documents folder, so every document is written under its plain
            // name rather than a "(n)" variant.
            setenv("XDG_DOCUMENTS_DIR", folder.c_str(), 1);
            // Choosing the kind again takes up the new XDG_DOCUMENTS_DIR, as choosing a kind
            // resets the path to the documents folder.
            if (pdf)
                f.btnChoosePDFClick();
            else
                f.btnChoosePSClick();
            Click(f.Page1Next);
            f.cbb2->setCurrentIndex(choice);
            Click(f.Page2Next);
            f.AddFilesAsPages(files);
            Click(f.Page3Next);
            Click(f.Page4Next);
            std::string sum;
            test::RunCommand("sha256sum < " +
                                 test::ShellQuote((folder / (pdf ? "Quirelle_PDF.pdf" : "Quirelle_PS.ps")).string()) +
                                 " | cut -d' ' -f1",
                             &sum);
            // The first 64 characters are the hex digest; two spaces and the name give the same
            // line form as in digests.txt.
            digests += sum.substr(0, 64) + "  " + name + "\n";
        }
    }
    // The fixed time and zone are dropped again so later tests see the normal clock.
    unsetenv("SOURCE_DATE_EPOCH");
    unsetenv("TZ");
    tzset();
    EXPECT_TRUE(messages_.empty());
    // In this mode the digests are written to the file named by the variable, and nothing is
    // compared.
    if (const char* out = std::getenv("QUIRELLE_PAGE_DIGESTS")) {
        test::WriteFileBytes(out, std::vector<uint8_t>(digests.begin(), digests.end()));
        return;
    }
    std::string expected;
    std::istringstream recorded(Text(data / "digests.txt"));
    // Only lines for the wizard are kept, in file order, so they must be listed in the same order
    // the loops make them.
    for (std::string line; std::getline(recorded, line);)
        if (line.find("  wizard-") != std::string::npos) expected += line + "\n";
    EXPECT_EQ(digests, expected);
}

// Files dropped on the form are accepted only on the page-adding step, are added in drop order,
// and a URL that is not a local file is passed over without a message.
TEST_F(Wizard, FilesDroppedOnThePageAddingStepBecomePages) {
    if (!test::HaveProgram("pdfimages")) GTEST_SKIP() << "poppler-utils is missing";
    Tmainform& f = Form();
    const auto a = MakePpm(home_->Path(), "a.ppm");
    const auto b = MakePgm(home_->Path(), "b.pgm", 9, 4);
    // Sends a drag-enter event and, only if the form accepts it, the drop. The result says whether
    // the drag was accepted.
    auto drop = [&](const std::vector<std::filesystem::path>& files) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
        // A non-local URL is added to every drop; accepted drops still give no message, so it is
        // ignored.
        urls << QUrl(QStringLiteral("https://example.org/not-a-local-file.png"));
        data.setUrls(urls);
        const QPoint at(400, 300);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f, &enter);
        const bool accepted = enter.isAccepted();
        if (accepted) {
            QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&f, &dropped);
        }
        return accepted;
    };
    EXPECT_FALSE(drop({a}));  // on the first step a drop is refused
    Click(f.Page1Next);
    Click(f.Page2Next);
    EXPECT_TRUE(drop({b, a}));
    EXPECT_TRUE(messages_.empty());
    Click(f.Page3Next);
    EXPECT_FALSE(drop({a}));  // nor once the document is done
    // Only the two files of the accepted drop are in the document, in the order dropped.
    EXPECT_EQ(test::PdfImageSizes(home_->Path() / "Quirelle_PDF.pdf"), (std::vector<std::string>{"9x4", "40x30"}));
}

// With the show delay at zero the work progress dialog appears for the first load. Its Cancel ends
// the whole batch: no page, no message, and the small file after it is never loaded.
TEST_F(Wizard, LongWorkShowsAProgressBarWhoseCancelStopsIt) {
    gui::WorkProgress::DefaultShowAfterMs() = 0;  // every load counts as long
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    const QString big = QString::fromStdString(MakePgm(home_->Path(), "big.pgm", 1500, 1200).string());
    const QString small = QString::fromStdString(MakePpm(home_->Path(), "a.ppm").string());
    bool seen = false;
    // The dialog is pressed as soon as it shows: Cancel ends the load, and the files after it are
    // not looked at.
    QTimer presser;
    // With a zero interval the timer fires whenever the event loop runs while the load is in
    // progress. It finds the visible dialog named "WorkProgress" and clicks its button.
    QObject::connect(&presser, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QProgressDialog*>(w);
                dialog && dialog->objectName() == "WorkProgress" && dialog->isVisible()) {
                seen = true;
                EXPECT_TRUE(dialog->labelText().contains("big.pgm")) << dialog->labelText().toStdString();
                if (auto* cancel = dialog->findChild<QPushButton*>()) QTest::mouseClick(cancel, Qt::LeftButton);
            }
    });
    presser.start(0);
    gui::DialogHooks().OpenImages = [&](const QString&) { return QStringList{big, small}; };
    Click(f.Button2);
    presser.stop();
    // The delay is shared by every test in the process, so it is set back after the click returns.
    gui::WorkProgress::DefaultShowAfterMs() = 500;
    EXPECT_TRUE(seen);
    EXPECT_TRUE(messages_.empty());  // a cancel is not an error
    Click(f.Page3Next);
    // Cancelled on the first file, nothing was added, so the document has no pages.
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 0);
}

// A 60 × 40 JPEG whose Exif orientation is 6 becomes a 40 × 60 page, in the preview and in the
// PDF.
TEST_F(Wizard, PhotosTakenTurnedArePagesUpright) {
    // Only the interpreter is checked; if Pillow is missing the script fails and the ASSERT below
    // stops the test.
    if (!test::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "Pillow is missing";
    // A 60 x 40 JPEG whose Exif orientation (6) says to turn it a quarter turn clockwise, made by
    // Pillow so that the Exif block comes from another program.
    const std::string script =
        "from PIL import Image\nimport sys\nex = Image.Exif(); ex[0x0112] = 6\n"
        "Image.new('RGB', (60, 40), (200, 30, 30)).save(sys.argv[1], exif=ex.tobytes())\n";
    test::WriteFileBytes(home_->Path() / "make.py", std::vector<uint8_t>(script.begin(), script.end()));
    const std::string photo = (home_->Path() / "turned.jpg").string();
    ASSERT_EQ(test::RunCommand("/usr/bin/python3 " + test::ShellQuote((home_->Path() / "make.py").string()) + " " +
                               test::ShellQuote(photo)),
              0);
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    gui::DialogHooks().OpenImages = [&](const QString&) { return QStringList{QString::fromStdString(photo)}; };
    Click(f.Button2);
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(f.ImageView1->Bitmap().Width(), 40);
    EXPECT_EQ(f.ImageView1->Bitmap().Height(), 60);
    Click(f.Page3Next);
    if (test::HaveProgram("pdfimages")) {
        EXPECT_EQ(test::PdfImageSizes(home_->Path() / "Quirelle_PDF.pdf"), (std::vector<std::string>{"40x60"}));
    }
}

// The documents folder does not exist, so creating the document on Page2Next fails. One error box
// gives the path and the system's reason, and the wizard still goes to page 3 with no document
// open.
TEST_F(Wizard, EngineErrorsReachTheErrorDisplayAndTheWizardStaysUsable) {
    setenv("XDG_DOCUMENTS_DIR", (Docs() + "/missing/folder").c_str(), 1);
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0],
              "Cannot create file \"" + Docs() + "/missing/folder/Quirelle_PDF.pdf\". No such file or directory");
    EXPECT_EQ(flags_[0], gui::MB_OK | gui::MB_ICONERROR);
    EXPECT_EQ(f.CurrentPage(), 3);
    EXPECT_FALSE(f.IO().PdfDocumentOpen());
    // Adding and finishing without a document do nothing; the wizard carries on.
    gui::DialogHooks().OpenImage = [&](const QString&) {
        return QString::fromStdString(MakePpm(home_->Path(), "a.ppm").string());
    };
    // Without an open document, adding a page and finishing add no further messages, and the
    // wizard still reaches page 4.
    Click(f.Button2);
    Click(f.Page3Next);
    EXPECT_EQ(f.CurrentPage(), 4);
    EXPECT_EQ(messages_.size(), 1u);
}

// With no device reachable, the scanner button shows one message and adds no page.
TEST_F(Wizard, ScannerButtonReportsThatNoDeviceWasFound) {
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    Click(f.Button3);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "No acquisition devices could be located on your computer.");
    Click(f.Page3Next);
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 0);
}

// Without libgphoto2 the wizard starts and scans as before; the scanner button says why cameras
// and phones are missing from its sources.
TEST_F(Wizard, ScannerButtonSaysWhyCamerasCannotBeUsed) {
    // The library is loaded once a process: an earlier test of this run may have loaded it.
    if (void* loaded = dlopen("libgphoto2.so.6", RTLD_NOW | RTLD_NOLOAD)) {
        // dlopen with RTLD_NOLOAD returns a handle only when the library is already loaded;
        // dlclose drops the extra reference it took.
        dlclose(loaded);
        GTEST_SKIP() << "libgphoto2 was loaded by an earlier test of this process";
    }
    // The variable points the program at a file that cannot exist, so loading the camera library
    // fails and the reason is added to the message.
    setenv("QUIRELLE_LIBGPHOTO2", "/nowhere/libgphoto2.so.6", 1);
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    Click(f.Button3);
    // The variable is dropped after the click, so only this attempt uses the path.
    unsetenv("QUIRELLE_LIBGPHOTO2");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].rfind("No acquisition devices could be located on your computer.\n\n"
                                 "Cameras and phones cannot be used here: libgphoto2.so.6 cannot be loaded (",
                                 0),
              0u)
        << messages_[0];
    // Said once: the next click says only that nothing was found.
    Click(f.Button3);
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[1], "No acquisition devices could be located on your computer.");
    Click(f.Page3Next);
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 0);
}

// The scanner button end to end: the form lists the SANE test device, the source's own dialog
// scans, and the page is added; cancelling in either adds nothing.
TEST_F(Wizard, ScannerButtonScansAPageThroughTheSourcesDialog) {
    // The config object stays alive for the whole test, while the test backend is used. The
    // watchers are registered before each Button3 click because the form and the source dialog run
    // modal loops inside it.
    test::SaneTestConfig config;
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);

    bool formSeen = false, dialogSeen = false;
    // Checks the source form's title, size and single entry, then presses OK.
    OnWindow("TiexAcquireForm", [&](QWidget* w) {
        auto* form = static_cast<gui::TiexAcquireForm*>(w);
        formSeen = true;
        EXPECT_EQ(form->windowTitle(), "Select Acquire Device");
        EXPECT_EQ(form->size(), QSize(314, 266));
        ASSERT_EQ(form->lbxSources->count(), 1);
        // The item's user data is the full source string with its fields separated by "||"; the
        // list shows only its name.
        EXPECT_EQ(form->lbxSources->item(0)->data(Qt::UserRole).toString(), "test:0||0||TWN||---");
        // The TWAIN default (the first source) is the current source from the start.
        EXPECT_EQ(form->lbxSources->currentRow(), 0);
        EXPECT_TRUE(form->btnOK->isEnabled());
        Click(form->btnOK);
    });
    // Sets the source dialog's mode to Gray and starts the scan with its Scan button.
    OnWindow("QuirelleSourceDialog", [&](QWidget* w) {
        dialogSeen = true;
        auto* mode = w->findChild<QComboBox*>("mode");
        ASSERT_NE(mode, nullptr);
        mode->setCurrentText("Gray");
        Click(w->findChild<QPushButton*>("Scan"));
    });
    Click(f.Button3);
    EXPECT_TRUE(formSeen);
    EXPECT_TRUE(dialogSeen);
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_[0]);
    // The scanned page fills the preview at 236 × 295.
    EXPECT_EQ(f.ImageView1->Bitmap().Width(), 236);
    EXPECT_EQ(f.ImageView1->Bitmap().Height(), 295);
    const BgrColor c = f.ImageView1->Bitmap().PixelAsBgr(100, 100);
    // Equal red, green and blue show the page was scanned in gray.
    EXPECT_TRUE(c.r == c.g && c.g == c.b);  // scanned in gray, as chosen in the dialog

    // The second time the form comes up with the device already selected; the scan is cancelled
    // in the source's dialog.
    OnWindow("TiexAcquireForm", [&](QWidget* w) {
        auto* form = static_cast<gui::TiexAcquireForm*>(w);
        EXPECT_EQ(form->lbxSources->currentRow(), 0);
        EXPECT_TRUE(form->btnOK->isEnabled());
        Click(form->btnOK);
    });
    // Cancel in the source dialog ends the scan without a page and without a message.
    OnWindow("QuirelleSourceDialog", [&](QWidget* w) { Click(w->findChild<QPushButton*>("Cancel")); });
    Click(f.Button3);
    EXPECT_TRUE(messages_.empty());

    // Cancelling the form adds nothing either.
    OnWindow("TiexAcquireForm", [&](QWidget* w) { Click(static_cast<gui::TiexAcquireForm*>(w)->btnCancel); });
    Click(f.Button3);
    EXPECT_TRUE(messages_.empty());

    Click(f.Page3Next);
    // Of the three attempts, only the first added a page.
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 1);
}

// A scanner that fails says why and adds nothing (a feeder that jams after the first strip, from
// the fake source manager).
TEST_F(Wizard, AScannerThatFailsSaysWhyAndAddsNoPage) {
    // Loads the fake source manager locally, sets it to fail after one memory transfer through its
    // FakeDsmSetup entry, and points TwainLibraryName at it so the program opens the fake instead.
    void* fake = dlopen(QUIRELLE_FAKE_DSM, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fake, nullptr) << dlerror();
    auto setup = reinterpret_cast<void (*)(const FakeDsmConfig*)>(dlsym(fake, "FakeDsmSetup"));
    FakeDsmConfig config;
    config.memFailsAfter = 1;
    setup(&config);
    // The library name is a shared setting, so it is saved here and restored at the end.
    const std::string saved = TwainLibraryName;
    TwainLibraryName = QUIRELLE_FAKE_DSM;
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    OnWindow("TiexAcquireForm", [&](QWidget* w) {
        auto* form = static_cast<gui::TiexAcquireForm*>(w);
        EXPECT_EQ(form->lbxSources->item(0)->text(), "Fake Scanner 0");
        Click(form->btnOK);
    });
    Click(f.Button3);
    ASSERT_EQ(messages_.size(), 1u);
    // The failure reason reaches the error display as one error box, and no page is added.
    EXPECT_EQ(messages_[0], "Transfer failed because of a feeder error");
    EXPECT_EQ(flags_[0], gui::MB_OK | gui::MB_ICONERROR);
    Click(f.Page3Next);
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 0);
    // The form is destroyed first, while the fake library is still loaded, and only then are the
    // name restored and the library unloaded.
    form_.reset();
    TwainLibraryName = saved;
    dlclose(fake);
}

// A source form with three sources and nothing chosen (−1): OK is disabled and does not close it.
// Clicking the third row chooses its full source string. The first three icons are 16 × 16 and
// differ from one another.
TEST(AcquireForm, DrawsTheNameWithTheIconOfItsKind) {
    gui::TiexAcquireForm form;
    form.SetSources(
        {"Flatbed Scanner||0||TWN||SCN", "Phone||1||WIA||CAM", "Device on /media/card||/media/card||DCM||DRV"}, -1);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.lbxSources->item(0)->text(), "Flatbed Scanner");
    EXPECT_EQ(form.lbxSources->visualItemRect(form.lbxSources->item(0)).height(), 18);
    EXPECT_EQ(form.ChosenIndex(), -1);
    EXPECT_FALSE(form.btnOK->isEnabled());  // nothing selected yet
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    EXPECT_TRUE(form.isVisible());  // OK with nothing selected keeps the form open
    const QPoint third = form.lbxSources->visualItemRect(form.lbxSources->item(2)).center();
    // The click goes to the list's viewport at the centre of the third row's rectangle, as a
    // user's click would.
    QTest::mouseClick(form.lbxSources->viewport(), Qt::LeftButton, {}, third);
    EXPECT_EQ(form.ChosenSource(), "Device on /media/card||/media/card||DCM||DRV");
    EXPECT_TRUE(form.btnOK->isEnabled());
    // The three icons differ from one another.
    EXPECT_NE(form.imlDevices[0].toImage(), form.imlDevices[1].toImage());
    EXPECT_NE(form.imlDevices[1].toImage(), form.imlDevices[2].toImage());
    EXPECT_EQ(form.imlDevices[0].size(), QSize(16, 16));
    // The rendered form is saved into the build tree's screenshots folder.
    form.grab().save(QString::fromStdString(std::string(QUIRELLE_BINARY_DIR) + "/screenshots/acquire-form.png"));
}

// A camera chosen in the source list shows its pictures; the one picked becomes the page.
TEST_F(Wizard, ScannerButtonAddsThePictureChosenFromACamera) {
    // A camera root holding DCIM/100TEST with two gray JPEGs, 20 and 60 pixels wide. The second
    // item in the picture dialog is the 60-pixel one, which becomes the page.
    ScratchDir camera;
    const std::filesystem::path folder = camera.Path() / "DCIM" / "100TEST";
    std::filesystem::create_directories(folder);
    for (const int width : {20, 60}) {
        TIEBitmap picture;
        ASSERT_TRUE(picture.Allocate(width, 30, ie24RGB));
        for (int32_t y = 0; y < 30; ++y) std::fill_n(picture.RowAddress(y), width * 3, uint8_t{90});
        TIOParamsVals params;
        ProgressRecord progress;
        TMemoryStream jpeg;
        SaveJpegToStream(jpeg, picture, params, progress);
        test::WriteFileBytes(folder / (width == 20 ? "IMG_0001.JPG" : "IMG_0002.JPG"), jpeg.Bytes());
    }
    // The variable makes the program look for cameras under this scratch folder.
    setenv("QUIRELLE_CAMERA_DIRS", camera.Path().c_str(), 1);
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    bool cameraListed = false, picturesShown = false;
    // Chooses the row whose source string ends in "||WIA||CAM". If none is listed it presses
    // Cancel so the click returns, and cameraListed stays false.
    OnWindow("TiexAcquireForm", [&](QWidget* w) {
        auto* form = static_cast<gui::TiexAcquireForm*>(w);
        for (int row = 0; row < form->lbxSources->count(); ++row) {
            if (!form->lbxSources->item(row)->data(Qt::UserRole).toString().endsWith("||WIA||CAM")) continue;
            cameraListed = true;
            form->lbxSources->setCurrentRow(row);
        }
        Click(cameraListed ? static_cast<QWidget*>(form->btnOK) : form->btnCancel);
    });
    OnWindow("WiaItemDialog", [&](QWidget* w) {
        auto* dialog = static_cast<gui::WiaItemDialog*>(w);
        picturesShown = true;
        // The dialog reads the camera's folders as it opens them, off the GUI thread.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->List()->count() > 0 && dialog->Idle(), 20000);
        ASSERT_EQ(dialog->List()->count(), 2);
        // Item 1 is IMG_0002, the 60-pixel picture, as the preview width checked below shows.
        dialog->List()->item(1)->setSelected(true);
        dialog->accept();
    });
    Click(f.Button3);
    unsetenv("QUIRELLE_CAMERA_DIRS");
    EXPECT_TRUE(cameraListed);
    EXPECT_TRUE(picturesShown);
    // The message after << is built only when the check fails, so at(0) is read only when there is
    // a message.
    EXPECT_TRUE(messages_.empty()) << messages_.at(0);
    EXPECT_EQ(f.ImageView1->Bitmap().Width(), 60);
    Click(f.Page3Next);
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 1);
}

// A card with a DCIM folder is among the scanner button's sources; what its import tells the
// user reaches the wizard's error display whole.
TEST_F(Wizard, ScannerButtonShowsTheCameraFolderMessages) {
    // Fakes a removable card with a sysfs tree whose sdb has removable set to 1 and a partition
    // sdb1, and a mountinfo line mounting /dev/sdb1 on the card folder. The program reads both
    // through these variables.
    ScratchDir card;
    const std::filesystem::path folder = card.Path() / "DCIM" / "100TEST";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(card.Path() / "sys" / "block" / "sdb" / "sdb1");
    std::ofstream(card.Path() / "sys" / "block" / "sdb" / "removable") << "1\n";
    std::ofstream(card.Path() / "mountinfo") << "41 22 8:17 / " << card.Path().string() << " rw - vfat /dev/sdb1 rw\n";
    setenv("QUIRELLE_MOUNTINFO", (card.Path() / "mountinfo").c_str(), 1);
    setenv("QUIRELLE_SYSFS", (card.Path() / "sys").c_str(), 1);
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    // Registers a watcher that chooses the card's source (ending in "||DCM||DRV") before each
    // click, or cancels when the card is not listed.
    const auto chooseCard = [&] {
        OnWindow("TiexAcquireForm", [&](QWidget* w) {
            auto* form = static_cast<gui::TiexAcquireForm*>(w);
            bool listed = false;
            for (int row = 0; row < form->lbxSources->count(); ++row) {
                if (!form->lbxSources->item(row)->data(Qt::UserRole).toString().endsWith("||DCM||DRV")) continue;
                listed = true;
                form->lbxSources->setCurrentRow(row);
            }
            EXPECT_TRUE(listed);
            Click(listed ? static_cast<QWidget*>(form->btnOK) : form->btnCancel);
        });
    };
    chooseCard();
    Click(f.Button3);
    ASSERT_EQ(messages_.size(), 1u);
    // An empty DCIM folder gives the "no images" message.
    EXPECT_EQ(messages_[0], "No images were found on the specified device.");

    const std::filesystem::path bad = folder / "IMG_0001.JPG";
    // Eight bytes that begin like a JPEG header and then stop, so importing it fails.
    test::WriteFileBytes(bad, {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F'});
    chooseCard();
    Click(f.Button3);
    unsetenv("QUIRELLE_MOUNTINFO");
    unsetenv("QUIRELLE_SYSFS");
    ASSERT_EQ(messages_.size(), 2u);
    // The import error arrives whole: the fixed lead-in, then the file path and its own reason.
    EXPECT_EQ(messages_[1].rfind("Error encountered retrieving your images: " + bad.string() + ": ", 0), 0u)
        << messages_[1];
    EXPECT_EQ(flags_[1], gui::MB_OK | gui::MB_ICONERROR);
    Click(f.Page3Next);
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 0);
}

// The document is always a new file: a pipe or a dangling link that holds a name is passed
// over, and when every name is taken nothing is overwritten.
TEST_F(Wizard, DocumentsNeverGoIntoPipesOrThroughLinks) {
    // A pipe at the first name and a dangling link at "(1)" are passed over, so the document goes
    // to "(2)". Neither entry is changed, and the link's target is never created.
    const auto docs = home_->Path();
    ASSERT_EQ(::mkfifo((docs / "Quirelle_PDF.pdf").c_str(), 0600), 0);
    std::filesystem::create_symlink(docs / "elsewhere.pdf", docs / "Quirelle_PDF(1).pdf");
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    // messages_[0] is read only when the assertion fails, that is, when there is a message.
    ASSERT_TRUE(messages_.empty()) << messages_[0];
    gui::DialogHooks().OpenImage = [&](const QString&) {
        return QString::fromStdString(MakePpm(docs, "a.ppm").string());
    };
    Click(f.Button2);
    Click(f.Page3Next);
    QpdfPages(docs / "Quirelle_PDF(2).pdf", 1);
    EXPECT_TRUE(std::filesystem::is_fifo(docs / "Quirelle_PDF.pdf"));
    EXPECT_TRUE(std::filesystem::is_symlink(docs / "Quirelle_PDF(1).pdf"));
    EXPECT_FALSE(std::filesystem::exists(docs / "elsewhere.pdf"));

    // Every name up to (32767) taken: the last name, (32768), is used without a look, and here a
    // pipe holds it.
    Click(f.Page4Next);
    Click(f.Page1Next);
    // Creates empty files for (3) through (32767): 0x8000 is 32768, so the loop stops one short of
    // it.
    for (int n = 3; n < 0x8000; ++n) {
        const int fd =
            ::open((docs / ("Quirelle_PDF(" + std::to_string(n) + ").pdf")).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto last = docs / "Quirelle_PDF(32768).pdf";
    ASSERT_EQ(::mkfifo(last.c_str(), 0600), 0);
    Click(f.Page2Next);
    // Creating the last name fails instead of writing into the pipe, and no document is open
    // afterwards.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Cannot create file \"" + last.string() + "\". File exists");
    EXPECT_FALSE(f.IO().PdfDocumentOpen());
    EXPECT_TRUE(std::filesystem::is_fifo(last));
}

// A page that fails while it is added (no temporary file for the PDF image data) is reported and
// the others are written. A document that fails while it is written (the file size limit reached
// in the middle of a PostScript page) leaves no half document under its name, says why and keeps
// the pages: the next try writes them all.
TEST_F(Wizard, APageThatFailsLeavesAValidDocument) {
    // Three adds with the middle one failing on its temporary file still give a valid two-page
    // PDF. Then a PostScript document stopped by the file size limit is removed, the pages are
    // kept, and the next Page3Next writes both pages.
    const auto docs = home_->Path();
    const auto image = MakePpm(docs, "a.ppm");
    gui::DialogHooks().OpenImage = [&](const QString&) { return QString::fromStdString(image.string()); };
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    Click(f.Button2);
    // The flag is on for one click only, so the page added by that click fails and the next one
    // succeeds.
    TemporaryFilesFailForTesting = true;
    Click(f.Button2);
    TemporaryFilesFailForTesting = false;
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].rfind("Unable to create ", 0), 0u) << messages_[0];
    Click(f.Button2);
    // The strip holds the two pages that were added.
    EXPECT_EQ(f.PageStrip1->PageCount(), 2);
    Click(f.Page3Next);
    QpdfPages(docs / "Quirelle_PDF.pdf", 2);

    Click(f.Page4Next);
    Click(f.btnChoosePS);
    Click(f.Page1Next);
    Click(f.Page2Next);
    Click(f.Button2);
    Click(f.Button2);
    const auto ps = docs / "Quirelle_PS.ps";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    // The PostScript file already exists from Page2Next; the limit allows only 300 bytes more, so
    // writing the pages goes past it.
    limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(ps) + 300);
    // SIGXFSZ would otherwise end the process; ignored, the write past the limit fails with "File
    // too large" instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Click(f.Page3Next);
    // The old limit and signal handler are restored at once so the retry and later tests can write
    // freely.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[1], "Cannot write to file \"" + ps.string() + "\". File too large");
    // The failed write leaves no file under the document's name, and the wizard stays on page 3
    // with its two pages.
    EXPECT_FALSE(std::filesystem::exists(ps));
    EXPECT_EQ(f.CurrentPage(), 3);
    EXPECT_EQ(f.PageStrip1->PageCount(), 2);
    Click(f.Page3Next);
    EXPECT_EQ(f.CurrentPage(), 4);
    // The retry writes the document and empties the page strip.
    EXPECT_EQ(f.PageStrip1->PageCount(), 0);
    const std::string text = Text(ps);
    // The PostScript lines end in CR LF; the header says two pages and no third page is written.
    EXPECT_NE(text.find("%%Pages: 2     \r\n"), std::string::npos);
    EXPECT_NE(text.find("%%Page: 2 2\r\n"), std::string::npos);
    EXPECT_EQ(text.find("%%Page: 3"), std::string::npos);
    EXPECT_TRUE(text.ends_with("showpage\r\n%%Trailer\r\n%%EOF\r\n"));
    if (test::HaveProgram("gs")) {
        std::string log;
        EXPECT_EQ(test::RenderWithGhostscript(ps, 595, 842, 72, &log).size(), 2u) << log;
    }
}

// Close asks first: with Cancel as the answer the form stays, with OK it hides. Help passes
// HelpPageAddress to the OpenUrl hook.
TEST_F(Wizard, CloseAsksFirstAndHelpOpensTheHelpPage) {
    Tmainform& f = Form();
    answer_ = gui::IDCANCEL;
    Click(f.ButtonClose);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Are you sure you want to exit Quirelle?");
    EXPECT_EQ(captions_[0], "Quirelle");
    // The flags are compared as the raw number the form passes.
    EXPECT_EQ(flags_[0], 33);
    EXPECT_TRUE(f.isVisible());
    answer_ = gui::IDOK;
    Click(f.ButtonClose);
    EXPECT_FALSE(f.isVisible());
    Click(f.ButtonHelp);
    EXPECT_EQ(opened_, HelpPageAddress());
    EXPECT_NE(opened_.find("help.html"), std::string::npos);
}

TEST_F(Wizard, ClosingWithAnOpenDocumentCompletesIt) {
    {
        Tmainform& f = Form();
        Click(f.Page1Next);
        Click(f.Page2Next);
        gui::DialogHooks().OpenImage = [&](const QString&) {
            return QString::fromStdString(MakePpm(home_->Path(), "a.ppm").string());
        };
        Click(f.Button2);
        // Destroying the form with a document open and one page added finishes the file, so qpdf
        // sees one page.
        form_.reset();
    }
    QpdfPages(home_->Path() / "Quirelle_PDF.pdf", 1);
}

TEST_F(Wizard, ScreenshotsOfEveryPage) {
    Tmainform& f = Form();
    const std::filesystem::path shots = std::filesystem::path(QUIRELLE_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    // Each screenshot is the form at 861 × 563 logical pixels, scaled by the device pixel ratio.
    auto grab = [&](const std::string& name) {
        const QImage image = f.grab().toImage();
        EXPECT_EQ(image.size(), QSize(861, 563) * image.devicePixelRatio());
        EXPECT_TRUE(image.save(QString::fromStdString((shots / name).string())));
    };
    grab("page1-pdf.png");
    f.btnChoosePSClick();
    grab("page1-ps.png");
    Click(f.Page1Next);
    grab("page2.png");
    Click(f.Page2Next);
    gui::DialogHooks().OpenImage = [&](const QString&) {
        return QString::fromStdString(MakePpm(home_->Path(), "a.ppm").string());
    };
    Click(f.Button2);
    grab("page3.png");
    Click(f.Page3Next);
    grab("page4.png");
}

}  // namespace
}  // namespace quirelle

int main(int argc, char** argv) {
    // The tests drive real widgets without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The QApplication exists before any test, because tests create widgets and run event loops.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quirelle"));
    // The engine and the Qt message queue are set up once, before any test runs.
    quirelle::InitializeEngine();
    quirelle::gui::InstallQtMessageQueue();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
