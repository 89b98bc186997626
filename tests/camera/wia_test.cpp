// Cameras through the real libgphoto2: each test makes camera folders in its temporary folder
// and names them in QUIRELLE_CAMERA_DIRS, so libgphoto2's "Directory Browse" driver serves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "acquire/iewia.h"
#include "io/ieformats.h"
#include "tests/camera/camerafixtures.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using test::EnvSetting;
using test::ScratchDir;

// A camera folder: DCIM/100TEST with a JPEG, a PNG and a text file, DCIM/101TEST with a JPEG.
void MakeCamera(const fs::path& root) {
    fs::create_directories(root / "DCIM" / "100TEST");
    fs::create_directories(root / "DCIM" / "101TEST");
    test::WriteFileBytes(root / "DCIM" / "100TEST" / "IMG_0001.JPG", test::MakeJpeg(24, 16, 250, 10, 10));
    test::WriteFileBytes(root / "DCIM" / "100TEST" / "IMG_0002.PNG", test::MakePng(5, 3));
    // The text file shows that only pictures are offered: Pictures() leaves it out in the
    // item-tree test.
    test::WriteFileBytes(root / "DCIM" / "100TEST" / "notes.txt", {'h', 'i', '\n'});
    test::WriteFileBytes(root / "DCIM" / "101TEST" / "IMG_0003.JPG", test::MakeJpeg(8, 40, 10, 10, 250));
}

// PNG decoding can be absent from the format registry. The transfer test then expects a failure
// for the PNG instead of a bitmap.
bool PngReadable() {
    TIEFileFormatInfo* png = FormatRegistryFind(iofmtPNG);
    return png && png->ReadProc;
}

// FullName holds the folder path of the item, so joining it with Name gives paths such as
// "/DCIM/100TEST/IMG_0001.JPG", matching the order Pictures() walks the tree.
std::vector<std::string> Names(const std::vector<TIEWiaItem*>& items) {
    std::vector<std::string> names;
    for (TIEWiaItem* item : items) names.push_back(item->FullName + "/" + item->Name);
    return names;
}

class WiaCamera : public ::testing::Test {
protected:
    void SetUp() override {
        MakeCamera(dir_ / "cam");
        // Every test starts with one camera folder "cam" named in the variable. Tests that need
        // more set the variable again themselves.
        env_ = std::make_unique<EnvSetting>("QUIRELLE_CAMERA_DIRS", (dir_ / "cam").string());
    }
    // Tests install dialog hooks through WiaUi(). Clearing them here keeps a ChooseDevice or
    // ChooseItems hook from reaching the next test.
    ~WiaCamera() override { WiaUi() = {}; }
    // The index of the Directory Browse camera on the folder.
    int32_t IndexOf(TIEWia& wia, const fs::path& folder) {
        // Device indices depend on what else libgphoto2 lists, so a test finds its camera by the
        // port, which is "disk:" followed by the folder path. It gets -1 when no device has that
        // port.
        for (int32_t i = 0; i < wia.WiaDeviceCount(); ++i)
            if (wia.WiaDevice(i).PortName == "disk:" + folder.string()) return i;
        return -1;
    }
    ScratchDir dir_;
    std::unique_ptr<EnvSetting> env_;
};

// The device list is read when TIEWia is made, so both cameras are found by their ports before
// anything is selected, and Connected() still reports false at the end.
TEST_F(WiaCamera, ListsEachCameraFolderAsACameraWithoutConnecting) {
    MakeCamera(dir_ / "second");
    // The list holds a folder that does not exist and an empty entry between "::". Neither may
    // stop the later folder from becoming a camera, and the missing folder must not be listed.
    EnvSetting both("QUIRELLE_CAMERA_DIRS",
                    (dir_ / "cam").string() + ":" + (dir_ / "missing").string() + "::" + (dir_ / "second").string());
    TIEWia wia;
    const int32_t first = IndexOf(wia, dir_ / "cam"), second = IndexOf(wia, dir_ / "second");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const TIEWiaDeviceInfo info = wia.WiaDevice(first);
    EXPECT_EQ(info.DeviceType, 1);  // camera
    EXPECT_EQ(info.Id, "Directory Browse@disk:" + (dir_ / "cam").string());
    // Two cameras of one model are told apart by their ports.
    EXPECT_EQ(info.Name, "Directory Browse (disk:" + (dir_ / "cam").string() + ")");
    EXPECT_EQ(info.ServerName, "local");
    EXPECT_FALSE(info.DriverVersion.empty());
    EXPECT_FALSE(wia.Connected());
    EXPECT_EQ(IndexOf(wia, dir_ / "missing"), -1);
}

