// A document feeder through the whole TWAIN path (front end, our source manager, its helper),
// scripted by the fake libsane: every sheet arrives once, in order, no sheet is taken in and
// thrown away, and a failure part way keeps the sheets before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "acquire/iexAcquire.h"
#include "acquire/ietwain.h"
#include "io/imageio.h"
#include "platform/iesystem.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

class FakeFeeder {
public:
    explicit FakeFeeder(const std::string& script, int timeoutSeconds = 30) {
        setenv("QUIRELLE_LIBSANE", QUIRELLE_FAKE_SANE, 1);
        setenv("QUIRELLE_FAKESANE", script.c_str(), 1);
        setenv("QUIRELLE_FAKESANE_LOG", (dir_.Path() / "log").c_str(), 1);
        setenv("QUIRELLE_SCAN_TIMEOUT", std::to_string(timeoutSeconds).c_str(), 1);
        AcquireUi() = {};
        AcquireUi().ShowError = [this](const std::string& text) { errors.push_back(text); };
        TempDirectoryOverride = dir_.Path().string();
    }
    ~FakeFeeder() {
        for (const char* name :
             {"QUIRELLE_LIBSANE", "QUIRELLE_FAKESANE", "QUIRELLE_FAKESANE_LOG", "QUIRELLE_SCAN_TIMEOUT"})
            unsetenv(name);
        AcquireUi() = {};
        TempDirectoryOverride.clear();
    }
    // The sheets the device was told to start, in order ("start ADF 1", "start ADF 1 back"...).
    std::vector<std::string> Starts() const {
        std::ifstream in(dir_.Path() / "log");
        std::vector<std::string> starts;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("start", 0) == 0) starts.push_back(line);
        return starts;
    }

    std::vector<std::string> errors;

private:
    test::ScratchDir dir_;
};

struct Scan {
    TImageIO io;
    TIEAcquireParams acquire{io};
    std::vector<int> firstSamples;  // the first pixel of each page: 37 * sheet + 5 for a back

    bool Select(PaperSource source) {
        if (!acquire.SetSourceFromId("twain:fake:0")) return false;
        acquire.TwainSide().ShowDialog = false;
        AcquireSettings settings;
        settings.Source = source;
        settings.Mode = ScanMode::Gray;
        std::vector<std::string> notes;
        acquire.ApplySettings(settings, notes);
        return notes.empty();
    }
    bool AllPages() {
        return acquire.AcquirePages(*io.Bitmap(), io.Params(), false, nullptr, [&](TIEBitmap& page, TIOParamsVals&) {
            firstSamples.push_back(page.PixelAsBgr(0, 0).g);
            return true;
        });
    }
};

TEST(Feeder, EverySheetArrivesOnceInOrderInEveryTransfer) {
    for (int transfer = 0; transfer < 3; ++transfer) {
        SCOPED_TRACE(transfer);
        FakeFeeder feeder("sheets=4");
        Scan scan;
        ASSERT_TRUE(scan.Select(PaperSource::Feeder));
        scan.acquire.TwainSide().BufferedTransfer = transfer == 1;
        scan.acquire.TwainSide().FileTransfer = transfer == 2;
        EXPECT_TRUE(scan.AllPages()) << scan.acquire.LastFailure();
        EXPECT_EQ(scan.firstSamples, (std::vector<int>{37, 74, 111, 148}));
        // One more start finds the feeder empty; no sheet was started twice or thrown away.
        EXPECT_EQ(feeder.Starts(), (std::vector<std::string>{"start ADF 1", "start ADF 2", "start ADF 3", "start ADF 4",
                                                             "start ADF empty"}));
        EXPECT_TRUE(feeder.errors.empty());
    }
}

// One image asked for is one sheet taken in: the next stays in the feeder for the next scan.
TEST(Feeder, OneImageTakesOneSheet) {
    FakeFeeder feeder("sheets=3");
    for (int round = 1; round <= 3; ++round) {
        Scan scan;
        ASSERT_TRUE(scan.Select(PaperSource::Feeder));
        ASSERT_TRUE(scan.acquire.AcquireInto(*scan.io.Bitmap(), scan.io.Params(), false, nullptr))
            << scan.acquire.LastFailure();
        EXPECT_EQ(scan.io.Bitmap()->PixelAsBgr(0, 0).g, 37 * round);
    }
    EXPECT_EQ(feeder.Starts(), (std::vector<std::string>{"start ADF 1", "start ADF 2", "start ADF 3"}));
    Scan scan;
    ASSERT_TRUE(scan.Select(PaperSource::Feeder));
    EXPECT_FALSE(scan.acquire.AcquireInto(*scan.io.Bitmap(), scan.io.Params(), false, nullptr));
    EXPECT_EQ(feeder.errors, (std::vector<std::string>{"No paper in the feeder"}));
}

