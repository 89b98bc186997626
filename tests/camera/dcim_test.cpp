// Camera folders on removable volumes, through a mount table and a /sys tree made in the test's
// temporary folder (QUIRELLE_MOUNTINFO, QUIRELLE_SYSFS).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acquire/iexAcquire.h"
#include "acquire/iexDCIM.h"
#include "tests/camera/camerafixtures.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using test::EnvSetting;
using test::ScratchDir;

// Creates the parent folders first, because the /sys and mount-table files live in folders that
// nothing else makes. The temporary stream closes at the end of the statement, so the text is on
// disk before the next line runs.
void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Every test starts from the same card, mount table and /sys tree under a fresh scratch folder.
// The environment settings point the camera-folder code at these files instead of the machine's
// own, and any message shown to the user is collected in messages_.
class CameraFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // The mount table spells the blank as \040, so the card is found only if mount points are
        // unescaped before they are compared with this path.
        card_ = dir_ / "media" / "EOS DIGITAL";  // a blank in the name, escaped in the table
        const fs::path a = card_ / "DCIM" / "100CANON", b = card_ / "DCIM" / "101CANON";
        fs::create_directories(a);
        fs::create_directories(b);
        // The three readable pictures are 16, 3 and 6 pixels wide, which is how the import tests
        // tell them apart. The text file and the dot-named picture are what the default mask must
        // leave out.
        test::WriteFileBytes(a / "IMG_0001.JPG", test::MakeJpeg(16, 8, 200, 0, 0));
        test::WriteFileBytes(a / "IMG_0002.PPM", test::MakePpm(3, 5, 0, 200, 0));
        test::WriteFileBytes(a / "notes.txt", {'x'});
        test::WriteFileBytes(a / ".hidden.jpg", test::MakeJpeg(4, 4, 0, 0, 0));
        test::WriteFileBytes(b / "IMG_0003.jpg", test::MakeJpeg(6, 6, 0, 0, 200));
        // A fixed disk with a DCIM folder, a removable one without, and a bind mount of a folder
        // of the card: none of them is a camera folder.
        fs::create_directories(dir_ / "data" / "DCIM");
        // Mounted from the removable sdc1, but it has no DCIM folder until the first test makes
        // one.
        fs::create_directories(dir_ / "stick");
        // Mount 43 has root /DCIM of sdb1, so this folder is a bind of a folder inside the card
        // rather than a volume's root, and it is not listed.
        fs::create_directories(dir_ / "bound" / "DCIM");
        // A card read through a file system in user space.
        fs::create_directories(dir_ / "ntfs" / "DCIM");

        const fs::path sys = dir_ / "sys";
        // sda is marked not removable, so the ext4 volume mounted at data is left out despite its
        // DCIM folder.
        WriteText(sys / "block" / "sda" / "removable", "0\n");
        WriteText(sys / "block" / "sda" / "sda2" / "partition", "2\n");
        WriteText(sys / "block" / "sdb" / "removable", "1\n");
        WriteText(sys / "block" / "sdb" / "sdb1" / "partition", "1\n");
        WriteText(sys / "block" / "sdc" / "removable", "1\n");
        WriteText(sys / "block" / "sdc" / "sdc1" / "partition", "1\n");
        WriteText(sys / "block" / "sdd" / "removable", "1\n");
        WriteText(sys / "block" / "sdd" / "sdd1" / "partition", "1\n");
        fs::create_directories(sys / "dev" / "block");
        // The stick's line in the table names device 8:33, and this link is how that number leads
        // to block/sdc, whose removable flag is 1.
        fs::create_directory_symlink("../../block/sdc/sdc1", sys / "dev" / "block" / "8:33");

        // Mount points in the table are absolute paths under the scratch folder. Besides the card
        // and the volumes above, the table holds a tmpfs with no block device and a line that does
        // not parse, and neither may stop the listing from finding the two real camera volumes.
        const std::string d = dir_.Path().string();
        // clang-format off
        WriteText(dir_ / "mountinfo",
                  "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                  "40 22 8:2 / " + d + "/data rw shared:2 - ext4 /dev/sda2 rw\n"
                  "41 22 8:17 / " + d + "/media/EOS\\040DIGITAL rw,nosuid shared:3 - vfat /dev/sdb1 rw\n"
                  "42 22 8:33 / " + d + "/stick rw - vfat /dev/sdc1 rw\n"
                  "43 22 8:17 /DCIM " + d + "/bound rw - vfat /dev/sdb1 rw\n"
                  "44 22 0:50 / " + d + "/tmp rw - tmpfs tmpfs rw\n"
                  "45 22 0:60 / " + d + "/ntfs rw - fuseblk /dev/sdd1 rw\n"
                  "garbage line\n");
        // clang-format on
        mountinfo_ = std::make_unique<EnvSetting>("QUIRELLE_MOUNTINFO", (dir_ / "mountinfo").string());
        // The settings are held for the fixture's whole life, so every call in a test reads the
        // files made here.
        sysfs_ = std::make_unique<EnvSetting>("QUIRELLE_SYSFS", sys.string());
        AcquireUi().ShowError = [this](const std::string& text) { messages_.push_back(text); };
    }
    // ShowError's lambda captures this fixture, so it is cleared before the fixture goes; a later
    // message would otherwise reach a destroyed object.
    ~CameraFolders() override { AcquireUi().ShowError = nullptr; }

    // Paths are made relative to the card's DCIM folder, so the expected names do not depend on
    // where the scratch folder is. Their order is the order CollectFiles returns.
    std::vector<std::string> FileNames(const TIEDcimAcquire& dcim) {
        std::vector<std::string> names;
        for (const fs::path& p : dcim.CollectFiles()) names.push_back(p.lexically_relative(card_ / "DCIM").string());
        return names;
    }

    ScratchDir dir_;
    fs::path card_;
    std::unique_ptr<EnvSetting> mountinfo_, sysfs_;
    std::vector<std::string> messages_;
};