TEST_F(WiaCamera, ReadsTheItemTreeOfFoldersAndPictures) {
    TIEWia wia;
    // WiaSelectByIndex connects to the camera and builds DeviceRoot, so the tree below can be
    // walked.
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam"))) << wia.LastError();
    EXPECT_FALSE(wia.SynchronizeFirst);  // cameras are not synchronized
    ASSERT_EQ(wia.DeviceRoot->Children.size(), 1u);
    const TIEWiaItem& dcim = *wia.DeviceRoot->Children[0];
    EXPECT_EQ(dcim.Name, "DCIM");
    EXPECT_TRUE(dcim.ItemType & iewiaFolder);
    ASSERT_EQ(dcim.Children.size(), 2u);
    // DCIM's first child is 100TEST, and its first child is IMG_0001.JPG. The test relies on the
    // tree keeping the folders' order.
    const TIEWiaItem& first = *dcim.Children[0]->Children[0];
    EXPECT_EQ(first.Name, "IMG_0001.JPG");
    // The mask keeps only the image, file and folder bits: a picture must be an image and a file
    // but not a folder.
    EXPECT_EQ(first.ItemType & (iewiaImage | iewiaFile | iewiaFolder), iewiaImage | iewiaFile);
    EXPECT_TRUE(first.ItemType & (1u << 20));
    // The text file is not a picture, and the camera driver does not offer it.
    EXPECT_EQ(Names(wia.Pictures()),
              (std::vector<std::string>{"/DCIM/100TEST/IMG_0001.JPG", "/DCIM/100TEST/IMG_0002.PNG",
                                        "/DCIM/101TEST/IMG_0003.JPG"}));
}

TEST_F(WiaCamera, TransfersEachPictureIntoTheBitmapAndTheOwnersParameters) {
    TImageIO owner;
    TIEWia wia(&owner);
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    wia.SaveDataAs = (dir_ / "received.bin").string();
    std::vector<int32_t> percents;
    wia.ProgressCallback = [&](int32_t percent) {
        percents.push_back(percent);
        return true;
    };
    const std::vector<TIEWiaItem*> pictures = wia.Pictures();
    ASSERT_EQ(pictures.size(), 3u);
    struct Expected {
        const char* file;
        int32_t width, height;
        uint8_t b, g, r;
    } expected[] = {{"100TEST/IMG_0001.JPG", 24, 16, 10, 10, 250},
                    {"100TEST/IMG_0002.PNG", 5, 3, 200, 32, 48},
                    {"101TEST/IMG_0003.JPG", 8, 40, 250, 10, 10}};
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(expected[i].file);
        // Cleared for each picture so that the final 100 checked below belongs to this transfer
        // alone.
        percents.clear();
        const bool png = std::string(expected[i].file).find("PNG") != std::string::npos;
        const bool ok = wia.WiaTransfer(pictures[i], false);
        // Whatever happens to the decoding, the file holds exactly the bytes the camera sent.
        EXPECT_EQ(test::ReadFileBytes(dir_ / "received.bin"),
                  test::ReadFileBytes(dir_ / "cam" / "DCIM" / expected[i].file));
        // The saved bytes were compared before this branch, so even an unreadable PNG must arrive
        // in the file intact. Only the decode fails, and LastError names the file.
        if (png && !PngReadable()) {
            EXPECT_FALSE(ok);
            EXPECT_NE(wia.LastError().find("IMG_0002.PNG: unsupported format"), std::string::npos) << wia.LastError();
            continue;
        }
        ASSERT_TRUE(ok) << wia.LastError();
        EXPECT_EQ(wia.LastError(), "");
        ASSERT_EQ(bitmap.Width(), expected[i].width);
        ASSERT_EQ(bitmap.Height(), expected[i].height);
        EXPECT_EQ(owner.Params().PixelWidth, expected[i].width);
        EXPECT_EQ(owner.Params().PixelHeight, expected[i].height);
        const int32_t x = png ? 3 : 0, y = png ? 2 : 0;
        // Rows are laid out three bytes a pixel in blue, green, red order, hence x * 3 and px[0]
        // compared with b. The tolerance of 4 allows for JPEG compression moving a channel
        // slightly.
        const uint8_t* px = bitmap.RowAddress(y) + x * 3;
        EXPECT_NEAR(px[0], expected[i].b, 4);
        EXPECT_NEAR(px[1], expected[i].g, 4);
        EXPECT_NEAR(px[2], expected[i].r, 4);
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100);
    }
}

