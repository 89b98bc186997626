// quirelle-convert with cameras and camera folders: --list-sources and --scan ID, run as a user
// runs it, over Directory Browse cameras and a fake mount table made in the test's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/camera/camerafixtures.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::ShellQuote;

// Builds a card folder under DCIM/100TEST with three pictures, plus a 7x9 cover picture, a fake
// sysfs tree and a fake mount table that puts /dev/sdb1 at cam_.
class ScanCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped before anything is written when pdfimages cannot be found.
        if (!test::HaveProgram("pdfimages")) GTEST_SKIP() << "poppler-utils is missing";
        cam_ = dir_ / "cam";
        fs::create_directories(cam_ / "DCIM" / "100TEST");
        // Each picture has a different width, so a page's size shows which file it came from and
        // in what order it came.
        const int widths[] = {30, 20, 10};
        for (int i = 0; i < 3; ++i)
            test::WriteFileBytes(cam_ / "DCIM" / "100TEST" / ("IMG_000" + std::to_string(i + 1) + ".JPG"),
                                 test::MakeJpeg(widths[i], 10, 90, 90, 90));
        test::WriteFileBytes(dir_ / "cover.ppm", test::MakePpm(7, 9, 1, 2, 3));
        fs::create_directories(dir_ / "sys" / "block" / "sdb" / "sdb1");
        // sdb is marked removable, and its sdb1 directory names the partition that the mount table
        // mounts.
        std::ofstream(dir_ / "sys" / "block" / "sdb" / "removable") << "1\n";
        // Mountinfo fields: mount id, parent id, major:minor, root, mount point, options, the "-"
        // separator, file system type, then the source device.
        std::ofstream(dir_ / "mountinfo") << "41 22 8:17 / " << cam_.string() << " rw - vfat /dev/sdb1 rw\n";
    }
    // extraEnvironment: more NAME=value words for the program's environment.
    RunResult Run(const std::string& arguments, const std::string& extraEnvironment = "") {
        // The caller's words come first. The three variables point the program at this fixture's
        // camera folder, mount table and sysfs, and the paths are shell-quoted.
        const std::string env = extraEnvironment + " QUIRELLE_CAMERA_DIRS=" + ShellQuote(cam_.string()) +
                                " QUIRELLE_MOUNTINFO=" + ShellQuote((dir_ / "mountinfo").string()) +
                                " QUIRELLE_SYSFS=" + ShellQuote((dir_ / "sys").string());
        // Running inside dir_ makes relative names such as cover.ppm and out.pdf resolve to the
        // scratch folder.
        return test::RunIn(dir_.Path(), env + " " + QUIRELLE_CONVERT_PATH, arguments);
    }
    // The id is the driver name, "@", and a "disk:" port carrying the card folder's path.
    std::string CameraId() const { return "camera:Directory Browse@disk:" + cam_.string(); }

    test::ScratchDir dir_;
    fs::path cam_;
};

TEST_F(ScanCommand, ListSourcesNamesCamerasAndCameraFolders) {
    const RunResult r = Run("--list-sources");
    EXPECT_EQ(r.status, 0) << r.output;
    // The camera line is expected to give the id, then WIA, CAM and the driver name, separated by
    // tabs.
    EXPECT_NE(r.output.find(CameraId() + "\tWIA\tCAM\tDirectory Browse\n"), std::string::npos) << r.output;
    const std::string folderLine = "folder:" + cam_.string() + "\tDCM\tDRV\tDevice on " + cam_.string() + "\n";
    EXPECT_NE(r.output.find(folderLine), std::string::npos) << r.output;
}

TEST_F(ScanCommand, EveryPictureOfTheSourceBecomesAPageAtItsPlace) {
    // The two sources name the same three pictures through the camera and through the folder. Each
    // --scan becomes its pages in place, between the two covers.
    const RunResult r = Run("cover.ppm --scan " + ShellQuote(CameraId()) + " --scan " +
                            ShellQuote("folder:" + cam_.string()) + " cover.ppm -o out.pdf");
    ASSERT_EQ(r.status, 0) << r.output;
    // Eight pages in total: cover, three pictures, the same three pictures again, then the cover.
    EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf"),
              (std::vector<std::string>{"7x9", "30x10", "20x10", "10x10", "30x10", "20x10", "10x10", "7x9"}));
}