TEST_F(CameraFolders, ListsRemovableVolumesWithADcimFolder) {
    TIEDcimAcquire dcim;
    std::vector<std::string> raw;
    // Two volumes qualify: the card (sdb1, removable, DCIM at its root) and ntfs (sdd1 under
    // fuseblk). data is on a fixed disk, stick has no DCIM yet, bound is not a volume root and tmp
    // has no device.
    EXPECT_EQ(dcim.ListDrives(raw, false), 2);
    const std::string mount = card_.string(), ntfs = (dir_ / "ntfs").string();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], "Device on " + mount + "||" + mount + "||DCM||DRV");
    EXPECT_EQ(raw[1], "Device on " + ntfs + "||" + ntfs + "||DCM||DRV");
    // The first camera folder found becomes the selected one.
    EXPECT_EQ(dcim.SelectedFolder, (card_ / "DCIM").string());
    std::vector<std::string> names = {"kept"};
    // With true, the DCIM folders are appended after the existing "kept" entry. The count 3 is the
    // size of the whole list, not just the two entries added.
    EXPECT_EQ(dcim.ListDrives(names, true), 3);
    EXPECT_EQ(names[1], (card_ / "DCIM").string());

    // The removable volume found through /sys/dev/block counts once it has a DCIM folder.
    fs::create_directories(dir_ / "stick" / "DCIM");
    // Found volumes come in the mount table's order, mounts 41, 42 and 45, so the stick lands
    // between the card and ntfs.
    const std::vector<CameraVolume> volumes = FindCameraVolumes();
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[1].MountPoint, (dir_ / "stick").string());
    EXPECT_EQ(volumes[1].Device, "/dev/sdc1");
}