TEST_F(WiaCamera, WithoutAnItemTheFirstPictureIsTransferredAndEachPageReachesThePageCallback) {
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    int32_t pages = 0;
    // The page handed over is the target bitmap itself, and its parameters already carry the
    // decoded width of the first picture, 24.
    wia.PageCallback = [&](TIEBitmap& page, TIOParamsVals& params, int32_t, int32_t) {
        ++pages;
        EXPECT_EQ(&page, &bitmap);
        EXPECT_EQ(params.PixelWidth, 24);
        return true;
    };
    // With no item, the walk stops at the first picture, IMG_0001.JPG (24 by 16), and delivers
    // exactly one page.
    ASSERT_TRUE(wia.WiaTransfer(nullptr, false)) << wia.LastError();
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(bitmap.Width(), 24);
}

TEST_F(WiaCamera, SynchronizingACameraTransfersItsLastPictureAndMayDeleteIt) {
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    // Set by the application for a camera: take a picture (this one cannot), then transfer the
    // newest picture and delete it from the camera.
    wia.SynchronizeFirst = true;
    wia.DeleteAfterTransfer = true;
    // The newest picture is IMG_0003.JPG in 101TEST, which is 40 high. After the transfer only
    // that file is deleted, and IMG_0001.JPG stays.
    ASSERT_TRUE(wia.WiaTransfer(nullptr, false)) << wia.LastError();
    EXPECT_EQ(bitmap.Height(), 40);
    EXPECT_FALSE(fs::exists(dir_ / "cam" / "DCIM" / "101TEST" / "IMG_0003.JPG"));
    EXPECT_TRUE(fs::exists(dir_ / "cam" / "DCIM" / "100TEST" / "IMG_0001.JPG"));
}

TEST_F(WiaCamera, TheDeviceDialogSelectsTheChosenCamera) {
    TIEWia wia;
    const int32_t index = IndexOf(wia, dir_ / "cam");
    // While answer is negative the hook returns -1 even for the camera it recognises, which the
    // dialog takes as cancel. Once it is 0, the hook returns that camera's position in the offered
    // list.
    int answer = -1;
    std::vector<std::string> names;
    WiaUi().ChooseDevice = [&](void*, const std::vector<std::string>& offered) {
        names = offered;
        for (size_t i = 0; i < offered.size(); ++i)
            if (offered[i] == "Directory Browse (disk:" + (dir_ / "cam").string() + ")")
                return answer < 0 ? -1 : static_cast<int>(i);
        return -1;
    };
    EXPECT_FALSE(wia.WiaSelectDialog());  // cancelled
    EXPECT_FALSE(wia.Connected());
    // Cancelling the device dialog is not an error: nothing connects and LastError stays empty.
    EXPECT_EQ(wia.LastError(), "");
    EXPECT_FALSE(names.empty());
    answer = 0;
    ASSERT_TRUE(wia.WiaSelectDialog()) << wia.LastError();
    // The position chosen in the dialog's list is mapped back to the device index IndexOf found.
    EXPECT_EQ(wia.CurrentIndex, index);
    EXPECT_TRUE(wia.Connected());
}

