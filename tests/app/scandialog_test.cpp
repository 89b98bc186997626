// The scanner source's own dialog and progress window, on the offscreen platform, over the
// scripted scanner (tests/acquire/fakesane.cpp): paper sizes and limits that follow the paper
// source, a preview, settings kept for the next scan, a window that stays alive while a slow scan
// runs, and Cancel.
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "acquire/iexAcquire.h"
#include "gui/ieacquireform.h"
#include "acquire/ietwain.h"
#include "io/imageio.h"
#include "platform/iesystem.h"
#include "tests/app/windowwatch.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::OnWindow;

class ScanDialog : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUIRELLE_LIBSANE", QUIRELLE_FAKE_SANE, 1);
        setenv("QUIRELLE_FAKESANE_LOG", (dir_.Path() / "log").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_.Path() / "config").c_str(), 1);
        Script("sheets=10");
        AcquireUi() = {};
        AcquireUi().ShowError = [this](const std::string& text) { errors_.push_back(text); };
        AcquireUi().ProcessEvents = [](int ms) { QCoreApplication::processEvents(QEventLoop::AllEvents, ms); };
        TempDirectoryOverride = dir_.Path().string();
    }
    void TearDown() override {
        for (const char* name : {"QUIRELLE_LIBSANE", "QUIRELLE_FAKESANE", "QUIRELLE_FAKESANE_LOG", "XDG_CONFIG_HOME"})
            unsetenv(name);
        AcquireUi() = {};
        TempDirectoryOverride.clear();
    }
    static void Script(const std::string& script) { setenv("QUIRELLE_FAKESANE", script.c_str(), 1); }

    // Pages of one acquisition through the dialog (and the progress window, CAP_INDICATORS being on).
    std::vector<int> Acquire() {
        TImageIO io;
        TIEAcquireParams acquire(io);
        EXPECT_TRUE(acquire.SetSourceFromId("twain:fake:0"));
        acquire.TwainSide().ShowDialog = true;
        std::vector<int> pages;
        acquire.AcquirePages(*io.Bitmap(), io.Params(), false, nullptr, [&](TIEBitmap& page, TIOParamsVals&) {
            pages.push_back(page.PixelAsBgr(0, 0).g);
            return true;
        });
        return pages;
    }

    test::ScratchDir dir_;
    std::vector<std::string> errors_;
};

template <typename T>
T* Child(QWidget* w, const char* name) {
    T* child = w->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

void Choose(QComboBox* box, const QString& text) {
    const int i = box->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    box->setCurrentIndex(i);
    emit box->activated(i);
}

QStringList Items(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

TEST_F(ScanDialog, PaperSizesAndLimitsFollowThePaperSource) {
    bool seen = false;
    OnWindow("QuirelleSourceDialog", [&](QWidget* w) {
        seen = true;
        auto* source = Child<QComboBox>(w, "source");
        auto* paper = Child<QComboBox>(w, "paper");
        auto* bottom = Child<QDoubleSpinBox>(w, "br-y");
        EXPECT_EQ(Items(source), (QStringList{"Flatbed", "Document feeder", "Document feeder, both sides"}));
        // The flatbed takes A4 at most: no legal paper, and the area ends at 297 mm.
        EXPECT_EQ(Items(paper), (QStringList{"A4", "A5", "Letter", "Whole area", "Custom"}));
        EXPECT_DOUBLE_EQ(bottom->maximum(), 297.0);
        Choose(source, "Document feeder");
        EXPECT_EQ(Items(paper), (QStringList{"A4", "A5", "Letter", "Legal", "Whole area", "Custom"}));
        EXPECT_NEAR(bottom->maximum(), 355.6, 0.01);
        // A5 turned: the area from the corner, 210 by 148 mm.
        Choose(paper, "A5");
        Choose(Child<QComboBox>(w, "orientation"), "Landscape");
        EXPECT_NEAR(Child<QDoubleSpinBox>(w, "br-x")->value(), 210.0, 0.05);
        EXPECT_NEAR(bottom->value(), 148.0, 0.05);
        // Edges typed by hand make a custom size.
        bottom->setValue(100);
        EXPECT_EQ(paper->currentText(), "Custom");
        Child<QPushButton>(w, "Cancel")->click();
    });
    EXPECT_TRUE(Acquire().empty());
    EXPECT_TRUE(seen);
    EXPECT_TRUE(errors_.empty());
}

// The preview scans the whole flatbed at a low resolution in colour and leaves the chosen
// settings as they were; the scan then uses them.
TEST_F(ScanDialog, APreviewLeavesTheSettingsAsTheyWere) {
    OnWindow("QuirelleSourceDialog", [&](QWidget* w) {
        Choose(Child<QComboBox>(w, "mode"), "Gray");
        Choose(Child<QComboBox>(w, "resolution"), "150");
        Child<QPushButton>(w, "Preview")->click();
        EXPECT_TRUE(Child<QLabel>(w, "previewNote")->text().isEmpty());
        EXPECT_EQ(Child<QComboBox>(w, "mode")->currentText(), "Gray");
        Child<QPushButton>(w, "Scan")->click();
    });
    const std::vector<int> pages = Acquire();
    EXPECT_EQ(pages, (std::vector<int>{74}));  // the preview was flatbed scan 1, this is scan 2
    std::ifstream in(dir_.Path() / "log");
    std::vector<std::string> starts;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("start", 0) == 0) starts.push_back(line);
    EXPECT_EQ(starts, (std::vector<std::string>{"start Flatbed 1", "start Flatbed 2"}));
}

// What the user chose for one scan is what the dialog shows for the next, also in a new session
// of the source manager (as after a restart: the settings live in a file).
TEST_F(ScanDialog, TheChosenSettingsAreTheNextScansSettings) {
    OnWindow("QuirelleSourceDialog", [&](QWidget* w) {
        Choose(Child<QComboBox>(w, "mode"), "Gray");
        Choose(Child<QComboBox>(w, "resolution"), "150");
        Choose(Child<QComboBox>(w, "paper"), "A5");
        Child<QPushButton>(w, "Scan")->click();
    });
    EXPECT_EQ(Acquire().size(), 1u);
    bool seen = false;
    OnWindow("QuirelleSourceDialog", [&](QWidget* w) {
        seen = true;
        EXPECT_EQ(Child<QComboBox>(w, "mode")->currentText(), "Gray");
        EXPECT_EQ(Child<QComboBox>(w, "resolution")->currentText(), "150");
        EXPECT_EQ(Child<QComboBox>(w, "paper")->currentText(), "A5");
        Child<QPushButton>(w, "Cancel")->click();
    });
    Acquire();
    EXPECT_TRUE(seen);
}

// Ten sheets from the feeder in one go, read slowly: the application's event loop keeps turning
// while the sheets are read, and the progress window shows each sheet as it comes. (How long the
// loop may stall is measured by bench/bench_scan_gui, not asserted here.)
TEST_F(ScanDialog, ASlowFeederScanKeepsTheWindowAlive) {
    Script("sheets=10;slowread=20");
    OnWindow("QuirelleSourceDialog", [&](QWidget* w) {
        Choose(Child<QComboBox>(w, "source"), "Document feeder");
        Child<QPushButton>(w, "Scan")->click();
    });
    // The sheets the progress window named while the event loop turned.
    std::set<QString> shown;
    QTimer ticks;
    ticks.setInterval(5);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "QuirelleScanProgress" && w->isVisible())
                if (auto* text = w->findChild<QLabel*>(QStringLiteral("text"))) shown.insert(text->text());
    });
    bool progressSeen = false;
    OnWindow("QuirelleScanProgress", [&](QWidget*) { progressSeen = true; });
    ticks.start();
    const std::vector<int> pages = Acquire();
    ticks.stop();
    EXPECT_EQ(pages.size(), 10u);

    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i], static_cast<int>((37 * (i + 1)) & 0xff));
    EXPECT_TRUE(progressSeen);
    // A window held while the device is read would have turned its loop between sheets at most.
    EXPECT_GE(shown.size(), 2u);
}