// An empty string and a mount point both resolve to the first camera volume's DCIM folder, and a
// raw listing string resolves through its mount point. A folder below DCIM is kept as given, and a
// missing path fails with nothing selected.
TEST_F(CameraFolders, SelectFolderTakesVolumesFoldersAndRawStrings) {
    const std::string dcimFolder = (card_ / "DCIM").string();
    struct Case {
        std::string text;
        bool ok;
        std::string folder;
    } cases[] = {
        {"", true, dcimFolder},
        {card_.string(), true, dcimFolder},
        {"Device on " + card_.string() + "||" + card_.string() + "||DCM||DRV", true, dcimFolder},
        {(card_ / "DCIM" / "101CANON").string(), true, (card_ / "DCIM" / "101CANON").string()},
        {(dir_ / "nowhere").string(), false, ""},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so one case's selection cannot carry into the next.
        TIEDcimAcquire dcim;
        EXPECT_EQ(dcim.SelectFolder(c.text), c.ok) << c.text;
        EXPECT_EQ(dcim.SelectedFolder, c.folder) << c.text;
    }
}

// Masks match without regard to case and take several patterns split by ";". Files come folder by
// folder in name order, so 100CANON's files precede 101CANON's. .hidden.jpg stays out even under
// "*.jpg".
TEST_F(CameraFolders, TheMaskChoosesTheFilesInNameOrder) {
    struct Case {
        const char* mask;
        std::vector<std::string> files;
    } cases[] = {
        // The default: every readable format; text and hidden files are left out.
        {"", {"100CANON/IMG_0001.JPG", "100CANON/IMG_0002.PPM", "101CANON/IMG_0003.jpg"}},
        {"*.ppm", {"100CANON/IMG_0002.PPM"}},
        {"*.TXT;*.jpg", {"100CANON/IMG_0001.JPG", "100CANON/notes.txt", "101CANON/IMG_0003.jpg"}},
        {"*.gif", {}},
    };
    for (const Case& c : cases) {
        TIEDcimAcquire dcim;
        dcim.FileMask = c.mask;
        ASSERT_TRUE(dcim.SelectFolder(""));
        EXPECT_EQ(FileNames(dcim), c.files) << c.mask;
    }
}