TEST_F(WiaCamera, AProgressCallbackAnsweringFalseCancelsWithoutAnError) {
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    int32_t calls = 0;
    wia.ProgressCallback = [&](int32_t) { return ++calls < 2; };  // the header passes, the first data stops
    EXPECT_FALSE(wia.WiaTransfer(nullptr, false));
    EXPECT_TRUE(wia.Cancelled());
    EXPECT_EQ(wia.LastError(), "");
    // ++calls gives 1 (true) for the header and 2 (false) for the first data. Exactly two calls
    // prove no callback came after the cancel.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(bitmap.Width(), 0);  // nothing was decoded
}

TEST_F(WiaCamera, ACameraThatVanishesFailsTheTransferWithAReason) {
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    const std::vector<TIEWiaItem*> pictures = wia.Pictures();
    ASSERT_EQ(pictures.size(), 3u);
    // The first picture arrives; while its page is handled the camera is unplugged.
    wia.PageCallback = [&](TIEBitmap&, TIOParamsVals&, int32_t, int32_t) {
        // Moving the folder away takes the camera with it. The transfer in progress has already
        // read its data, so it still succeeds.
        fs::rename(dir_ / "cam", dir_ / "unplugged");
        return true;
    };
    ASSERT_TRUE(wia.WiaTransfer(pictures[0], false)) << wia.LastError();
    wia.PageCallback = nullptr;
    // The next transfer fails with a reason rather than a cancel, and leaves the bitmap from the
    // first picture untouched.
    EXPECT_FALSE(wia.WiaTransfer(pictures[2], false));
    EXPECT_FALSE(wia.Cancelled());
    EXPECT_NE(wia.LastError().find("IMG_0003.JPG: the camera was disconnected"), std::string::npos) << wia.LastError();
    EXPECT_EQ(bitmap.Width(), 24);  // the page before stays as it was
    // Selecting it again finds no device.
    wia.RefreshDevices();
    // After the refresh no device has the old port, so IndexOf returns -1.
    EXPECT_EQ(IndexOf(wia, dir_ / "cam"), -1);
}

