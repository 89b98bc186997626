// End to end through quirelle-convert: bitmap, PNG, icon and cursor files are detected, decode
// to Pillow's pixels (with their alpha plane), and make a document that qpdf accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/readers/rgba_reference.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

// The converter's path comes from the QUIRELLE_CONVERT_PATH definition the test is built with.
const std::string kProgram = QUIRELLE_CONVERT_PATH;

// Runs the converter as a separate program: --detect, then --decode with an alpha file for each
// input, then one PDF made from all inputs.
TEST(BmpPngIconConvert, DetectDecodeAndMakeADocument) {
    const auto root = test::SharedTestData();
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    const struct {
        const char* path;
        const char* detected;
        bool alpha;
    } files[] = {
        {"bmpsuite/g/rgb24.bmp", "5\tWindows Bitmap", false},
        {"bmpsuite/g/pal4.bmp", "5\tWindows Bitmap", false},
        {"pngsuite/basn6a08.png", "8\tPortable Network Graphics", true},
        {"pngsuite/basi3p02.png", "8\tPortable Network Graphics", false},
        {"image-rs/images/ico/images/smile.ico", "6\tWindows Icon", true},
        {"twelvemonkeys/cur/hand.cur", "7\tWindows Cursor", true},
    };
    std::vector<std::filesystem::path> paths;
    for (const auto& f : files) paths.push_back(root / f.path);
    // Returns one entry per path in the same order. An empty result means Pillow could not be run.
    const auto refs = test::PillowDecode(paths);
    if (refs.empty()) GTEST_SKIP() << "Pillow is absent";
    test::ScratchDir dir;
    std::string inputs;
    for (size_t i = 0; i < std::size(files); ++i) {
        const auto& f = files[i];
        SCOPED_TRACE(f.path);
        // Paths go through a shell command, so they are quoted.
        const std::string file = test::ShellQuote((root / f.path).string());
        inputs += " " + file;
        std::string detect;
        ASSERT_EQ(test::RunCommand(kProgram + " --detect " + file, &detect), 0) << detect;
        // The detect output must contain the expected tab-separated pair as a whole line.
        EXPECT_NE(detect.find(std::string("\t") + f.detected + "\n"), std::string::npos) << detect;

        const auto out = dir / "out.pnm", alpha = dir / "alpha.pgm";
        // Removes any alpha file left by an earlier input, so its existence below reflects only
        // this run.
        std::filesystem::remove(alpha);
        std::string log;
        ASSERT_EQ(test::RunCommand(kProgram + " --decode " + file + " -o " + test::ShellQuote(out.string()) +
                                       " --alpha " + test::ShellQuote(alpha.string()),
                                   &log),
                  0)
            << log;
        ASSERT_TRUE(refs[i]);
        const test::RgbaImage& ref = *refs[i];
        const test::RgbImage colour = test::ReadPnmImage(out);
        ASSERT_EQ(colour.width, ref.width);
        ASSERT_EQ(colour.height, ref.height);
        // The converter writes an alpha plane only for the inputs marked with alpha.
        ASSERT_EQ(std::filesystem::exists(alpha), f.alpha);
        test::RgbImage plane;
        if (f.alpha) plane = test::ReadPnmImage(alpha);
        for (int32_t y = 0; y < ref.height; ++y)
            for (int32_t x = 0; x < ref.width; ++x) {
                const uint8_t* r = ref.At(x, y);
                // Without an alpha plane, each pixel counts as fully opaque.
                const uint8_t a = f.alpha ? plane.At(x, y)[0] : 255;
                if (ref.HasAlpha()) {
                    ASSERT_EQ(a, r[3]) << x << "," << y;
                }
                // Fully transparent pixels carry no defined colour, so their colour is not
                // compared.
                if (a == 0) continue;
                const uint8_t* c = colour.At(x, y);
                ASSERT_EQ(std::vector<uint8_t>(c, c + 3), std::vector<uint8_t>(r, r + 3)) << x << "," << y;
            }
    }
    const auto pdf = dir / "all.pdf";
    std::string log;
    // Converts all six inputs into one PDF.
    ASSERT_EQ(test::RunCommand(kProgram + inputs + " -o " + test::ShellQuote(pdf.string()), &log), 0) << log;
    // qpdf is checked only after the conversion itself has passed.
    if (!test::HaveProgram("qpdf")) GTEST_SKIP() << "qpdf is absent";
    std::string check;
    EXPECT_EQ(test::RunCommand("qpdf --check " + test::ShellQuote(pdf.string()), &check), 0) << check;
    EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
}

}  // namespace
}  // namespace quirelle