TEST_F(CameraFolders, ImportsTheFirstPictureOrEveryPictureWithProgress) {
    TIEDcimAcquire dcim;
    ASSERT_TRUE(dcim.SelectFolder(""));
    TIEBitmap bitmap;
    TIOParamsVals params;
    // Fields a picture import has no reason to touch are given values other than their defaults,
    // so the checks at the end show they were left alone.
    params.PdfMediaWidth = 612;  // the document's paper stays as it is
    params.PsImageCoding = 3;
    std::vector<int32_t> widths, percents;
    DcimImportOptions options;
    // Called once per imported picture, with that picture's parameters; returning true lets the
    // import go on.
    options.PageCallback = [&](TIEBitmap& page, TIOParamsVals& p, int32_t, int32_t) {
        widths.push_back(page.Width());
        EXPECT_EQ(p.PixelWidth, page.Width());
        return true;
    };
    const ProgressEvent progress = [&](TImageIO*, int32_t percent) { percents.push_back(percent); };
    // With false, only the first picture in name order, IMG_0001.JPG at 16 wide, is imported.
    ASSERT_TRUE(dcim.ImportImages(false, bitmap, progress, options, params)) << dcim.LastError();
    EXPECT_EQ(widths, (std::vector<int32_t>{16}));

    widths.clear();
    percents.clear();
    ASSERT_TRUE(dcim.ImportImages(true, bitmap, progress, options, params)) << dcim.LastError();
    EXPECT_EQ(widths, (std::vector<int32_t>{16, 3, 6}));
    // Three pictures are 1/3, 2/3 and 3/3 of the way. 2/3 is 66.67 and is reported as 67, so the
    // percentages are rounded, not cut off. The run reports 0 twice before 33.
    EXPECT_EQ(percents, (std::vector<int32_t>{0, 0, 33, 67, 100}));
    // The parameters are left as the last picture, the 6 by 6 one, set them.
    EXPECT_EQ(params.PixelHeight, 6);
    EXPECT_EQ(params.PdfMediaWidth, 612);
    EXPECT_EQ(params.PsImageCoding, 3);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(CameraFolders, NoMatchingFileSaysSo) {
    TIEDcimAcquire dcim;
    dcim.FileMask = "*.gif";
    ASSERT_TRUE(dcim.SelectFolder(""));
    TIEBitmap bitmap;
    TIOParamsVals params;
    EXPECT_FALSE(dcim.ImportImages(true, bitmap, nullptr, {}, params));
    // The user gets one general message, while LastError keeps the more precise reason and names
    // the folder that was searched.
    EXPECT_EQ(messages_, (std::vector<std::string>{"No images were found on the specified device."}));
    EXPECT_EQ(dcim.LastError(), "no pictures in " + (card_ / "DCIM").string());
    // Quiet, for a front end that reports by itself.
    dcim.ShowMessages = false;
    // With ShowMessages off the import still fails, but nothing is shown, so the count stays at
    // the one message from before.
    EXPECT_FALSE(dcim.ImportImages(true, bitmap, nullptr, {}, params));
    EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(CameraFolders, CopiesAndDeletesOnlyWhatWasCopied) {
    const fs::path target = dir_ / "copies";
    fs::create_directories(target);
    test::WriteFileBytes(target / "IMG_0001.JPG", {'o', 'l', 'd'});  // replaced
    // Read before the import, since DeleteAfterCopy removes the card's copy.
    const std::vector<uint8_t> first = test::ReadFileBytes(card_ / "DCIM" / "100CANON" / "IMG_0001.JPG");
    TIEDcimAcquire dcim;
    ASSERT_TRUE(dcim.SelectFolder(""));
    TIEBitmap bitmap;
    TIOParamsVals params;
    DcimImportOptions options;
    options.CopyTo = target;
    options.DeleteAfterCopy = true;
    ASSERT_TRUE(dcim.ImportImages(true, bitmap, nullptr, options, params)) << dcim.LastError();
    // The stale "old" file was overwritten with the card's bytes.
    EXPECT_EQ(test::ReadFileBytes(target / "IMG_0001.JPG"), first);
    EXPECT_TRUE(fs::exists(target / "IMG_0002.PPM"));
    EXPECT_TRUE(fs::exists(target / "IMG_0003.jpg"));
    EXPECT_FALSE(fs::exists(card_ / "DCIM" / "100CANON" / "IMG_0001.JPG"));
    EXPECT_FALSE(fs::exists(card_ / "DCIM" / "101CANON" / "IMG_0003.jpg"));
    // What was not imported stays.
    EXPECT_TRUE(fs::exists(card_ / "DCIM" / "100CANON" / "notes.txt"));
    // No temporary file is left beside the copies.
    size_t count = 0;
    // Counts names that start with a dot, so a temporary copy left under such a name would show up
    // here.
    for (const auto& e : fs::directory_iterator(target)) count += e.path().filename().string()[0] == '.';
    EXPECT_EQ(count, 0u);
}

TEST_F(CameraFolders, AFailedCopyEndsTheImportAndDeletesNothing) {
    TIEDcimAcquire dcim;
    ASSERT_TRUE(dcim.SelectFolder(""));
    TIEBitmap bitmap;
    TIOParamsVals params;
    DcimImportOptions options;
    options.CopyTo = dir_ / "no such folder";
    options.DeleteAfterCopy = true;
    // The target folder does not exist, so the very first copy fails. The import ends there with
    // one message that gives the source file and the system's reason.
    EXPECT_FALSE(dcim.ImportImages(true, bitmap, nullptr, options, params));
    const std::string file = (card_ / "DCIM" / "100CANON" / "IMG_0001.JPG").string();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0],
              "Error encountered retrieving your images: Unable to copy: " + file + " (No such file or directory)");
    // Nothing was copied, so nothing was deleted.
    EXPECT_TRUE(fs::exists(file));

    // Copying a folder's files onto themselves deletes nothing either.
    options.CopyTo = card_ / "DCIM" / "100CANON";
    // Source and target are the same file here. The import succeeds and the picture is still on
    // the card afterwards, so the only copy is never removed.
    ASSERT_TRUE(dcim.ImportImages(false, bitmap, nullptr, options, params)) << dcim.LastError();
    EXPECT_TRUE(fs::exists(file));
}