TEST_F(WiaCamera, APictureThatCannotBeDecodedFailsWithTheFileAndTheReason) {
    // The file is named as a JPEG, so it is listed as a picture, but the test expects decoding it
    // to fail.
    test::WriteFileBytes(dir_ / "cam" / "DCIM" / "100TEST" / "IMG_0009.JPG", {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F'});
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    std::vector<TIEWiaItem*> pictures = wia.Pictures();
    auto bad = std::find_if(pictures.begin(), pictures.end(), [](TIEWiaItem* i) { return i->Name == "IMG_0009.JPG"; });
    ASSERT_NE(bad, pictures.end());
    EXPECT_FALSE(wia.WiaTransfer(*bad, false));
    EXPECT_FALSE(wia.Cancelled());
    // rfind with position 0 matches only at the start, so the error must begin with the file name.
    EXPECT_EQ(wia.LastError().rfind("IMG_0009.JPG: ", 0), 0u) << wia.LastError();
}

// Every picture below a folder, as a dialog that opened every folder would see them.
std::vector<WiaPictureEntry> AllPictures(WiaUserInterface::ItemChoice& choice, const std::string& folder) {
    // Any folder the dialog cannot list would show up as a non-empty Error, failing the test at
    // that folder.
    const WiaFolderContents contents = choice.ListFolder(folder);
    EXPECT_EQ(contents.Error, "") << folder;
    std::vector<WiaPictureEntry> out;
    for (const std::string& sub : contents.Folders) {
        // The root is "/", so its subfolders become "/DCIM" rather than "//DCIM". Deeper folders
        // get "/" added, as in "/DCIM/100TEST".
        const std::vector<WiaPictureEntry> inner = AllPictures(choice, (folder == "/" ? "/" : folder + "/") + sub);
        out.insert(out.end(), inner.begin(), inner.end());
    }
    // A folder's own pictures come after those of its subfolders. The order of "shown" follows
    // from that.
    out.insert(out.end(), contents.Pictures.begin(), contents.Pictures.end());
    return out;
}

TEST_F(WiaCamera, TheItemDialogChoosesThePictureAndCancellingRebuildsTheTree) {
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    std::vector<std::string> shown;
    bool single = false;
    size_t answer = 2;
    WiaUi().ChooseItems = [&](void*, WiaUserInterface::ItemChoice& choice, bool singleImage) {
        shown.clear();
        const std::vector<WiaPictureEntry> pictures = AllPictures(choice, "/");
        for (const WiaPictureEntry& p : pictures) shown.push_back(p.Folder + "/" + p.Name);
        single = singleImage;
        // The directory camera has no thumbnails: the dialog gets empty data, not a failure.
        if (!pictures.empty()) {
            EXPECT_TRUE(choice.Thumbnail(pictures[0]).empty());
        }
        // An answer of SIZE_MAX, or one past the last picture, returns an empty choice, which
        // WiaChooseItems treats as a cancel. The first run's answer of 2 picks IMG_0003.JPG.
        return answer == SIZE_MAX || answer >= pictures.size() ? std::vector<WiaPictureEntry>{}
                                                               : std::vector<WiaPictureEntry>{pictures[answer]};
    };
    ASSERT_TRUE(wia.WiaChooseItems(true)) << wia.LastError();
    EXPECT_TRUE(single);
    EXPECT_EQ(shown, (std::vector<std::string>{"/DCIM/100TEST/IMG_0001.JPG", "/DCIM/100TEST/IMG_0002.PNG",
                                               "/DCIM/101TEST/IMG_0003.JPG"}));
    // After a choice, the root holds only the chosen picture, so a transfer without an item takes
    // it: height 40.
    ASSERT_EQ(wia.DeviceRoot->Children.size(), 1u);
    EXPECT_EQ(wia.DeviceRoot->Children[0]->Name, "IMG_0003.JPG");
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    ASSERT_TRUE(wia.WiaTransfer(nullptr, false)) << wia.LastError();
    EXPECT_EQ(bitmap.Height(), 40);

    answer = SIZE_MAX;
    EXPECT_FALSE(wia.WiaChooseItems(true));
    EXPECT_TRUE(wia.Cancelled());
    // After a cancel, the tree is rebuilt, and all three pictures are offered again.
    EXPECT_EQ(wia.Pictures().size(), 3u);

    // A camera without pictures: the dialog finds none to offer, and nothing is chosen.
    fs::remove_all(dir_ / "cam" / "DCIM");
    fs::create_directories(dir_ / "cam" / "DCIM");
    // Selecting again reads the now empty DCIM. An answer of 0 is then past the end of an empty
    // list, so nothing is chosen.
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    answer = 0;
    EXPECT_FALSE(wia.WiaChooseItems(true));
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(wia.Cancelled());
    // Transferring without a choice says so.
    EXPECT_FALSE(wia.WiaTransfer(nullptr, false));
    // The error names the camera model.
    EXPECT_EQ(wia.LastError(), "Directory Browse holds no pictures");
}

TEST_F(WiaCamera, SelectingACameraReadsNoFolderAndAWalkReadsOnlyWhatItEnters) {
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    // Selection leaves the root's children unread. They are read on the first walk.
    EXPECT_FALSE(wia.DeviceRoot->Children.Known());
    // The first picture is found in the first folder it lives in; the second folder is not read.
    TIEBitmap bitmap;
    wia.TargetBitmap = &bitmap;
    ASSERT_TRUE(wia.WiaTransfer(nullptr, false)) << wia.LastError();
    EXPECT_EQ(bitmap.Width(), 24);
    TIEWiaItem& dcim = *wia.DeviceRoot->Children[0];
    // The walk entered DCIM and 100TEST, found IMG_0001.JPG there, and stopped before reading
    // 101TEST.
    EXPECT_TRUE(dcim.Children[0]->Children.Known());
    EXPECT_FALSE(dcim.Children[1]->Children.Known());
    // Pictures are not folders: nothing is read below them.
    EXPECT_TRUE(dcim.Children[0]->Children[0]->Children.Known());
    EXPECT_TRUE(dcim.Children[0]->Children[0]->Children.empty());
}

TEST_F(WiaCamera, EventsReportPicturesAndDevicesThatComeAndGo) {
    TIEWia wia;
    ASSERT_TRUE(wia.WiaSelectByIndex(IndexOf(wia, dir_ / "cam")));
    int32_t treeUpdates = 0, deviceChanges = 0;
    wia.TreeUpdated = [&] { ++treeUpdates; };
    wia.DevicesChanged = [&] { ++deviceChanges; };
    // The first poll only records what the camera holds, so nothing counts as a change yet.
    wia.PollEvents();  // the first look
    EXPECT_EQ(treeUpdates, 0);

    test::WriteFileBytes(dir_ / "cam" / "DCIM" / "101TEST" / "IMG_0004.JPG", test::MakeJpeg(4, 4, 0, 0, 0));
    wia.PollEvents();
    EXPECT_EQ(treeUpdates, 1);
    EXPECT_EQ(wia.LastEvent, 2);  // item created
    fs::remove(dir_ / "cam" / "DCIM" / "100TEST" / "IMG_0001.JPG");
    wia.PollEvents();
    EXPECT_EQ(wia.LastEvent, 3);  // item deleted

    const int32_t before = wia.WiaDeviceCount();
    MakeCamera(dir_ / "other");
    // Naming a second folder is seen by the next poll as a device change.
    EnvSetting more("QUIRELLE_CAMERA_DIRS", (dir_ / "cam").string() + ":" + (dir_ / "other").string());
    wia.PollEvents();
    EXPECT_EQ(deviceChanges, 1);
    EXPECT_EQ(wia.WiaDeviceCount(), before + 1);
    // CurrentIndex keeps pointing at the selected camera after the device list grows.
    EXPECT_EQ(wia.WiaDevice(wia.CurrentIndex).PortName, "disk:" + (dir_ / "cam").string());
    fs::remove_all(dir_ / "other");
    // Removing the folder takes its camera away, and the count returns to where it was.
    wia.PollEvents();
    EXPECT_EQ(deviceChanges, 2);
    EXPECT_EQ(wia.WiaDeviceCount(), before);
}

TEST(WiaVocabulary, GuidsPropertiesAndItemTypes) {
    GUID g;
    ASSERT_TRUE(StringToGuid("{B96B3CAE-0728-11D3-9D7B-0000F81EF32E}", g));
    EXPECT_EQ(g, WiaImgFmt_JPEG);
    // GuidToString writes the hex digits in lower case, whatever case was parsed.
    EXPECT_EQ(GuidToString(g), "{b96b3cae-0728-11d3-9d7b-0000f81ef32e}");
    // Only a text shaped like a GUID in braces becomes a class id.
    struct Case {
        const char* text;
        bool classId;
    } cases[] = {
        {"{b96b3cae-0728-11d3-9d7b-0000f81ef32e}", true},  {"{b96b3cae-0728-11d3-9d7b-0000f81ef32e} and more", true},
        {"{b96b3cae-0728-11d3-9d7b-0000f81ef32", false},   {"{b96b3cae+0728-11d3-9d7b-0000f81ef32e}", false},
        {"{b96b3cae-0728-11d3-9d7b-0000f81ef32x}", false}, {"IMG_0001.JPG", false}};
    // PropText yields a class id only when the text starts with a complete braced GUID. Trailing
    // text is allowed, but a wrong separator, a non-hex digit or a missing digit leaves it as
    // plain text in bstrVal.
    for (const Case& c : cases) EXPECT_EQ(PropText(c.text).vt == PROPVARIANT::VT_CLSID, c.classId) << c.text;
    EXPECT_EQ(PropText("IMG_0001.JPG").bstrVal, "IMG_0001.JPG");
    EXPECT_EQ(EncodeWiaItemType(0), 0u);
    // Each encoded non-zero type gains bit 20, as the picture check in the item-tree test also
    // expects.
    EXPECT_EQ(EncodeWiaItemType(WiaItemTypeImage | WiaItemTypeFile), iewiaImage | iewiaFile | (1u << 20));
    EXPECT_EQ(EncodeWiaItemType(WiaItemTypeFolder), iewiaFolder | (1u << 20));
    // The top bit of the item type is kept as bit 19, alongside bit 20.
    EXPECT_EQ(EncodeWiaItemType(static_cast<int32_t>(0x80000000u)), (1u << 19) | (1u << 20));
    EXPECT_EQ(EncodeWiaItemType(0x40000), 0u);  // bits 18 to 30 are not kept
}

}  // namespace
}  // namespace quirelle
