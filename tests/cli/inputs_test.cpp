// End-to-end tests of what quirelle-convert takes as input: addresses, standard input, photos
// taken turned, and inputs that cannot be read with and without --keep-going.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/render.h"
#include "tests/support/testsupport.h"
#include "tests/support/tinyhttpserver.h"

namespace quirelle {
namespace {

using test::ScratchDir;
using test::ShellQuote;

const std::string kProgram = QUIRELLE_CONVERT_PATH;

using test::RunResult;

RunResult Convert(const std::string& arguments, const std::filesystem::path& dir) {
    return test::RunIn(dir, kProgram, arguments);
}

// A 6 x 4 gray PGM whose pixels are all different.
std::string SmallPgm(int w = 6, int h = 4) {
    std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int i = 0; i < w * h; ++i) s.push_back(static_cast<char>(i * 9));
    return s;
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
    test::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

class ConvertInputs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveProgram("pdfimages") || !test::HaveProgram("qpdf")) GTEST_SKIP() << "poppler-utils or qpdf is missing";
        setenv("TMPDIR", dir_.Path().c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }
    bool QpdfClean(const std::string& name) {
        return test::RunCommand("qpdf --check " + ShellQuote((dir_ / name).string()) + " >/dev/null 2>&1") == 0;
    }
    ScratchDir dir_;
};

TEST_F(ConvertInputs, StandardInputIsAnInput) {
    WriteText(dir_ / "a.pgm", SmallPgm());
    WriteText(dir_ / "b.pgm", SmallPgm(3, 5));
    // "-" sits among files at its place; the data's content decides its format.
    RunResult r = Convert("a.pgm - a.pgm -o out.pdf < b.pgm", dir_.Path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf"), (std::vector<std::string>{"6x4", "3x5", "6x4"}));
    EXPECT_TRUE(QpdfClean("out.pdf"));

    // And the document to standard output at the same time.
    r = Convert("- -o - --kind pdf < b.pgm > piped.pdf", dir_.Path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::PdfImageSizes(dir_ / "piped.pdf"), (std::vector<std::string>{"3x5"}));

    struct Bad {
        std::string arguments, message;
        int status;
    };
    const Bad bad[] = {
        {"- -o e.pdf < /dev/null", "standard input: no data", 1},
        {"- - -o e.pdf < b.pgm", "standard input ('-') can be read only once", 2},
    };
    for (const Bad& b : bad) {
        r = Convert(b.arguments + " 2>&1", dir_.Path());
        EXPECT_EQ(r.status, b.status) << b.arguments << ": " << r.output;
        EXPECT_NE(r.output.find(b.message), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "e.pdf"));
    }
}

TEST_F(ConvertInputs, AddressesAreLoadedWithTheirReasonsOnFailure) {
    test::TinyHttpServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    server.Set("/scan.pgm", {200, "image/x-portable-graymap", SmallPgm(), true});
    // No extension in the address: the content decides.
    server.Set("/download?id=7", {200, "application/octet-stream", SmallPgm(2, 9), true});
    server.Set("/page.html", {200, "text/html", "<html>no image here</html>", true});

    RunResult r = Convert(base + "/scan.pgm '" + base + "/download?id=7' -o web.pdf", dir_.Path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::PdfImageSizes(dir_ / "web.pdf"), (std::vector<std::string>{"6x4", "2x9"}));
    EXPECT_TRUE(QpdfClean("web.pdf"));

    struct Failure {
        std::string path, reason;
    };
    const Failure failures[] = {
        {"/gone.pgm", "404"},
        {"/page.html", "unsupported format"},
    };
    for (const Failure& f : failures) {
        r = Convert(base + f.path + " -o fail.pdf 2>&1", dir_.Path());
        EXPECT_EQ(r.status, 1) << f.path;
        EXPECT_NE(r.output.find(base + f.path), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(f.reason), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "fail.pdf"));
    }
    // Credentials in an address never reach a message.
    r = Convert("http://someone:secret@127.0.0.1:" + std::to_string(server.Port()) + "/gone.pgm -o fail.pdf 2>&1", dir_.Path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.find("secret"), std::string::npos) << r.output;
}

TEST_F(ConvertInputs, KeepGoingSkipsWhatCannotBeRead) {
    WriteText(dir_ / "good.pgm", SmallPgm());
    WriteText(dir_ / "cut.pgm", SmallPgm().substr(0, 12));  // header only, no pixels
    WriteText(dir_ / "notes.txt", "not an image");
    struct Case {
        std::string arguments;
        int status;
        std::vector<std::string> pages;  // empty: no document written
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"good.pgm missing.pgm good.pgm", 1, {}, {"missing.pgm: no such file"}},
        {"--keep-going good.pgm missing.pgm notes.txt cut.pgm good.pgm", 3, {"6x4", "6x4"},
         {"missing.pgm: no such file (skipped)", "notes.txt: unsupported format", "cut.pgm: damaged or truncated image",
          "written without 3 unreadable inputs"}},
        {"--keep-going missing.pgm notes.txt", 1, {}, {"no input could be read, so no document was written"}},
        {"--keep-going good.pgm", 0, {"6x4"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::filesystem::remove(dir_ / "out.pdf");
        const RunResult r = Convert(c.arguments + " -o out.pdf 2>&1", dir_.Path());
        EXPECT_EQ(r.status, c.status) << r.output;
        for (const std::string& m : c.messages) EXPECT_NE(r.output.find(m), std::string::npos) << r.output;
        if (c.pages.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir_ / "out.pdf"));
        } else {
            EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf"), c.pages);
            EXPECT_TRUE(QpdfClean("out.pdf"));
        }
    }
}