// Importing every picture goes on past pictures that cannot be read; they are named at the end.
TEST_F(CameraFolders, AnUnreadablePictureIsSkippedAndNamedAtTheEnd) {
    const fs::path bad = card_ / "DCIM" / "100CANON" / "IMG_0002.PPM";
    // Bytes that cannot be read as a picture replace the PPM, the second file in name order.
    test::WriteFileBytes(bad, {'P', '6', '\n', '9', '0', '0', '0', '0'});
    TIEDcimAcquire dcim;
    ASSERT_TRUE(dcim.SelectFolder(""));
    TIEBitmap bitmap;
    TIOParamsVals params;
    std::vector<int32_t> widths;
    DcimImportOptions options;
    // Copies go to the scratch folder's root, where the checks below look for them.
    options.CopyTo = dir_.Path();
    options.DeleteAfterCopy = true;
    options.PageCallback = [&](TIEBitmap& page, TIOParamsVals&, int32_t, int32_t) {
        widths.push_back(page.Width());
        return true;
    };
    EXPECT_FALSE(dcim.ImportImages(true, bitmap, nullptr, options, params));
    EXPECT_EQ(widths, (std::vector<int32_t>{16, 6}));  // the pictures before and after it
    // LastError starts with the unreadable file's path and a colon.
    EXPECT_EQ(dcim.LastError().rfind(bad.string() + ": ", 0), 0u) << dcim.LastError();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Error encountered retrieving your images: " + dcim.LastError());
    // LastMessage keeps the text exactly as it was shown to the user.
    EXPECT_EQ(dcim.LastMessage(), messages_[0]);
    EXPECT_TRUE(fs::exists(bad));  // not copied, so not deleted
    EXPECT_FALSE(fs::exists(dir_ / "IMG_0002.PPM"));
    // The others were copied (and so deleted from the card).
    EXPECT_TRUE(fs::exists(dir_ / "IMG_0001.JPG"));
    EXPECT_TRUE(fs::exists(dir_ / "IMG_0003.jpg"));
    EXPECT_FALSE(fs::exists(card_ / "DCIM" / "101CANON" / "IMG_0003.jpg"));

    // Two that cannot be read are both named, in the import's order; the first picture alone
    // fails with it.
    const fs::path worse = card_ / "DCIM" / "100CANON" / "IMG_0001.JPG";
    // The first picture becomes unreadable too, and a new picture 5 pixels wide is added.
    // IMG_0003.jpg was deleted by the previous import, so 5 is the only width expected.
    test::WriteFileBytes(worse, {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F'});
    test::WriteFileBytes(card_ / "DCIM" / "101CANON" / "IMG_0004.JPG", test::MakeJpeg(5, 5, 0, 0, 0));
    widths.clear();
    // No copying this time, so nothing more is deleted from the card.
    options.CopyTo.clear();
    EXPECT_FALSE(dcim.ImportImages(true, bitmap, nullptr, options, params));
    EXPECT_EQ(widths, (std::vector<int32_t>{5}));
    const std::string both = dcim.LastError();
    EXPECT_EQ(both.rfind(worse.string() + ": ", 0), 0u) << both;
    // Later failures follow the first, each joined by "; ".
    EXPECT_NE(both.find("; " + bad.string() + ": "), std::string::npos) << both;
    // Importing the first picture alone fails on it. LastError no longer names the earlier run's
    // second failure, so each import starts with no errors from before.
    EXPECT_FALSE(dcim.ImportImages(false, bitmap, nullptr, options, params));
    EXPECT_EQ(dcim.LastError().rfind(worse.string() + ": ", 0), 0u) << dcim.LastError();
    EXPECT_EQ(dcim.LastError().find(bad.string()), std::string::npos) << dcim.LastError();
}

}  // namespace
}  // namespace quirelle
