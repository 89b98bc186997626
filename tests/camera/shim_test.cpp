// What is asked of a camera, watched through the libgphoto2 stand-in (gphotoshim.cpp), which
// passes every call on to the real libgphoto2 and its "Directory Browse" cameras: selecting a
// camera reads none of its folders, looking for events does not reload the port drivers, and a
// camera another program holds says so and what to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "acquire/iexAcquire.h"
#include "acquire/iewia.h"
#include "tests/camera/camerafixtures.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using test::EnvSetting;

// A camera with forty folders of one picture each in DCIM.
class WatchedCamera : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 40; ++i) {
            const fs::path folder = dir_ / "cam" / "DCIM" / (std::to_string(100 + i) + "TEST");
            fs::create_directories(folder);
            test::WriteFileBytes(folder / ("IMG_" + std::to_string(1000 + i) + ".JPG"), test::MakeJpeg(8, 8, 0, 0, 0));
        }
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_LIBGPHOTO2", QUIRELLE_GPHOTO_SHIM));
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_GPHOTO_SHIM_LOG", Log().string()));
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_CAMERA_DIRS", (dir_ / "cam").string()));
    }
    ~WatchedCamera() override {
        WiaUi() = {};
        AcquireUi() = {};
    }
    fs::path Log() const { return dir_ / "calls.log"; }
    // The calls logged since the last look.
    std::vector<std::string> Calls() {
        std::vector<std::string> lines;
        std::ifstream in(Log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(Log());
        return lines;
    }
    int32_t IndexOf(TIEWia& wia) {
        for (int32_t i = 0; i < wia.WiaDeviceCount(); ++i)
            if (wia.WiaDevice(i).PortName == "disk:" + (dir_ / "cam").string()) return i;
        return -1;
    }
    static bool Lists(const std::vector<std::string>& calls, const std::string& folder) {
        return std::count(calls.begin(), calls.end(), "folders " + folder) +
                   std::count(calls.begin(), calls.end(), "files " + folder) >
               0;
    }

    test::ScratchDir dir_;
    std::vector<std::unique_ptr<EnvSetting>> env_;
};

TEST_F(WatchedCamera, SelectingReadsNoFolderAndTheDialogReadsOnlyWhatItOpens) {
    TIEWia wia;
    const int32_t index = IndexOf(wia);
    ASSERT_GE(index, 0);
    Calls();
    ASSERT_TRUE(wia.WiaSelectByIndex(index)) << wia.LastError();
    for (const std::string& call : Calls()) EXPECT_NE(call.rfind("f", 0), 0u) << call;  // no folders, no files

    // The dialog opens the top folder and DCIM; of DCIM's forty folders it reads the one it is
    // told to open.
    size_t dcimFolders = 0;
    WiaUi().ChooseItems = [&](void*, WiaUserInterface::ItemChoice& choice, bool) {
        const WiaFolderContents top = choice.ListFolder("/");
        EXPECT_EQ(WiaStartFolder(top.Folders), "DCIM");
        const WiaFolderContents dcim = choice.ListFolder("/DCIM");
        dcimFolders = dcim.Folders.size();
        const WiaFolderContents last = choice.ListFolder("/DCIM/139TEST");
        return last.Pictures;
    };
    ASSERT_TRUE(wia.WiaChooseItems(true)) << wia.LastError();
    EXPECT_EQ(dcimFolders, 40u);
    const std::vector<std::string> calls = Calls();
    EXPECT_TRUE(Lists(calls, "/"));
    EXPECT_TRUE(Lists(calls, "/DCIM"));
    EXPECT_TRUE(Lists(calls, "/DCIM/139TEST"));
    for (int i = 0; i < 39; ++i) EXPECT_FALSE(Lists(calls, "/DCIM/" + std::to_string(100 + i) + "TEST")) << i;
    ASSERT_EQ(wia.DeviceRoot->Children.size(), 1u);
    EXPECT_EQ(wia.DeviceRoot->Children[0]->Name, "IMG_1039.JPG");
}

TEST_F(WatchedCamera, LookingForEventsReloadsThePortDriversOnlyWhenDevicesMayHaveChanged) {
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia))) << wia.LastError();
    Calls();
    for (int i = 0; i < 5; ++i) wia.PollEvents();
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ports"), 0);

    // A camera folder added is a device that may have come: the devices are looked for once.
    fs::create_directories(dir_ / "other" / "DCIM");
    EnvSetting more("QUIRELLE_CAMERA_DIRS", (dir_ / "cam").string() + ":" + (dir_ / "other").string());
    int32_t changes = 0;
    wia.DevicesChanged = [&] { ++changes; };
    wia.PollEvents();
    wia.PollEvents();
    calls = Calls();
    EXPECT_GE(std::count(calls.begin(), calls.end(), "ports"), 1);
    EXPECT_EQ(changes, 1);
    wia.PollEvents();
    calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ports"), 0);

    // The picture dialog's look at what changed asks the open camera only.
    WiaUi().ChooseItems = [&](void*, WiaUserInterface::ItemChoice& choice, bool) {
        const WiaFolderContents shown = choice.ListFolder("/DCIM/100TEST");
        EXPECT_TRUE(choice.ChangedFolders().empty());
        test::WriteFileBytes(dir_ / "cam" / "DCIM" / "100TEST" / "IMG_2000.JPG", test::MakeJpeg(4, 4, 0, 0, 0));
        EXPECT_EQ(choice.ChangedFolders(), (std::vector<std::string>{"/DCIM/100TEST"}));
        return std::vector<WiaPictureEntry>{};
    };
    Calls();
    EXPECT_FALSE(wia.WiaChooseItems(true));
    calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ports"), 0);
    EXPECT_FALSE(Lists(calls, "/DCIM/101TEST"));
}

// A phone the desktop's file manager has claimed cannot be opened: the user is told so and what
// to do, through the front end's error display.
TEST_F(WatchedCamera, ACameraAnotherProgramHoldsSaysSoAndWhatToDo) {
    EnvSetting held("QUIRELLE_GPHOTO_SHIM_INIT", "-53");  // GP_ERROR_IO_USB_CLAIM
    TImageIO io;
    TIEAcquireParams& front = AttachAcquisition(io);
    std::vector<std::string> errors;
    AcquireUi().ShowError = [&](const std::string& text) { errors.push_back(text); };
    AcquireUi().ChooseSource = [&](const std::vector<std::string>& sources, int) {
        for (size_t i = 0; i < sources.size(); ++i)
            if (sources[i].rfind("Directory Browse||", 0) == 0) return static_cast<int>(i);
        return -1;
    };
    EXPECT_FALSE(io.SelectAcquireSource(AcquireApiSet(ApiWia) | AcquireApiSet(ApiCameraFolder)));
    ASSERT_EQ(errors.size(), 1u);
    const std::string& text = errors[0];
    EXPECT_EQ(text.rfind("Directory Browse: in use by another program (Could not claim the USB device)", 0), 0u)
        << text;
    EXPECT_NE(text.find("file manager"), std::string::npos) << text;
    EXPECT_NE(text.find("Close the file manager window that shows it, or unmount it there (Eject), and try again."),
              std::string::npos)
        << text;
    // The command line's source ids fail the same way, with the same reason.
    EXPECT_FALSE(front.SetSourceFromId("camera:Directory Browse@disk:" + (dir_ / "cam").string()));
    EXPECT_NE(front.SelectFailure().find("in use by another program"), std::string::npos) << front.SelectFailure();
}

}  // namespace
}  // namespace quirelle
