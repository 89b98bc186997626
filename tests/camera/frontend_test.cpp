// Cameras and camera folders through the acquisition front end: listed beside the other sources,
// selected by raw string or command-line id, acquired one picture at a time or every picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acquire/iecamerasources.h"
#include "acquire/iexAcquire.h"
#include "tests/camera/camerafixtures.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using test::EnvSetting;

// Each test gets a front end attached to io_ and one card, cam, holding three pictures 30, 20 and
// 10 pixels wide in name order. The same folder is offered both as a camera (QUIRELLE_CAMERA_DIRS)
// and as a mounted removable volume (mount table and /sys tree).
class CameraSources : public ::testing::Test {
protected:
    void SetUp() override {
        front_ = &AttachAcquisition(io_);
        cam_ = dir_ / "cam";
        fs::create_directories(cam_ / "DCIM" / "100TEST");
        test::WriteFileBytes(cam_ / "DCIM" / "100TEST" / "IMG_0001.JPG", test::MakeJpeg(30, 10, 200, 0, 0));
        test::WriteFileBytes(cam_ / "DCIM" / "100TEST" / "IMG_0002.JPG", test::MakeJpeg(20, 10, 0, 200, 0));
        test::WriteFileBytes(cam_ / "DCIM" / "100TEST" / "IMG_0003.JPG", test::MakeJpeg(10, 10, 0, 0, 200));
        // The same card as a mounted removable volume.
        fs::create_directories(dir_ / "sys" / "block" / "sdb" / "sdb1");
        // The removable flag of 1 and the partition file make sdb1 count as a removable volume
        // once the table mounts it at cam.
        std::ofstream(dir_ / "sys" / "block" / "sdb" / "removable") << "1\n";
        std::ofstream(dir_ / "sys" / "block" / "sdb" / "sdb1" / "partition") << "1\n";
        std::ofstream(dir_ / "mountinfo") << "41 22 8:17 / " << cam_.string() << " rw - vfat /dev/sdb1 rw\n";
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_CAMERA_DIRS", cam_.string()));
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_MOUNTINFO", (dir_ / "mountinfo").string()));
        env_.push_back(std::make_unique<EnvSetting>("QUIRELLE_SYSFS", (dir_ / "sys").string()));
    }
    // Both sets of UI hooks are reset because their lambdas capture a test's locals, which are
    // gone once the test ends.
    ~CameraSources() override {
        AcquireUi() = {};
        WiaUi() = {};
    }
    TIEAcquireParams& Front() { return *front_; }
    // The index of our camera among the cameras the machine has.
    std::string CameraIndex() {
        // Each entry pairs a source's command-line id with its description. The camera's Id is the
        // index that goes into its raw listing string.
        for (const auto& [id, s] : Front().ListSourceIds(2))
            if (id == "camera:Directory Browse@disk:" + cam_.string()) return s.Id;
        // An empty result means the camera was not found, and the tests assert against that.
        return "";
    }

    test::ScratchDir dir_;
    fs::path cam_;
    std::vector<std::unique_ptr<EnvSetting>> env_;
    TImageIO io_;
    TIEAcquireParams* front_ = nullptr;
};

TEST_F(CameraSources, AreListedAsCamerasAndDrivesWithTheirIds) {
    const std::string index = CameraIndex();
    ASSERT_FALSE(index.empty());
    // The raw string is built from the index, so it matches whatever position the camera has among
    // the machine's cameras.
    const std::string raw = "Directory Browse||" + index + "||WIA||CAM";
    const std::vector<std::string> cameras = Front().ListSources(2, false);
    EXPECT_NE(std::find(cameras.begin(), cameras.end(), raw), cameras.end());
    const std::vector<std::string> all = Front().ListSources(0, false);
    ASSERT_FALSE(all.empty());
    // Cameras first, then camera folders.
    EXPECT_EQ(all.back(), "Device on " + cam_.string() + "||" + cam_.string() + "||DCM||DRV");
    // The folder's id is its mount point with a "folder:" prefix.
    EXPECT_EQ(Front().ListSourceIds(4).at(0).first, "folder:" + cam_.string());
    // The wizard's set (TWAIN and WIA) leaves camera folders out.
    for (const std::string& s : Front().ListSources(3, false)) EXPECT_EQ(s.find("||DCM||"), std::string::npos) << s;
}

