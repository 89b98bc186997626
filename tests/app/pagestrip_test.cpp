// The page strip of the wizard's page-adding step: pages held until the document is written,
// arranged with the keyboard contract (Delete, Ctrl+R / Ctrl+Shift+R, Alt+Up / Alt+Down, Ctrl+Z /
// Ctrl+Shift+Z, Home / End / arrows, Shift extends), by buttons and by dragging, and the written
// PDF and PostScript rendered page by page against the inputs turned.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>
#include <functional>

#include "app/umain.h"
#include "gui/ieacquireform.h"
#include "gui/iedialogs.h"
#include "gui/ieimageview.h"
#include "gui/iepagestrip.h"
#include "gui/iepicturebutton.h"
#include "io/iepagelist.h"
#include "io/imageio.h"
#include "params/iepagefit.h"
#include "platform/iestreams.h"
#include "platform/iesystem.h"
#include "tests/app/windowwatch.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::OnWindow;

// ---------------------------------------------------------------------------------------------
// The order of pages

TEST(PageOrder, RearrangementsOfTheSelectedPages) {
    const PageOrder six = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        PageOrder got, want;
    };
    const std::vector<Case> cases = {
        {"one page up", MoveSelection(six, {3}, -1), {1, 3, 2, 4, 5, 6}},
        {"a run down", MoveSelection(six, {2, 3}, 1), {1, 4, 2, 3, 5, 6}},
        {"scattered pages up", MoveSelection(six, {2, 5}, -1), {2, 1, 3, 5, 4, 6}},
        {"the first page stays first", MoveSelection(six, {1, 4}, -1), {1, 2, 4, 3, 5, 6}},
        {"the last page stays last", MoveSelection(six, {6}, 1), six},
        {"dropped before the first", MoveSelectionBefore(six, {4, 6}, 0), {4, 6, 1, 2, 3, 5}},
        {"dropped at the end", MoveSelectionBefore(six, {1}, 6), {2, 3, 4, 5, 6, 1}},
        {"dropped in its own place", MoveSelectionBefore(six, {3}, 3), six},
        {"interleaved, even", InterleaveTwoSided(six), {1, 6, 2, 5, 3, 4}},
        {"interleaved, odd (no last back)", InterleaveTwoSided({1, 2, 3, 4, 5}), {1, 5, 2, 4, 3}},
        {"interleaved, one page", InterleaveTwoSided({7}), {7}},
        {"interleaved, none", InterleaveTwoSided({}), {}},
        {"reversed", Reversed(six), {6, 5, 4, 3, 2, 1}},
        {"reversed within the selection", RearrangeSelection(six, {2, 4, 6}, Reversed), {1, 6, 3, 4, 5, 2}},
        {"one selected page: all reversed", RearrangeSelection(six, {2}, Reversed), {6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// ---------------------------------------------------------------------------------------------
// The wizard

// An input file: red names the page, green grows to the right and blue downwards, so that each
// page and each of its turns looks different.
struct Input {
    int red;
    int32_t width, height;
    BgrColor At(int32_t x, int32_t y) const {
        return BgrColor{static_cast<uint8_t>(y * 255 / (height - 1)), static_cast<uint8_t>(x * 255 / (width - 1)),
                        static_cast<uint8_t>(red)};
    }
};

std::filesystem::path WritePpm(const std::filesystem::path& dir, const std::string& name, const Input& input) {
    std::string data = "P6 " + std::to_string(input.width) + " " + std::to_string(input.height) + " 255\n";
    for (int32_t y = 0; y < input.height; ++y)
        for (int32_t x = 0; x < input.width; ++x) {
            const BgrColor c = input.At(x, y);
            data += std::string{char(c.r), char(c.g), char(c.b)};
        }
    test::WriteFileBytes(dir / name, std::vector<uint8_t>(data.begin(), data.end()));
    return dir / name;
}

// What a page should show: a picture of width x height pixels, turned a number of quarter turns
// clockwise.
struct Expected {
    std::function<BgrColor(int32_t, int32_t)> pixel;
    int32_t width, height, turns;
    std::string name;
};

// Compares a rendered page (A4 at 72 dpi) with what it should show: the picture turned, fitted to
// the paper at its top-left corner. Samples a grid of points inside the picture.
void ExpectPage(const test::RgbImage& page, const Expected& e) {
    const bool across = e.turns % 2 != 0;
    const int32_t tw = across ? e.height : e.width, th = across ? e.width : e.height;
    int32_t sw = 0, sh = 0;
    FitImageToPage(tw, th, 595, 842, sw, sh);
    ASSERT_LE(sw, page.width);
    ASSERT_LE(sh, page.height);
    int worst = 0;
    for (int gy = 0; gy < 10; ++gy)
        for (int gx = 0; gx < 10; ++gx) {
            const int32_t x = (2 * gx + 1) * sw / 20, y = (2 * gy + 1) * sh / 20;
            // The point in the turned picture, then in the picture as it was.
            const int32_t u = static_cast<int32_t>((x + 0.5) * tw / sw), v = static_cast<int32_t>((y + 0.5) * th / sh);
            int32_t ox = u, oy = v;
            switch (e.turns) {
                case 1: ox = v, oy = e.height - 1 - u; break;
                case 2: ox = e.width - 1 - u, oy = e.height - 1 - v; break;
                case 3: ox = e.width - 1 - v, oy = u; break;
                default: break;
            }
            const BgrColor want = e.pixel(ox, oy);
            const uint8_t* got = page.At(x, y);
            worst = std::max({worst, std::abs(got[0] - want.r), std::abs(got[1] - want.g), std::abs(got[2] - want.b)});
        }
    EXPECT_LE(worst, 12) << e.name << " turned " << e.turns;
    // Beside and below the picture the paper is white.
    const uint8_t* corner = page.At(page.width - 2, page.height - 2);
    EXPECT_EQ(corner[0] + corner[1] + corner[2], 3 * 255) << e.name;
}

// Every rendered page against what it should show, in order.
void ExpectPages(const std::vector<test::RgbImage>& pages, const std::vector<Expected>& expected) {
    ASSERT_EQ(pages.size(), expected.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        ExpectPage(pages[i], expected[i]);
    }
}

class PageStripWizard : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.Path().c_str(), 1);
        unsetenv("XDG_DOCUMENTS_DIR");
        unsetenv("XDG_CONFIG_HOME");
        setenv("QUIRELLE_LIBSANE", QUIRELLE_FAKE_SANE, 1);
        setenv("QUIRELLE_FAKESANE", "sheets=3", 1);
        setenv("QUIRELLE_FAKESANE_LOG", (home_.Path() / "sane.log").c_str(), 1);
        gui::DialogHooks() = {};
        gui::DialogHooks().MessageBox = [this](const QString& text, const QString&, int) {
            messages_.push_back(text.toStdString());
            return answer_;
        };
    }
    void TearDown() override {
        form_.reset();
        gui::DialogHooks() = {};
        for (const char* name : {"QUIRELLE_LIBSANE", "QUIRELLE_FAKESANE", "QUIRELLE_FAKESANE_LOG"}) unsetenv(name);
    }
    Tmainform& Form() {
        if (!form_) {
            form_ = std::make_unique<Tmainform>();
            form_->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
            // Shortcuts act in the active window.
            form_->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
        }
        return *form_;
    }
    static void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // (The acquisition's dialogs leave no window active on the offscreen platform.)
        if (QApplication::activeWindow() != form_.get()) {
            form_->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
        }
        QTest::keyClick(form_->PageStrip1, static_cast<Qt::Key>(key), modifiers);
    }
    // The inputs of the pages in the strip's order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (int row = 0; row < form_->PageStrip1->PageCount(); ++row)
            names.push_back(names_.at(form_->PageStrip1->IdAt(row)));
        return names;
    }
    std::vector<int> Turns() const {
        std::vector<int> turns;
        for (int row = 0; row < form_->PageStrip1->PageCount(); ++row) turns.push_back(form_->PageStrip1->Turns(row));
        return turns;
    }

    // Adds three files and three sheets from the fake scanner's feeder, and names each page by
    // its input.
    // Adds a 90 x 40 picture twice with page 3's Add button.
    void AddTwoPages() {
        const Input input{90, 40, 30};
        gui::DialogHooks().OpenImage = [this, input](const QString&) {
            return QString::fromStdString(WritePpm(home_.Path(), "a.ppm", input).string());
        };
        Click(Form().Button2);
        Click(Form().Button2);
    }
    void AddSixPages() {
        Tmainform& f = Form();
        const std::vector<std::pair<std::string, Input>> files = {
            {"A", {60, 120, 80}}, {"B", {120, 120, 80}}, {"C", {180, 90, 100}}};
        QStringList paths;
        for (const auto& [name, input] : files) {
            paths << QString::fromStdString(WritePpm(home_.Path(), name + ".ppm", input).string());
            inputs_[name] = input;
        }
        gui::DialogHooks().OpenImages = [&](const QString&) { return paths; };
        Click(f.Button2);
        OnWindow("TiexAcquireForm", [](QWidget* w) { Click(static_cast<gui::TiexAcquireForm*>(w)->btnOK); });
        OnWindow("QuirelleSourceDialog", [](QWidget* w) {
            auto* source = w->findChild<QComboBox*>("source");
            ASSERT_NE(source, nullptr);
            source->setCurrentIndex(source->findText("Document feeder"));
            emit source->activated(source->currentIndex());
            Click(w->findChild<QPushButton*>("Scan"));
        });
        Click(f.Button3);
        ASSERT_TRUE(messages_.empty()) << messages_.at(0);
        ASSERT_EQ(f.PageStrip1->PageCount(), 6);
        const char* names[] = {"A", "B", "C", "F1", "F2", "F3"};
        for (int row = 0; row < 6; ++row) names_[f.PageStrip1->IdAt(row)] = names[row];
        for (const FinishedPage& page : f.PageStrip1->Pages()) sizes_.push_back({page.Width, page.Height});
    }

    // What the page of an input shows.
    Expected ExpectedOf(const std::string& name, int turns) {
        if (name[0] == 'F') {
            // A feeder sheet (sheets counted from 1): every sample (37 * sheet + x + y) mod 256.
            const int sheet = name[1] - '0';
            const auto [w, h] = sizes_.at(static_cast<size_t>(2 + sheet));
            return {[sheet](int32_t x, int32_t y) {
                        const auto s = static_cast<uint8_t>((37 * sheet + x + y) & 0xff);
                        return BgrColor{s, s, s};
                    },
                    w, h, turns, name};
        }
        const Input input = inputs_.at(name);
        return {[input](int32_t x, int32_t y) { return input.At(x, y); }, input.width, input.height, turns, name};
    }

    // The scenario of the issue: add six pages, remove one, move one, turn two, interleave, undo.
    // Returns the pages expected, in order.
    std::vector<Expected> Arrange() {
        Tmainform& f = Form();
        gui::PageStrip& strip = *f.PageStrip1;
        // The newest page is selected and shown large.
        EXPECT_EQ(strip.SelectedRows(), std::vector<int>{5});
        EXPECT_EQ(f.ImageView1->CurrentImage().size(), strip.Preview(5).size());

        // Home, then Down: B; Delete removes it, and the page after it becomes the selected one.
        Key(Qt::Key_Home);
        Key(Qt::Key_Down);
        EXPECT_EQ(strip.SelectedRows(), std::vector<int>{1});
        Key(Qt::Key_Delete);
        EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "F1", "F2", "F3"}));
        EXPECT_EQ(strip.SelectedRows(), std::vector<int>{1});

        // End selects F3; Alt+Up moves it before F2.
        Key(Qt::Key_End);
        Key(Qt::Key_Up, Qt::AltModifier);
        EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "F1", "F3", "F2"}));
        EXPECT_EQ(strip.SelectedRows(), std::vector<int>{3});

        // A right (Ctrl+R), F1 left (Ctrl+Shift+R); the large view shows F1 turned.
        Key(Qt::Key_Home);
        Key(Qt::Key_R, Qt::ControlModifier);
        Key(Qt::Key_Right);
        Key(Qt::Key_Right);
        Key(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(Turns(), (std::vector<int>{1, 0, 3, 0, 0}));
        EXPECT_EQ(f.ImageView1->CurrentImage().size(), strip.Preview(2).size());
        EXPECT_EQ(strip.Preview(2).width(), sizes_.at(3).second);

        // Shift extends the selection: Interleave two-sided acts on the selected pages only...
        Key(Qt::Key_Down, Qt::ShiftModifier);
        EXPECT_EQ(strip.SelectedRows(), (std::vector<int>{2, 3}));
        // ... and on every page when one or none is selected.
        strip.SelectRows({});
        Click(f.StripTools->findChild<QToolButton*>("btnInterleave"));
        EXPECT_EQ(Names(), (std::vector<std::string>{"A", "F2", "C", "F3", "F1"}));
        EXPECT_EQ(Turns(), (std::vector<int>{1, 0, 0, 0, 3}));

        // Undo (Ctrl+Z) and redo (Ctrl+Shift+Z) and undo again: the order before interleaving.
        Key(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "F1", "F3", "F2"}));
        Key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(Names(), (std::vector<std::string>{"A", "F2", "C", "F3", "F1"}));
        Key(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "F1", "F3", "F2"}));
        EXPECT_EQ(Turns(), (std::vector<int>{1, 0, 3, 0, 0}));
        return {ExpectedOf("A", 1), ExpectedOf("C", 0), ExpectedOf("F1", 3), ExpectedOf("F3", 0), ExpectedOf("F2", 0)};
    }

    test::ScratchDir home_;
    std::unique_ptr<Tmainform> form_;
    std::vector<std::string> messages_;
    int answer_ = gui::IDOK;
    std::map<std::string, Input> inputs_;
    std::map<PageId, std::string> names_;
    std::vector<std::pair<int32_t, int32_t>> sizes_;
};