// Cancel in the progress window ends the scan within a second and keeps the sheets already
// complete.
TEST_F(ScanDialog, CancelKeepsTheSheetsAlreadyScanned) {
    Script("sheets=10;slowread=100");
    OnWindow("QuirelleSourceDialog", [&](QWidget* w) {
        Choose(Child<QComboBox>(w, "source"), "Document feeder");
        Child<QPushButton>(w, "Scan")->click();
    });
    std::vector<int> pages;
    QElapsedTimer clock;
    qint64 cancelledAt = -1;
    TImageIO io;
    TIEAcquireParams acquire(io);
    ASSERT_TRUE(acquire.SetSourceFromId("twain:fake:0"));
    acquire.TwainSide().ShowDialog = true;
    clock.start();
    acquire.AcquirePages(*io.Bitmap(), io.Params(), false, nullptr, [&](TIEBitmap& page, TIOParamsVals&) {
        pages.push_back(page.PixelAsBgr(0, 0).g);
        if (pages.size() == 2) {
            OnWindow("QuirelleScanProgress", [&](QWidget* w) {
                cancelledAt = clock.elapsed();
                Child<QPushButton>(w, "Cancel")->click();
            });
        }
        return true;
    });
    const qint64 ended = clock.elapsed();
    EXPECT_EQ(pages, (std::vector<int>{37, 74}));
    ASSERT_GE(cancelledAt, 0);
    // Well before the eight sheets left would have been read (the bench measures the second).
    EXPECT_LT(ended - cancelledAt, 5000);
    EXPECT_TRUE(errors_.empty()) << errors_[0];  // a cancel is the user's choice, not a failure
}

// The source form looks for devices on a thread of its own: a slow search shows a busy indicator
// while the window stays alive, then each scanner by its maker and model, its device name as the
// tooltip.
TEST_F(ScanDialog, TheSourceFormLooksForDevicesWithoutHoldingTheWindow) {
    Script("slowlist=1500");
    QWidget owner;
    gui::InstallAcquireUi(&owner);
    AcquireUi().ShowError = [this](const std::string& text) { errors_.push_back(text); };
    bool chosen = false;
    int busyTurns = 0;  // turns of the event loop while the search ran
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<gui::TiexAcquireForm*>(w);
            if (!form || !form->isVisible() || chosen) continue;
            if (form->property("busy").toBool()) {
                ++busyTurns;
                continue;
            }
            for (int row = 0; row < form->lbxSources->count(); ++row) {
                QListWidgetItem* item = form->lbxSources->item(row);
                if (item->toolTip() != "fake:0") continue;
                EXPECT_EQ(item->text(), "Quirelle Scripted Feeder");
                form->lbxSources->setCurrentRow(row);
                chosen = true;
                form->btnOK->click();
            }
        }
    });
    watch.start();
    TImageIO io;
    TIEAcquireParams acquire(io);
    const bool selected = acquire.SelectSource(0);
    watch.stop();
    gui::RemoveAcquireUi(&owner);
    EXPECT_GE(busyTurns, 2);  // the window went on while the search ran
    EXPECT_TRUE(chosen);
    EXPECT_TRUE(selected);
    EXPECT_EQ(acquire.CurrentSource().Name, "fake:0");
    EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace quirelle