TEST_F(CameraSources, TheWizardPathChoosesTheCameraAndThePicture) {
    const std::string index = CameraIndex();
    std::vector<std::string> offered;
    // Returning -1 when the camera is not offered makes the selection fail rather than pick
    // another source.
    AcquireUi().ChooseSource = [&](const std::vector<std::string>& sources, int) {
        offered = sources;
        const auto it = std::find(sources.begin(), sources.end(), "Directory Browse||" + index + "||WIA||CAM");
        return it == sources.end() ? -1 : static_cast<int>(it - sources.begin());
    };
    // Picks the second picture, 20 pixels wide. With fewer than two pictures it returns none
    // instead of indexing past the end.
    WiaUi().ChooseItems = [](void*, WiaUserInterface::ItemChoice& choice, bool) {
        const WiaFolderContents contents = choice.ListFolder("/DCIM/100TEST");
        EXPECT_EQ(contents.Pictures.size(), 3u);
        return contents.Pictures.size() < 2 ? std::vector<WiaPictureEntry>{}
                                            : std::vector<WiaPictureEntry>{contents.Pictures[1]};
    };
    ASSERT_TRUE(io_.SelectAcquireSource(3)) << Front().LastFailure();
    // A camera chosen in the wizard goes through the WIA path.
    EXPECT_EQ(Front().SelectedApi(), ApiWia);
    ASSERT_TRUE(io_.Acquire(false)) << Front().LastFailure();
    EXPECT_EQ(io_.Bitmap()->Width(), 20);
    EXPECT_EQ(io_.Params().PixelWidth, 20);

    // Cancelling the picture dialog acquires nothing and says nothing.
    std::vector<std::string> errors;
    AcquireUi().ShowError = [&](const std::string& text) { errors.push_back(text); };
    // An empty choice is how a cancelled dialog answers.
    WiaUi().ChooseItems = [](void*, WiaUserInterface::ItemChoice&, bool) { return std::vector<WiaPictureEntry>{}; };
    EXPECT_FALSE(io_.Acquire(false));
    EXPECT_TRUE(errors.empty());

    // Without the picture dialog, the first picture comes.
    Front().AskWiaItem = false;
    // With AskWiaItem off, the dialog is not shown and the first picture, 30 pixels wide, is
    // acquired.
    ASSERT_TRUE(io_.Acquire(false));
    EXPECT_EQ(io_.Bitmap()->Width(), 30);
}

TEST_F(CameraSources, EveryPictureOfACameraOrCameraFolderComesInOrder) {
    // A camera id and a camera-folder id for the same card must give the same pictures in the same
    // order.
    for (const std::string& id : {"camera:Directory Browse@disk:" + cam_.string(), "folder:" + cam_.string()}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(Front().SetSourceFromId(id)) << Front().LastFailure();
        std::vector<int32_t> widths;
        TIEBitmap bitmap;
        TIOParamsVals params;
        // The callback gets each page with its own parameters and returns true to keep going.
        ASSERT_TRUE(Front().AcquirePages(bitmap, params, false, nullptr, [&](TIEBitmap& page, TIOParamsVals& p) {
            widths.push_back(page.Width());
            EXPECT_EQ(p.PixelWidth, page.Width());
            return true;
        })) << Front().LastFailure();
        EXPECT_EQ(widths, (std::vector<int32_t>{30, 20, 10}));
    }
    // An unknown camera and a folder that does not exist are both refused.
    EXPECT_FALSE(Front().SetSourceFromId("camera:Nothing@usb:001,002"));
    EXPECT_FALSE(Front().SetSourceFromId("folder:" + (dir_ / "none").string()));
}

// What a camera folder tells the user reaches the front end's error display whole.
TEST_F(CameraSources, CameraFolderFailuresReachTheUserAsTheirMessages) {
    std::vector<std::string> errors;
    AcquireUi().ShowError = [&](const std::string& text) { errors.push_back(text); };
    ASSERT_TRUE(Front().SetSourceFromId("folder:" + cam_.string())) << Front().LastFailure();
    const fs::path folder = cam_ / "DCIM" / "100TEST", bad = folder / "IMG_0001.JPG";
    // Bytes that cannot be read as a JPEG replace the first picture.
    test::WriteFileBytes(bad, {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F'});
    // Acquire(false) takes the first picture only, so the bad file fails it, and its reason is
    // shown with the user-facing prefix.
    EXPECT_FALSE(io_.Acquire(false));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error encountered retrieving your images: " + bad.string() + ": ", 0), 0u) << errors[0];

    // Every picture: the others arrive, and the one that cannot be read is named at the end.
    std::vector<int32_t> widths;
    TIEBitmap bitmap;
    TIOParamsVals params;
    EXPECT_FALSE(Front().AcquirePages(bitmap, params, false, nullptr, [&](TIEBitmap& page, TIOParamsVals&) {
        widths.push_back(page.Width());
        return true;
    }));
    EXPECT_EQ(widths, (std::vector<int32_t>{20, 10}));
    // The failure left after every picture is the same text the single acquisition showed, since
    // only the one file failed.
    EXPECT_EQ(Front().LastFailure(), errors[0]);

    // With the folder emptied, acquisition fails with the message for no pictures.
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}) fs::remove(folder / name);
    EXPECT_FALSE(io_.Acquire(false));
    EXPECT_EQ(errors.back(), "No images were found on the specified device.");
}

TEST_F(CameraSources, ACameraUnpluggedBetweenPicturesFailsWithTheReason) {
    ASSERT_TRUE(Front().SetSourceFromId("camera:Directory Browse@disk:" + cam_.string()));
    TIEBitmap bitmap;
    TIOParamsVals params;
    int32_t pages = 0;
    EXPECT_FALSE(Front().AcquirePages(bitmap, params, false, nullptr, [&](TIEBitmap&, TIOParamsVals&) {
        // Moving the card away after the first page makes the second picture's fetch fail.
        if (++pages == 1) fs::rename(cam_, dir_ / "gone");
        return true;
    }));
    // Only the first page arrived, and the failure names the second picture along with the reason.
    EXPECT_EQ(pages, 1);
    EXPECT_NE(Front().LastFailure().find("IMG_0002.JPG: the camera was disconnected"), std::string::npos)
        << Front().LastFailure();
}

}  // namespace
}  // namespace quirelle
