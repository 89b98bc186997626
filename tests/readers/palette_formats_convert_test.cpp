// End to end: quirelle-convert decodes GIF, PCX, DCX and Targa files to the reference pixels and
// makes documents of them that qpdf accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/readers/suitewalk.h"
#include "tests/support/render.h"

using namespace quirelle;

TEST(PaletteFormatsConvert, DecodeGivesTheReferencePixelsAndDocumentsPassQpdf) {
    const auto root = test::SharedTestData();
    // SharedTestData returns an empty path when the shared data directory is missing, so the test
    // is skipped rather than failed.
    if (root.empty()) GTEST_SKIP() << "../shared/testdata is absent";
    // The last entry, the animation, is never compared with a reference: the loop below stops one
    // short of it, and it is only turned into a page of the document.
    const std::vector<std::string> files = {"wuffs/bricks-nodither.gif", "twelvemonkeys/pcx/input.pcx",
                                            "pillow/hopper.dcx", "wuffs/bricks-color.tga",
                                            "gif-test-suite/gifs/animated_transparent_loop_frames_out_of_bounds.gif"};
    test::ScratchDir dir;
    std::vector<std::filesystem::path> paths;
    for (const std::string& f : files) paths.push_back(root / f);
    if (!test::PillowReferences(paths, dir.Path())) GTEST_SKIP() << "Pillow is not installed";
    const std::string convert = test::ShellQuote(QUIRELLE_CONVERT_PATH);
    std::string inputs;
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const auto out = dir / ("decoded" + std::to_string(i) + ".ppm");
        std::string log;
        ASSERT_EQ(test::RunCommand(convert + " --decode " + test::ShellQuote(paths[i].string()) + " -o " +
                                       test::ShellQuote(out.string()) + " 2>&1",
                                   &log),
                  0)
            << log;
        const test::RgbImage ours = test::ReadPnmImage(out);
        test::RgbaImage ref;
        ASSERT_TRUE(test::ReadReference(dir / (std::to_string(i) + ".ref"), ref));
        ASSERT_EQ(ours.width, ref.width);
        ASSERT_EQ(ours.height, ref.height);
        int64_t differing = 0;
        for (int32_t y = 0; y < ours.height; ++y)
            for (int32_t x = 0; x < ours.width; ++x)
                differing += !std::equal(ours.At(x, y), ours.At(x, y) + 3, ref.At(x, y));
        EXPECT_EQ(differing, 0);
        inputs += " " + test::ShellQuote(paths[i].string());
    }
    // Every file becomes a page, also the frame of an animation.
    inputs += " " + test::ShellQuote(paths.back().string());
    const auto pdf = dir / "pages.pdf";
    std::string log;
    // With 2>&1, convert's error output lands in log and is printed if the exit code is not 0.
    ASSERT_EQ(test::RunCommand(convert + inputs + " --no-progress -o " + test::ShellQuote(pdf.string()) + " 2>&1", &log),
              0)
        << log;
    // Without qpdf, only convert's exit code is checked.
    if (test::HaveProgram("qpdf")) {
        EXPECT_EQ(test::RunCommand("qpdf --check " + test::ShellQuote(pdf.string()), &log), 0) << log;
        EXPECT_EQ(test::RunCommand("qpdf --show-npages " + test::ShellQuote(pdf.string()), &log), 0);
        // The first output line must be the page count, 5 here: one page per input, including the
        // animation.
        EXPECT_EQ(log.substr(0, log.find('\n')), std::to_string(files.size()));
    }
}