TEST_F(PageStripWizard, ArrangedPagesAreWrittenInOrderAndTurnedToPdf) {
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    const auto pdf = home_.Path() / "Quirelle_PDF.pdf";
    ASSERT_TRUE(std::filesystem::exists(pdf));  // created when the document begins
    AddSixPages();
    EXPECT_EQ(std::filesystem::file_size(pdf), 0u);  // nothing written before page 3's Next
    const std::vector<Expected> expected = Arrange();
    Click(f.Page3Next);
    EXPECT_EQ(f.CurrentPage(), 4);
    ASSERT_TRUE(messages_.empty()) << messages_.at(0);
    if (!test::HaveProgram("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
    ExpectPages(test::RenderWithPoppler(pdf, 72), expected);
}

TEST_F(PageStripWizard, ArrangedPagesAreWrittenInOrderAndTurnedToPostScript) {
    Tmainform& f = Form();
    Click(f.btnChoosePS);
    Click(f.Page1Next);
    Click(f.Page2Next);
    AddSixPages();
    // Held pages keep their data in temporary files, not in memory.
    for (const FinishedPage& page : f.PageStrip1->Pages()) {
        ASSERT_TRUE(page.PostScript.has_value());
        EXPECT_TRUE(page.PostScript->Data.empty());
        EXPECT_NE(page.PostScript->Spool, nullptr);
    }
    const std::vector<Expected> expected = Arrange();
    Click(f.Page3Next);
    ASSERT_TRUE(messages_.empty()) << messages_.at(0);
    if (!test::HaveProgram("gs")) GTEST_SKIP() << "Ghostscript is not installed";
    std::string log;
    const std::vector<test::RgbImage> pages =
        test::RenderWithGhostscript(home_.Path() / "Quirelle_PS.ps", 595, 842, 72, &log);
    SCOPED_TRACE(log);
    ExpectPages(pages, expected);
}

// Dragging pages within the strip moves them (one step of the history); the buttons and their
// tooltips name each action with its shortcut.
TEST_F(PageStripWizard, DraggingMovesPagesAndEveryActionHasATooltipAndAShortcut) {
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    AddSixPages();
    gui::PageStrip& strip = *f.PageStrip1;
    strip.SelectRows({0, 1});
    // What a drag of the selected items carries, dropped on the lower half of the last page.
    QMimeData* data = strip.model()->mimeData(strip.selectionModel()->selectedIndexes());
    const QRect last = strip.visualItemRect(strip.item(5));
    const QPoint at(last.center().x(), last.bottom() - 2);
    QDragEnterEvent enter(at, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(strip.viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(at, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(strip.viewport(), &move);
    QDropEvent drop(QPointF(at), Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(strip.viewport(), &drop);
    delete data;
    EXPECT_EQ(Names(), (std::vector<std::string>{"C", "F1", "F2", "F3", "A", "B"}));
    EXPECT_EQ(strip.SelectedRows(), (std::vector<int>{4, 5}));
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C", "F1", "F2", "F3"}));

    const std::map<std::string, QString> keys = {
        {"actRemove", "Del"},        {"actTurnRight", "Ctrl+R"},  {"actTurnLeft", "Ctrl+Shift+R"},
        {"actMoveUp", "Alt+Up"},     {"actMoveDown", "Alt+Down"}, {"actUndo", "Ctrl+Z"},
        {"actRedo", "Ctrl+Shift+Z"},
    };
    for (QAction* action : strip.Actions()) {
        EXPECT_FALSE(action->toolTip().isEmpty()) << action->objectName().toStdString();
        EXPECT_FALSE(action->shortcut().isEmpty()) << action->objectName().toStdString();
        EXPECT_EQ(action->shortcutContext(), Qt::WindowShortcut);
        const auto key = keys.find(action->objectName().toStdString());
        if (key != keys.end()) {
            EXPECT_EQ(action->shortcut().toString(QKeySequence::PortableText), key->second) << key->first;
        }
        EXPECT_NE(f.StripTools->findChild<QToolButton*>("btn" + action->objectName().mid(3)), nullptr);
    }
}

// Closing the window while pages wait asks first; cancelling keeps everything, agreeing writes the
// document before the window goes.
TEST_F(PageStripWizard, ClosingWithPagesWaitingAsksFirstThenWritesThem) {
    Tmainform& f = Form();
    Click(f.Page1Next);
    Click(f.Page2Next);
    AddTwoPages();
    answer_ = gui::IDCANCEL;
    EXPECT_FALSE(f.close());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Are you sure you want to exit Quirelle?");
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.PageStrip1->PageCount(), 2);
    answer_ = gui::IDOK;
    EXPECT_TRUE(f.close());
    EXPECT_EQ(messages_.size(), 2u);
    EXPECT_FALSE(f.isVisible());
    if (test::HaveProgram("qpdf")) {
        std::string out;
        EXPECT_EQ(test::RunCommand(
                      "qpdf --show-npages " + test::ShellQuote((home_.Path() / "Quirelle_PDF.pdf").string()), &out),
                  0);
        EXPECT_EQ(out, "2\n");
    }
}

// A document whose writing fails (a page's spooled data gone) leaves no file under its name,
// says why, and keeps the pages on page 3.
TEST_F(PageStripWizard, AFailedWriteLeavesNoHalfDocument) {
    TempDirectoryOverride = home_.Path().string();
    Tmainform& f = Form();
    Click(f.btnChoosePS);
    Click(f.Page1Next);
    Click(f.Page2Next);
    AddTwoPages();
    const std::vector<FinishedPage> held = f.PageStrip1->Pages();
    ASSERT_EQ(held.size(), 2u);
    ASSERT_NE(held[1].PostScript->Spool, nullptr);
    EXPECT_EQ(held[1].PostScript->Spool->Path().parent_path(), home_.Path());
    std::filesystem::resize_file(held[1].PostScript->Spool->Path(), 10);
    Click(f.Page3Next);
    TempDirectoryOverride.clear();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("changed"), std::string::npos) << messages_[0];
    EXPECT_FALSE(std::filesystem::exists(home_.Path() / "Quirelle_PS.ps"));
    EXPECT_EQ(f.CurrentPage(), 3);
    EXPECT_EQ(f.PageStrip1->PageCount(), 2);
    // Without the damaged page the next try writes the other one.
    f.PageStrip1->SelectRows({1});
    Key(Qt::Key_Delete);
    Click(f.Page3Next);
    EXPECT_EQ(f.CurrentPage(), 4);
    const auto bytes = test::ReadFileBytes(home_.Path() / "Quirelle_PS.ps");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("%%Pages: 1 "), std::string::npos);
}

}  // namespace
}  // namespace quirelle
