// The camera picture dialog over a real libgphoto2 "Directory Browse" camera, on the offscreen
// Qt platform. libgphoto2 is reached through the stand-in of tests/camera/gphotoshim.cpp, which
// logs what is asked of the camera and can hold thumbnails back, as a slow camera does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "acquire/iewia.h"
#include "gui/iewiadialog.h"
#include "tests/camera/camerafixtures.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using test::EnvSetting;

// Turns the event loop until done() holds; false if it did not within a long while (a hang).
bool WaitFor(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 30000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Waits until the dialog's reader has nothing left and its answers have been handled.
bool Settle(gui::WiaItemDialog& dialog) {
    const bool idle = WaitFor([&] { return dialog.Idle(); });
    // What the answers set off (a list laid out, thumbnails asked for) is done as well.
    QApplication::processEvents();
    return idle && WaitFor([&] { return dialog.Idle(); });
}

QStringList Texts(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

// The colour near the top-left corner of a list item's icon: grey for the placeholder.
QColor IconColour(QListWidgetItem* item) { return item->icon().pixmap(QSize(120, 120)).toImage().pixelColor(10, 10); }

class ItemDialog : public ::testing::Test {
protected:
    void SetUp() override {
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_LIBGPHOTO2", QUIRELLE_GPHOTO_SHIM));
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_GPHOTO_SHIM_LOG", (log_.Path() / "calls.log").string()));
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_CAMERA_DIRS", dir_.Path().string()));
        // Made once libgphoto2 is named: the first device manager loads it.
        wia_ = std::make_unique<TIEWia>();
    }
    ~ItemDialog() override { WiaUi() = {}; }
    void Connect() { ASSERT_TRUE(wia_->WiaSelectByName("Directory Browse")) << wia_->LastError(); }
    // Runs the dialog over the camera, not modally: body looks at it and chooses; its choice is
    // what the camera transfers.
    bool Choose(const std::function<void(gui::WiaItemDialog&)>& body) {
        WiaUi().ChooseItems = [&](void*, WiaUserInterface::ItemChoice& choice, bool single) {
            gui::WiaItemDialog dialog(nullptr, choice, single);
            dialog.show();
            body(dialog);
            const std::vector<WiaPictureEntry> chosen = dialog.Chosen();
            dialog.done(QDialog::Accepted);
            return chosen;
        };
        // What the dialog asks of the camera is logged from here on.
        fs::remove(log_.Path() / "calls.log");
        return wia_->WiaChooseItems(true);
    }
    std::vector<std::string> Calls() {
        std::vector<std::string> lines;
        std::ifstream in(log_.Path() / "calls.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool Listed(const std::string& folder) {
        const std::vector<std::string> calls = Calls();
        return std::find(calls.begin(), calls.end(), "files " + folder) != calls.end();
    }
    size_t Previews() {
        const std::vector<std::string> calls = Calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                 [](const std::string& c) { return c.rfind("preview ", 0) == 0; }));
    }

    test::ScratchDir dir_, log_;
    std::vector<std::unique_ptr<EnvSetting>> env_;
    std::unique_ptr<TIEWia> wia_;
};

// A camera with forty folders: the dialog opens DCIM and the newest folder in it, lists DCIM's
// folders without reading them, and reads another when the user opens it.
TEST_F(ItemDialog, OpensDcimFirstAndReadsOnlyTheFoldersItOpens) {
    for (int i = 0; i < 40; ++i) {
        const fs::path folder = dir_ / "DCIM" / (std::to_string(100 + i) + "TEST");
        fs::create_directories(folder);
        test::WriteFileBytes(folder / ("IMG_" + std::to_string(1000 + i) + ".JPG"), test::MakeJpeg(8, 8, 0, 0, 0));
    }
    fs::create_directories(dir_ / "MISC");
    Connect();
    bool checked = false;
    ASSERT_TRUE(Choose([&](gui::WiaItemDialog& dialog) {
        ASSERT_TRUE(Settle(dialog));
        EXPECT_EQ(dialog.ShownFolder(), "/DCIM/139TEST");
        EXPECT_EQ(Texts(dialog.List()), QStringList{"IMG_1039.JPG"});
        EXPECT_EQ(dialog.Status()->text(), "1 picture(s) in /DCIM/139TEST");
        const QTreeWidgetItem* top = dialog.Folders()->topLevelItem(0);
        ASSERT_EQ(top->childCount(), 2);  // DCIM and MISC
        const QTreeWidgetItem* dcim = top->child(0);
        EXPECT_EQ(dcim->text(0), "DCIM");
        EXPECT_EQ(dcim->childCount(), 40);
        EXPECT_TRUE(Listed("/"));
        EXPECT_TRUE(Listed("/DCIM"));
        EXPECT_TRUE(Listed("/DCIM/139TEST"));
        EXPECT_FALSE(Listed("/MISC"));
        for (int i = 0; i < 39; ++i) EXPECT_FALSE(Listed("/DCIM/" + std::to_string(100 + i) + "TEST")) << i;

        // The user opens the first folder.
        dialog.Folders()->setCurrentItem(dcim->child(0));
        ASSERT_TRUE(Settle(dialog));
        EXPECT_EQ(dialog.ShownFolder(), "/DCIM/100TEST");
        EXPECT_TRUE(Listed("/DCIM/100TEST"));
        EXPECT_EQ(Texts(dialog.List()), QStringList{"IMG_1000.JPG"});
        dialog.List()->item(0)->setSelected(true);
        checked = true;
    })) << wia_->LastError();
    EXPECT_TRUE(checked);
    ASSERT_EQ(wia_->DeviceRoot->Children.size(), 1u);
    EXPECT_EQ(wia_->DeviceRoot->Children[0]->Name, "IMG_1000.JPG");
}

// A phone keeps its photos in DCIM/Camera beside other folders: that one is opened.
TEST_F(ItemDialog, OpensAPhonesCameraFolder) {
    for (const char* name : {"Camera", "Screenshots"}) {
        fs::create_directories(dir_ / "DCIM" / name);
        test::WriteFileBytes(dir_ / "DCIM" / name / (std::string(name) + ".jpg"), test::MakeJpeg(8, 8, 0, 0, 0));
    }
    Connect();
    EXPECT_FALSE(Choose([&](gui::WiaItemDialog& dialog) {
        ASSERT_TRUE(Settle(dialog));
        EXPECT_EQ(dialog.ShownFolder(), "/DCIM/Camera");
        EXPECT_EQ(Texts(dialog.List()), QStringList{"Camera.jpg"});
        EXPECT_FALSE(Listed("/DCIM/Screenshots"));
    }));
}

// A slow camera: while its thumbnails are held back the dialog answers the user at once; each
// thumbnail replaces its picture's placeholder when it comes.
TEST_F(ItemDialog, ThumbnailsArriveWithoutBlockingTheDialog) {
    const fs::path folder = dir_ / "DCIM" / "100TEST";
    fs::create_directories(folder);
    for (int i = 1; i <= 3; ++i)
        test::WriteFileBytes(folder / ("IMG_000" + std::to_string(i) + ".JPG"),
                             test::MakeJpegWithThumbnail(64, 48, 200, 0, 0, 16, 12, 0, 0, 200));
    const fs::path gate = log_.Path() / "go";
    EnvSetting slow("QUIRELLE_GPHOTO_SHIM_GATE", gate.string());
    Connect();
    ASSERT_TRUE(Choose([&](gui::WiaItemDialog& dialog) {
        ASSERT_TRUE(WaitFor([&] { return dialog.List()->count() == 3; }));
        // The first thumbnail is being fetched and held: the reader is busy, the dialog is not.
        ASSERT_TRUE(WaitFor([&] { return Previews() >= 1; }));
        EXPECT_FALSE(dialog.Idle());
        for (int row = 0; row < 3; ++row) EXPECT_EQ(IconColour(dialog.List()->item(row)), QColor(236, 236, 236));
        auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        EXPECT_FALSE(ok->isEnabled());
        const QPoint second = dialog.List()->visualItemRect(dialog.List()->item(1)).center();
        QTest::mouseClick(dialog.List()->viewport(), Qt::LeftButton, {}, second);
        EXPECT_TRUE(dialog.List()->item(1)->isSelected());
        EXPECT_TRUE(ok->isEnabled());
        bool ticked = false;
        QTimer::singleShot(0, [&] { ticked = true; });
        ASSERT_TRUE(WaitFor([&] { return ticked; }));
        EXPECT_FALSE(dialog.Idle());

        // The camera lets them go.
        std::ofstream(gate) << "go";
        ASSERT_TRUE(Settle(dialog));
        for (int row = 0; row < 3; ++row) {
            const QColor c = IconColour(dialog.List()->item(row));
            EXPECT_LT(c.red(), 40) << row;  // the blue thumbnail, not the red picture
            EXPECT_GT(c.blue(), 160) << row;
        }
        EXPECT_EQ(Previews(), 3u);
        EXPECT_TRUE(dialog.List()->item(1)->isSelected());
    })) << wia_->LastError();
    ASSERT_EQ(wia_->DeviceRoot->Children.size(), 1u);
    EXPECT_EQ(wia_->DeviceRoot->Children[0]->Name, "IMG_0002.JPG");
}

// Thumbnails are fetched for the pictures in view, and for the others as they are scrolled to.
TEST_F(ItemDialog, ThumbnailsAreFetchedAsPicturesComeIntoView) {
    const fs::path folder = dir_ / "DCIM" / "100TEST";
    fs::create_directories(folder);
    const std::vector<uint8_t> picture = test::MakeJpegWithThumbnail(32, 24, 0, 200, 0, 16, 12, 0, 0, 200);
    for (int i = 0; i < 60; ++i) test::WriteFileBytes(folder / ("IMG_" + std::to_string(1000 + i) + ".JPG"), picture);
    Connect();
    EXPECT_FALSE(Choose([&](gui::WiaItemDialog& dialog) {
        dialog.resize(420, 320);
        ASSERT_TRUE(WaitFor([&] { return dialog.List()->count() == 60; }));
        ASSERT_TRUE(Settle(dialog));
        const size_t first = Previews();
        EXPECT_GT(first, 0u);
        EXPECT_LT(first, 60u);
        QListWidgetItem* last = dialog.List()->item(59);
        EXPECT_EQ(IconColour(last), QColor(236, 236, 236));
        dialog.List()->scrollToItem(last);
        ASSERT_TRUE(Settle(dialog));
        EXPECT_GT(Previews(), first);
        EXPECT_GT(IconColour(last).blue(), 160);
    }));
}

// A picture taken while the dialog is open appears; the choice stays on its picture.
TEST_F(ItemDialog, FollowsPicturesAddedToTheFolderShown) {
    const fs::path folder = dir_ / "DCIM" / "100TEST";
    fs::create_directories(folder);
    test::WriteFileBytes(folder / "IMG_0001.JPG", test::MakeJpeg(20, 10, 200, 0, 0));
    test::WriteFileBytes(folder / "IMG_0002.JPG", test::MakeJpeg(10, 20, 0, 200, 0));
    Connect();
    ASSERT_TRUE(Choose([&](gui::WiaItemDialog& dialog) {
        ASSERT_TRUE(Settle(dialog));
        EXPECT_EQ(Texts(dialog.List()), (QStringList{"IMG_0001.JPG", "IMG_0002.JPG"}));
        dialog.List()->item(1)->setSelected(true);
        dialog.PollCamera();
        ASSERT_TRUE(Settle(dialog));
        EXPECT_EQ(Texts(dialog.List()).size(), 2);
        test::WriteFileBytes(folder / "IMG_0000.JPG", test::MakeJpeg(4, 4, 0, 0, 0));
        dialog.PollCamera();
        ASSERT_TRUE(Settle(dialog));
        EXPECT_EQ(Texts(dialog.List()), (QStringList{"IMG_0000.JPG", "IMG_0001.JPG", "IMG_0002.JPG"}));
        EXPECT_TRUE(dialog.List()->item(2)->isSelected());
        EXPECT_FALSE(dialog.List()->item(0)->isSelected());
        // Looking for changes asked nothing of the machine's ports.
        const std::vector<std::string> calls = Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ports"), 0);
    })) << wia_->LastError();
    ASSERT_EQ(wia_->DeviceRoot->Children.size(), 1u);
    EXPECT_EQ(wia_->DeviceRoot->Children[0]->Name, "IMG_0002.JPG");
}

TEST_F(ItemDialog, TheInstalledDialogRunsModallyAndItsChoiceIsTransferred) {
    const fs::path folder = dir_ / "DCIM" / "100TEST";
    fs::create_directories(folder);
    test::WriteFileBytes(folder / "IMG_0001.JPG", test::MakeJpeg(20, 10, 200, 0, 0));
    test::WriteFileBytes(folder / "IMG_0002.JPG", test::MakeJpeg(10, 20, 0, 200, 0));
    Connect();
    gui::InstallWiaDialogs(nullptr);
    for (const bool accept : {true, false}) {
        QTimer answer;
        answer.setInterval(10);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<gui::WiaItemDialog*>(QApplication::activeModalWidget());
            if (!dialog || dialog->List()->count() < 2) return;
            answer.stop();
            if (!accept) return dialog->reject();
            dialog->List()->item(0)->setSelected(true);
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        answer.start();
        EXPECT_EQ(wia_->WiaChooseItems(true), accept);
        EXPECT_EQ(wia_->Cancelled(), !accept);
        if (!accept) continue;
        TIEBitmap bitmap;
        wia_->TargetBitmap = &bitmap;
        ASSERT_TRUE(wia_->WiaTransfer(nullptr, false)) << wia_->LastError();
        EXPECT_EQ(bitmap.Width(), 20);
    }
}

}  // namespace
}  // namespace quirelle

int main(int argc, char** argv) {
    // No display is needed. The application outlives every test and goes before the program's
    // static objects (the input devices Qt Test makes belong to it).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