TEST_F(ScanCommand, ASourceThatIsNotThereFailsOrIsSkipped) {
    // status is the exit code expected; written says whether out.pdf must exist afterwards.
    struct Case {
        std::string arguments;
        int status;
        std::string message;
        bool written;
    } cases[] = {
        {"cover.ppm --scan camera:Nothing@usb:001,009 -o out.pdf", 1,
         "camera:Nothing@usb:001,009: no such acquisition source", false},
        {"cover.ppm --scan folder:/nowhere -o out.pdf", 1, "folder:/nowhere: no such acquisition source", false},
        {"cover.ppm --scan folder:/nowhere --keep-going -o out.pdf", 3, "(skipped)", true},
        {"--scan", 2, "needs a source id", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Removing out.pdf first makes the written check depend only on the current case.
        fs::remove(dir_ / "out.pdf");
        const RunResult r = Run(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(fs::exists(dir_ / "out.pdf"), c.written);
    }
}

// libgphoto2 (with its port and camera drivers) is loaded only by a run that asks for cameras.
TEST_F(ScanCommand, LibgphotoIsLoadedOnlyWhenCamerasAreAskedFor) {
    struct Case {
        std::string arguments;
        bool loaded;
    } cases[] = {
        {"--version", false},
        {"cover.ppm -o out.pdf", false},
        {"--scan " + ShellQuote("folder:" + cam_.string()) + " -o out.pdf", false},
        {"--list-sources", true},
        {"--scan " + ShellQuote(CameraId()) + " -o out.pdf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // LD_DEBUG=libs makes the dynamic loader trace each library it loads, and that trace is
        // expected in the output.
        const RunResult r = Run(c.arguments, "LD_DEBUG=libs");
        EXPECT_EQ(r.status, 0) << r.output;
        // Checking that the trace is present shows that LD_DEBUG took effect, so a missing
        // libgphoto2 line means the library was not loaded.
        EXPECT_EQ(r.output.find("calling init: ") != std::string::npos, true);
        EXPECT_EQ(r.output.find("libgphoto2.so.6") != std::string::npos, c.loaded);
    }
}

// Without libgphoto2 the program runs, cameras are left out, and the reason is given.
TEST_F(ScanCommand, WithoutLibgphotoCamerasAreLeftOutWithTheReason) {
    // The variable points the program at a library path that does not exist.
    const std::string missing = "QUIRELLE_LIBGPHOTO2=/nowhere/libgphoto2.so.6";
    const std::string reason = "cameras and phones cannot be used here: libgphoto2.so.6 cannot be loaded (";
    RunResult r = Run("--list-sources", missing);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("quirelle-convert: " + reason), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("folder:" + cam_.string() + "\tDCM"), std::string::npos) << r.output;
    // No camera line may appear: "\tWIA\t" marks camera lines in --list-sources.
    EXPECT_EQ(r.output.find("\tWIA\t"), std::string::npos) << r.output;

    // Asking for a camera by id fails with status 1, gives the reason and writes no document.
    r = Run("cover.ppm --scan " + ShellQuote(CameraId()) + " -o out.pdf", missing);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(CameraId() + ": " + reason), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));

    // A folder source still works without the library: the cover, then the three pictures.
    r = Run("cover.ppm --scan " + ShellQuote("folder:" + cam_.string()) + " -o out.pdf", missing);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf"), (std::vector<std::string>{"7x9", "30x10", "20x10", "10x10"}));
}

// A card with a picture that cannot be read: the command line fails naming it, or with
// --keep-going makes the document from the others and says what was left out.
TEST_F(ScanCommand, AnUnreadablePictureOfACardIsNamed) {
    const fs::path bad = cam_ / "DCIM" / "100TEST" / "IMG_0002.JPG";
    // Only the start marker and the beginning of an APP0 segment that claims 16 bytes, so the
    // second picture cannot be decoded.
    test::WriteFileBytes(bad, {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F'});
    const std::string scan = "--scan " + ShellQuote("folder:" + cam_.string());
    RunResult r = Run(scan + " -o out.pdf");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Error encountered retrieving your images: " + bad.string() + ": "), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
    r = Run(scan + " --keep-going -o out.pdf");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find(bad.string()), std::string::npos) << r.output;
    // The 20-wide picture is the one left out, which leaves only the first and third, and status 3
    // marks the skip.
    EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf"), (std::vector<std::string>{"30x10", "10x10"}));
}

}  // namespace
}  // namespace quirelle