// A photo taken turned: its Exif orientation says how to show it. Made with Pillow, so the Exif
// block is written by another program than ours.
TEST_F(ConvertInputs, PhotosAreTurnedUprightUnlessAskedNotTo) {
    if (!test::HaveProgram("/usr/bin/python3") || !test::HaveProgram("pdftoppm")) GTEST_SKIP() << "Pillow or poppler is missing";
    // Stored 60 x 40: the left half blue, the right half red. Shown with orientation 6 (a quarter
    // turn clockwise) it is 40 x 60 with blue on top; with 3 (half a turn) red is on the left.
    const std::string script =
        "from PIL import Image\n"
        "import sys\n"
        "im = Image.new('RGB', (60, 40), (230, 20, 20))\n"
        "im.paste((20, 20, 230), (0, 0, 30, 40))\n"
        "for code in (1, 3, 6, 8):\n"
        "    ex = Image.Exif(); ex[0x0112] = code\n"
        "    im.save(sys.argv[1] + '/turned%d.jpg' % code, quality=95, exif=ex.tobytes())\n";
    WriteText(dir_ / "make.py", script);
    ASSERT_EQ(test::RunCommand("/usr/bin/python3 " + ShellQuote((dir_ / "make.py").string()) + " " + ShellQuote(dir_.Path().string())), 0);

    struct Case {
        int code;
        std::string size;
        bool blueFirst;  // blue at the top (turned) or the left (not turned)
    };
    const Case cases[] = {{1, "60x40", true}, {3, "60x40", false}, {6, "40x60", true}, {8, "40x60", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.code));
        const std::string name = "turned" + std::to_string(c.code) + ".jpg";
        RunResult r = Convert(name + " -c rle -o up.pdf", dir_.Path());
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(test::PdfImageSizes(dir_ / "up.pdf"), std::vector<std::string>{c.size});
        std::string colours;
        // The colour at the image's first and last pixels, in order, rendered by poppler.
        test::RunCommand("pdfimages -png " + ShellQuote((dir_ / "up.pdf").string()) + " " + ShellQuote((dir_ / "img").string()) +
                             " && /usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + (dir_ / "img-000.png").string() +
                             "').convert('RGB'); w, h = im.size; print('blue' if im.getpixel((0, 0))[2] > 128 else 'red', "
                             "'blue' if im.getpixel((w - 1, h - 1))[2] > 128 else 'red')\"",
                         &colours);
        EXPECT_EQ(colours, c.blueFirst ? "blue red\n" : "red blue\n");

        r = Convert("--no-auto-rotate " + name + " -o stored.pdf", dir_.Path());
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(test::PdfImageSizes(dir_ / "stored.pdf"), std::vector<std::string>{"60x40"});
    }
}

// Multi-page and multi-frame inputs, made by Pillow, libtiff's tools and ImageMagick.
TEST_F(ConvertInputs, EveryPageOfAMultiPageInputIsAPage) {
    for (const char* tool : {"/usr/bin/python3", "tiffcp", "tiffset", "convert"})
        if (!test::HaveProgram(tool)) GTEST_SKIP() << tool << " is missing";
    const std::string script =
        "from PIL import Image\nimport sys\nd = sys.argv[1]\n"
        "Image.new('RGB', (30, 20), (200, 0, 0)).save(d + '/p1.tif')\n"
        "Image.new('RGB', (40, 25), (0, 200, 0)).save(d + '/p2.tif')\n"
        "Image.new('L', (50, 35), 100).save(d + '/p3.tif')\n"
        "frames = [Image.new('P', (20, 10), i) for i in range(3)]\n"
        "frames[0].save(d + '/anim.gif', save_all=True, append_images=frames[1:], duration=100)\n"
        "Image.new('RGB', (64, 64), (1, 2, 3)).save(d + '/sizes.ico', sizes=[(16, 16), (32, 32), (64, 64)])\n";
    WriteText(dir_ / "make.py", script);
    const std::string d = ShellQuote(dir_.Path().string());
    ASSERT_EQ(test::RunCommand("cd " + d + " && /usr/bin/python3 make.py . && tiffcp p1.tif p2.tif p3.tif pages.tif && "
                               "convert p1.tif p2.tif pages.dcx && cp p2.tif turned.tif && tiffset -s 274 6 turned.tif"),
              0);
    struct Case {
        std::string arguments;
        std::vector<std::string> pages;
    };
    const Case cases[] = {
        {"pages.tif", {"30x20", "40x25", "50x35"}},
        {"--first-frame pages.tif", {"30x20"}},
        {"pages.dcx p1.tif", {"30x20", "40x25", "30x20"}},
        {"anim.gif", {"20x10"}},  // an animation gives its first frame
        {"--all-frames anim.gif", {"20x10", "20x10", "20x10"}},
        {"sizes.ico", {"16x16"}},  // an icon's images are alternatives, not pages
        {"turned.tif", {"25x40"}},  // the TIFF Orientation field is honoured
        {"--no-auto-rotate turned.tif", {"40x25"}},
        {"-j 3 pages.tif anim.gif pages.dcx", {"30x20", "40x25", "50x35", "20x10", "30x20", "40x25"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RunResult r = Convert(c.arguments + " -o out.pdf", dir_.Path());
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(test::PdfImageSizes(dir_ / "out.pdf"), c.pages);
    }
}

}  // namespace
}  // namespace quirelle