TEST(Feeder, BothSidesOfEachSheetAreConsecutivePages) {
    FakeFeeder feeder("sheets=2");
    Scan scan;
    ASSERT_TRUE(scan.Select(PaperSource::Duplex));
    EXPECT_TRUE(scan.AllPages()) << scan.acquire.LastFailure();
    EXPECT_EQ(scan.firstSamples, (std::vector<int>{37, 42, 74, 79}));
    EXPECT_EQ(feeder.Starts(), (std::vector<std::string>{"start ADF 1", "start ADF 1 back", "start ADF 2",
                                                         "start ADF 2 back", "start ADF empty"}));
}

// A jam, a device unplugged or a device that stops at sheet 3 keeps sheets 1 and 2 and says what
// happened; an empty feeder says so and gives nothing.
TEST(Feeder, AFailurePartWayKeepsTheSheetsBeforeIt) {
    const struct {
        const char* script;
        int timeout;
        std::vector<int> pages;
        const char* text;
    } cases[] = {
        {"sheets=5;jam=3", 30, {37, 74}, "Transfer failed because of a feeder error"},
        {"sheets=5;unplug=3", 30, {37, 74}, "The scanner does not answer: check that it is switched on and connected."},
        {"sheets=5;stall=3", 2, {37, 74}, "The scanner does not answer: check that it is switched on and connected."},
        {"sheets=0", 30, {}, "No paper in the feeder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FakeFeeder feeder(c.script, c.timeout);
        Scan scan;
        ASSERT_TRUE(scan.Select(PaperSource::Feeder));
        EXPECT_FALSE(scan.AllPages());
        EXPECT_EQ(scan.firstSamples, c.pages);
        EXPECT_EQ(scan.acquire.LastFailure(), c.text);
    }
}

// The source manager leaves out blank sheets when the application asks for it: the blank sheet
// is scanned (once) and not handed on; the others arrive in order. One image asked for skips a
// blank sheet to the next one; a stack of blank sheets gives nothing, as a cancelled scan.
TEST(Feeder, TheSourceLeavesOutBlankSheetsWhenAsked) {
    {
        FakeFeeder feeder("sheets=4;blank=2");
        Scan scan;
        ASSERT_TRUE(scan.Select(PaperSource::Feeder));
        scan.acquire.TwainSide().AutoDiscardBlankPages = -1;
        EXPECT_TRUE(scan.AllPages()) << scan.acquire.LastFailure();
        EXPECT_EQ(scan.firstSamples, (std::vector<int>{37, 111, 148}));
        EXPECT_EQ(feeder.Starts().size(), 5u);
    }
    {
        FakeFeeder feeder("sheets=3;blank=1");
        Scan scan;
        ASSERT_TRUE(scan.Select(PaperSource::Feeder));
        scan.acquire.TwainSide().AutoDiscardBlankPages = -1;
        ASSERT_TRUE(scan.acquire.AcquireInto(*scan.io.Bitmap(), scan.io.Params(), false, nullptr))
            << scan.acquire.LastFailure();
        EXPECT_EQ(scan.io.Bitmap()->PixelAsBgr(0, 0).g, 74);
        EXPECT_EQ(feeder.Starts(), (std::vector<std::string>{"start ADF 1", "start ADF 2"}));
    }
    {
        // Without the request the blank sheet is a page like any other.
        FakeFeeder feeder("sheets=2;blank=1");
        Scan scan;
        ASSERT_TRUE(scan.Select(PaperSource::Feeder));
        EXPECT_TRUE(scan.AllPages()) << scan.acquire.LastFailure();
        EXPECT_EQ(scan.firstSamples, (std::vector<int>{255, 74}));
    }
    {
        FakeFeeder feeder("sheets=1;blank=1");
        Scan scan;
        ASSERT_TRUE(scan.Select(PaperSource::Feeder));
        scan.acquire.TwainSide().AutoDiscardBlankPages = -1;
        scan.AllPages();
        EXPECT_TRUE(scan.firstSamples.empty());
        EXPECT_TRUE(feeder.errors.empty());
    }
}

}  // namespace
}  // namespace quirelle
