// `make run` on a machine without a display: tools/run.sh says so in one line and makes the demo
// documents from the bundled samples instead of starting the wizard.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

using test::ShellQuote;

TEST(MakeRun, WithoutADisplayTheDemoDocumentsAreMade) {
    if (!test::HaveProgram("qpdf") || !test::HaveProgram("gs")) GTEST_SKIP() << "qpdf or Ghostscript is missing";
    test::ScratchDir dir;
    const std::string script = (test::SourceDir() / "tools" / "run.sh").string();
    struct Case {
        std::string environment, reason;
    };
    const Case cases[] = {
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        // A display that is named but does not exist: Qt cannot open it.
        {"env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:97", "Qt cannot open the display"},
        {"env QT_QPA_PLATFORM=offscreen", "off-screen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        const std::filesystem::path demo = dir / "demo";
        std::filesystem::remove_all(demo);
        std::string output;
        const int status = test::RunCommand(c.environment + " TMPDIR=" + ShellQuote(dir.Path().string()) + " " +
                                                ShellQuote(script) + " " + ShellQuote(QUIRELLE_BUILD_DIR) + " " +
                                                ShellQuote(demo.string()) + " 2>&1",
                                            &output);
        ASSERT_EQ(status, 0) << output;
        const std::string pdf = (demo / "Quirelle_demo.pdf").string(), ps = (demo / "Quirelle_demo.ps").string();
        // One line saying why, then the two paths.
        EXPECT_EQ(output.substr(0, output.find('\n')).find("no display for the wizard"), 10u) << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        EXPECT_NE(output.find(pdf + "\n" + ps + "\n"), std::string::npos) << output;
        std::string pages;
        EXPECT_EQ(test::RunCommand("qpdf --check " + ShellQuote(pdf) + " >/dev/null && qpdf --show-npages " + ShellQuote(pdf), &pages), 0);
        EXPECT_EQ(pages, "3\n");
        std::string rendered;
        EXPECT_EQ(test::RunCommand("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=bbox " + ShellQuote(ps) + " 2>&1 | grep -c HiResBoundingBox",
                                   &rendered),
                  0);
        EXPECT_EQ(rendered, "3\n");
    }
}

}  // namespace
}  // namespace quirelle
