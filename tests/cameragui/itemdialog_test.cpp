// The camera picture dialog over a real libgphoto2 "Directory Browse" camera, on the offscreen
// Qt platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <filesystem>

#include "acquire/iewia.h"
#include "gui/iewiadialog.h"
#include "tests/camera/camerafixtures.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;

QApplication& App() {
    static int argc = 1;
    static char name[] = "camera_gui_tests";
    static char* argv[] = {name, nullptr};
    // No display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

class ItemDialog : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        const fs::path folder = dir_ / "DCIM" / "100TEST";
        fs::create_directories(folder);
        test::WriteFileBytes(folder / "IMG_0001.JPG", test::MakeJpeg(20, 10, 200, 0, 0));
        test::WriteFileBytes(folder / "IMG_0002.JPG", test::MakeJpeg(10, 20, 0, 200, 0));
        env_ = std::make_unique<test::EnvSetting>("QUIRELLE_CAMERA_DIRS", dir_.Path().string());
        ASSERT_TRUE(wia_.WiaSelectByName("Directory Browse")) << wia_.LastError();
    }
    ~ItemDialog() override { WiaUi() = {}; }
    test::ScratchDir dir_;
    std::unique_ptr<test::EnvSetting> env_;
    TIEWia wia_;
};

QStringList Texts(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

TEST_F(ItemDialog, ListsThePicturesAndFollowsTheCamera) {
    bool checked = false;
    WiaUi().ChooseItems = [&](void*, WiaUserInterface::ItemChoice& choice, bool single) {
        gui::WiaItemDialog dialog(nullptr, choice, single);
        EXPECT_EQ(Texts(dialog.List()), (QStringList{"IMG_0001.JPG", "IMG_0002.JPG"}));
        auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        EXPECT_FALSE(ok->isEnabled());  // nothing chosen yet
        dialog.List()->item(1)->setSelected(true);
        EXPECT_TRUE(ok->isEnabled());
        // A picture taken while the dialog is open appears; the choice stays on its picture.
        test::WriteFileBytes(dir_ / "DCIM" / "100TEST" / "IMG_0000.JPG", test::MakeJpeg(4, 4, 0, 0, 0));
        dialog.PollCamera();  // the first look
        dialog.PollCamera();
        EXPECT_EQ(Texts(dialog.List()), (QStringList{"IMG_0000.JPG", "IMG_0001.JPG", "IMG_0002.JPG"}));
        checked = true;
        return dialog.Chosen();
    };
    ASSERT_TRUE(wia_.WiaChooseItems(true)) << wia_.LastError();
    EXPECT_TRUE(checked);
    ASSERT_EQ(wia_.DeviceRoot->Children.size(), 1u);
    EXPECT_EQ(wia_.DeviceRoot->Children[0]->Name, "IMG_0002.JPG");
}

TEST_F(ItemDialog, TheInstalledDialogRunsModallyAndItsChoiceIsTransferred) {
    gui::InstallWiaDialogs(nullptr);
    for (const bool accept : {true, false}) {
        QTimer::singleShot(0, [accept] {
            auto* dialog = qobject_cast<gui::WiaItemDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            if (!accept) return dialog->reject();
            dialog->List()->item(0)->setSelected(true);
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        EXPECT_EQ(wia_.WiaChooseItems(true), accept);
        EXPECT_EQ(wia_.Cancelled(), !accept);
        if (!accept) continue;
        TIEBitmap bitmap;
        wia_.TargetBitmap = &bitmap;
        ASSERT_TRUE(wia_.WiaTransfer(nullptr, false)) << wia_.LastError();
        EXPECT_EQ(bitmap.Width(), 20);
    }
}

}  // namespace
}  // namespace quirelle
